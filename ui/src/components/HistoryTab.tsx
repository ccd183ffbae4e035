import { useEffect, useRef, useState } from 'react';
import { formatAge, formatDuration, previewText } from '../lib/format';
import { sourceLabel, type HistoryEntry } from '../state/history';
import type { HistoryController } from '../state/useHistoryController';

export const COPY_CONFIRMATION_MS = 2000;

export function HistoryTab({ history }: { history: HistoryController }) {
  const { entries, isLoading, error, searchQuery } = history;
  return (
    <div className="history">
      <div className="search-box">
        <input
          type="search"
          aria-label="Search transcriptions"
          placeholder="Search history…"
          value={searchQuery}
          onChange={(event) => history.setSearchQuery(event.target.value)}
        />
        {searchQuery !== '' && (
          <button type="button" className="search-clear" aria-label="Clear search" title="Clear search" onClick={() => history.setSearchQuery('')}>
            <span aria-hidden="true">×</span>
          </button>
        )}
      </div>
      {isLoading && entries.length === 0 && <p className="text-hint">Loading history…</p>}
      {error !== null && <p className="text-error">Failed to load history: {error}</p>}
      {!isLoading && error === null && entries.length === 0 && (
        <p className="text-hint">{searchQuery !== '' ? 'No matches for that search.' : 'Transcription history will appear here.'}</p>
      )}
      <ul className="history-list">
        {entries.map((entry) => (
          <HistoryItem key={entry.id} entry={entry} history={history} />
        ))}
      </ul>
    </div>
  );
}

function HistoryItem({ entry, history }: { entry: HistoryEntry; history: HistoryController }) {
  // Worked out when the item is first drawn; not refreshed while it stays on screen.
  const [age] = useState(() => formatAge(entry.createdAt, Date.now()));
  const [copied, setCopied] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const mounted = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    mounted.current = true;
    const pending = timers.current;
    return () => {
      mounted.current = false;
      pending.forEach((timer) => clearTimeout(timer));
    };
  }, []);

  const duration = formatDuration(entry.durationMs);
  const copy = async () => {
    if (!(await history.copyEntry(entry)) || !mounted.current) return;
    setCopied(true);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(false);
    }, COPY_CONFIRMATION_MS);
    timers.current.add(timer);
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await history.deleteEntry(entry.id);
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  return (
    <li className="history-item" data-testid="history-item">
      <div className="meta-line">
        <span className="meta-source">{sourceLabel(entry)}</span>
        {duration && <span>{duration}</span>}
        <span>{age}</span>
      </div>
      <p className="history-text">{previewText(entry.text)}</p>
      <div className="history-actions">
        <button type="button" className="btn-parch-ghost btn-small" aria-label="Copy transcription" onClick={() => void copy()}>
          {copied ? '✓ Copied' : 'Copy'}
        </button>
        <button type="button" className="btn-parch-ghost btn-small" aria-label="Delete transcription" disabled={deleting} onClick={() => void remove()}>
          {deleting ? 'Deleting…' : 'Delete'}
        </button>
      </div>
    </li>
  );
}
