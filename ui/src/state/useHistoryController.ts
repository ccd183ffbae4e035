/** The history list: fetches by request id, 300 ms search delay, copy and delete. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import { writeClipboardText } from '../lib/clipboard';
import { Subscriptions } from '../lib/subscriptions';
import { historyReducer, historyRequest, initialHistoryState, type HistoryAction, type HistoryEntry, type HistoryState } from './history';

export const SEARCH_DELAY_MS = 300;

export interface HistoryController extends HistoryState {
  setSearchQuery(query: string): void;
  copyEntry(entry: HistoryEntry): Promise<boolean>;
  deleteEntry(id: number): Promise<boolean>;
  refresh(): Promise<void>;
}

export function useHistoryController(): HistoryController {
  const [state, setState] = useState<HistoryState>(initialHistoryState);
  const stateRef = useRef(state);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Refreshes waiting for their fetch to end or to be replaced, by request id.
  const waiting = useRef(new Map<number, Array<() => void>>());
  const alive = useRef(true);

  const apply = useCallback((action: HistoryAction) => {
    const next = historyReducer(stateRef.current, action);
    if (next === stateRef.current) return;
    stateRef.current = next;
    if (alive.current) setState(next);
  }, []);

  const release = useCallback((predicate: (id: number) => boolean) => {
    for (const [id, resolvers] of [...waiting.current]) {
      if (!predicate(id)) continue;
      waiting.current.delete(id);
      resolvers.forEach((resolve) => resolve());
    }
  }, []);

  const fetchList = useCallback(
    (fromSearchDelay = false): number => {
      if (!fromSearchDelay && searchTimer.current !== null) {
        clearTimeout(searchTimer.current);
        searchTimer.current = null;
      }
      apply({ type: 'fetchStarted' });
      const requestId = stateRef.current.activeRequestId as number;
      release((id) => id < requestId);
      const { cmd, args } = historyRequest(stateRef.current.searchQuery);
      invoke<HistoryEntry[]>(cmd, args).then(
        (entries) => {
          apply({ type: 'fetchSucceeded', requestId, entries: Array.isArray(entries) ? entries : [] });
          release((id) => id === requestId);
        },
        (error) => {
          if (stateRef.current.activeRequestId === requestId) console.error('Failed to fetch history:', error);
          apply({ type: 'fetchFailed', requestId, error: errorText(error) });
          release((id) => id === requestId);
        },
      );
      return requestId;
    },
    [apply, release],
  );

  useEffect(() => {
    alive.current = true;
    const subs = new Subscriptions();
    fetchList();
    listen('history-updated', () => fetchList()).then(
      (unlisten) => subs.add(unlisten),
      (error) => console.warn('Unable to listen to history updates:', error),
    );
    return () => {
      alive.current = false;
      if (searchTimer.current !== null) clearTimeout(searchTimer.current);
      searchTimer.current = null;
      waiting.current.clear();
      subs.dispose();
    };
  }, [fetchList]);

  const setSearchQuery = useCallback(
    (query: string) => {
      apply({ type: 'searchChanged', query });
      if (searchTimer.current !== null) clearTimeout(searchTimer.current);
      searchTimer.current = setTimeout(() => {
        searchTimer.current = null;
        fetchList(true);
      }, SEARCH_DELAY_MS);
    },
    [apply, fetchList],
  );

  const refresh = useCallback(() => {
    const requestId = fetchList();
    return new Promise<void>((resolve) => {
      if (stateRef.current.activeRequestId !== requestId) {
        resolve();
        return;
      }
      const list = waiting.current.get(requestId) ?? [];
      list.push(resolve);
      waiting.current.set(requestId, list);
    });
  }, [fetchList]);

  const deleteEntry = useCallback(
    async (id: number) => {
      try {
        await invoke('delete_transcription_entry', { id });
        apply({ type: 'entryRemoved', id });
        return true;
      } catch (error) {
        console.error('Failed to delete entry:', error);
        await refresh();
        return false;
      }
    },
    [apply, refresh],
  );

  const copyEntry = useCallback(async (entry: HistoryEntry) => {
    try {
      await writeClipboardText(entry.text);
      return true;
    } catch (error) {
      console.error('Failed to copy entry:', error);
      return false;
    }
  }, []);

  return { ...state, setSearchQuery, copyEntry, deleteEntry, refresh };
}
