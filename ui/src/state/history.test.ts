import { describe, expect, it } from 'vitest';
import { historyReducer, historyRequest, initialHistoryState, sourceLabel, type HistoryEntry, type HistoryState } from './history';

const entry = (id: number): HistoryEntry => ({ id, text: `t${id}`, createdAt: id, sourceType: 'microphone', sourceName: '', durationMs: 0 });

describe('historyReducer', () => {
  it('applies only the answer of the active request', () => {
    let s: HistoryState = historyReducer(initialHistoryState, { type: 'fetchStarted' });
    expect(s).toMatchObject({ activeRequestId: 1, nextRequestId: 2, isLoading: true });
    s = historyReducer(s, { type: 'fetchStarted' });
    const stale = historyReducer(s, { type: 'fetchSucceeded', requestId: 1, entries: [entry(9)] });
    expect(stale).toBe(s);
    s = historyReducer(s, { type: 'fetchSucceeded', requestId: 2, entries: [entry(1)] });
    expect(s).toMatchObject({ entries: [entry(1)], isLoading: false, error: null, activeRequestId: null });
  });

  it('keeps the entries on a failed fetch and clears the error on the next one', () => {
    let s = { ...initialHistoryState, entries: [entry(1)] };
    s = historyReducer(s, { type: 'fetchStarted' });
    s = historyReducer(s, { type: 'fetchFailed', requestId: 1, error: 'db locked' });
    expect(s).toMatchObject({ entries: [entry(1)], error: 'db locked', isLoading: false });
    expect(historyReducer(s, { type: 'fetchFailed', requestId: 1, error: 'late' })).toBe(s);
    s = historyReducer(s, { type: 'fetchStarted' });
    expect(s.error).toBeNull();
  });

  it('removes a deleted entry and ignores unknown actions', () => {
    const s = { ...initialHistoryState, entries: [entry(1), entry(2)] };
    expect(historyReducer(s, { type: 'entryRemoved', id: 1 }).entries).toEqual([entry(2)]);
    expect(historyReducer(s, { type: 'nonsense' } as never)).toBe(s);
  });
});

describe('historyRequest', () => {
  it.each([
    ['', 'get_transcription_history', { limit: 100 }],
    ['   ', 'get_transcription_history', { limit: 100 }],
    ['  hello ', 'search_transcription_history', { query: 'hello' }],
  ])('%j asks %s', (query, cmd, args) => {
    expect(historyRequest(query)).toEqual({ cmd, args });
  });
});

describe('sourceLabel', () => {
  it.each([
    [{ sourceName: 'meeting.m4a', sourceType: 'imported_file' }, 'meeting.m4a'],
    [{ sourceName: '', sourceType: 'imported_file' }, 'Imported file'],
    [{ sourceName: null, sourceType: 'microphone' }, 'Microphone'],
    [{ sourceName: '', sourceType: 'other' }, 'Microphone'],
  ])('%j reads %s', (e, expected) => {
    expect(sourceLabel(e)).toBe(expected);
  });
});
