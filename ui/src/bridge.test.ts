import { describe, expect, it, vi } from 'vitest';
import { errorText, invoke, listen } from './bridge';

describe('bridge', () => {
  it('posts {cmd, args} as JSON and resolves with the answer', async () => {
    const postMessage = vi.fn().mockResolvedValue(true);
    window.webkit = { messageHandlers: { murlin: { postMessage } } };
    await expect(invoke('is_recording')).resolves.toBe(true);
    expect(JSON.parse(postMessage.mock.calls[0][0])).toEqual({ cmd: 'is_recording', args: {} });
  });

  it.each([
    ['a bare string', 'Not recording'],
    ['an Error', new Error('Not recording')],
  ])('rejects with the error text when the reply is %s', async (_, reason) => {
    window.webkit = { messageHandlers: { murlin: { postMessage: vi.fn().mockRejectedValue(reason) } } };
    await expect(invoke('stop_recording')).rejects.toThrow('Not recording');
  });

  it('delivers events to listeners until they unlisten', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('history-updated', (p) => seen.push(p));
    window.__murlin_event?.('history-updated', null);
    window.__murlin_event?.('other', 1);
    unlisten();
    window.__murlin_event?.('history-updated', null);
    expect(seen).toEqual([null]);
  });

  it('hands a new listener the events held for its name before it subscribed, in order', async () => {
    const held: Record<string, unknown[]> = { 'transcription-progress': [{ state: 'warming' }, { state: 'error' }] };
    const subscribe = vi.fn((name: string) => {
      const out = held[name] ?? [];
      delete held[name];
      return out;
    });
    window.__murlin_subscribe = subscribe;
    const seen: unknown[] = [];
    const unlisten = await listen('transcription-progress', (p) => seen.push(p));
    const second = await listen('transcription-progress', () => {});
    await Promise.resolve();
    window.__murlin_event?.('transcription-progress', { state: 'ready' });
    expect(seen).toEqual([{ state: 'warming' }, { state: 'error' }, { state: 'ready' }]);
    expect(subscribe).toHaveBeenCalledTimes(1);
    unlisten();
    second();
    delete window.__murlin_subscribe;
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['text', 'text'],
    [null, ''],
    [{ message: 'inner' }, 'inner'],
  ])('errorText(%o) is %s', (value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});
