/** The history list's state: one record changed only by named actions. */

export interface HistoryEntry {
  id: number;
  text: string;
  createdAt: number;
  sourceType: string;
  sourceName?: string | null;
  durationMs?: number | null;
}

export interface HistoryState {
  entries: HistoryEntry[];
  isLoading: boolean;
  error: string | null;
  searchQuery: string;
  activeRequestId: number | null;
  nextRequestId: number;
}

export type HistoryAction =
  | { type: 'fetchStarted' }
  | { type: 'fetchSucceeded'; requestId: number; entries: HistoryEntry[] }
  | { type: 'fetchFailed'; requestId: number; error: string }
  | { type: 'searchChanged'; query: string }
  | { type: 'entryRemoved'; id: number };

export const initialHistoryState: HistoryState = {
  entries: [],
  isLoading: true,
  error: null,
  searchQuery: '',
  activeRequestId: null,
  nextRequestId: 1,
};

export function historyReducer(state: HistoryState, action: HistoryAction): HistoryState {
  switch (action.type) {
    case 'fetchStarted':
      return { ...state, activeRequestId: state.nextRequestId, nextRequestId: state.nextRequestId + 1, isLoading: true, error: null };
    case 'fetchSucceeded':
      if (action.requestId !== state.activeRequestId) return state;
      return { ...state, entries: action.entries, isLoading: false, error: null, activeRequestId: null };
    case 'fetchFailed':
      if (action.requestId !== state.activeRequestId) return state;
      return { ...state, isLoading: false, error: action.error, activeRequestId: null };
    case 'searchChanged':
      return { ...state, searchQuery: action.query };
    case 'entryRemoved':
      return { ...state, entries: state.entries.filter((entry) => entry.id !== action.id) };
    default:
      return state;
  }
}

export const HISTORY_LIMIT = 100;

export type HistoryRequest =
  | { cmd: 'search_transcription_history'; args: { query: string } }
  | { cmd: 'get_transcription_history'; args: { limit: number } };

/** The command and arguments of a fetch for the given search text. */
export function historyRequest(searchQuery: string): HistoryRequest {
  const query = searchQuery.trim();
  return query
    ? { cmd: 'search_transcription_history', args: { query } }
    : { cmd: 'get_transcription_history', args: { limit: HISTORY_LIMIT } };
}

export function sourceLabel(entry: Pick<HistoryEntry, 'sourceName' | 'sourceType'>): string {
  if (entry.sourceName) return entry.sourceName;
  return entry.sourceType === 'imported_file' ? 'Imported file' : 'Microphone';
}
