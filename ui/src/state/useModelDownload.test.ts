import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installEventFunction, listen } from '../bridge';
import { useModelDownload } from './useModelDownload';

vi.mock('../bridge', async (original) => {
  const bridge = await original<typeof import('../bridge')>();
  return { ...bridge, listen: vi.fn(bridge.listen) };
});

interface Pending {
  cmd: string;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}
let pending: Pending[];
let calls: string[];

beforeEach(() => {
  pending = [];
  calls = [];
  vi.mocked(listen).mockClear();
  window.webkit = {
    messageHandlers: {
      murlin: {
        postMessage: (text: string) => {
          const { cmd } = JSON.parse(text);
          calls.push(cmd);
          if (cmd === 'models_need_download') return Promise.resolve(true);
          return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
        },
      },
    },
  };
  installEventFunction();
});

afterEach(() => {
  delete window.webkit;
});

const emit = (name: string, payload: unknown) => act(() => window.__murlin_event?.(name, payload));

async function mount(notify = vi.fn()) {
  const hook = renderHook(({ n }) => useModelDownload(n), { initialProps: { n: notify } });
  await waitFor(() => expect(hook.result.current.needsDownload).toBe(true));
  return hook;
}

describe('model download hook', () => {
  it('drops the late rejection of a run that a retry replaced', async () => {
    const hook = await mount();
    act(() => void hook.result.current.startDownload());
    const first = pending.shift()!;
    await emit('model-download-state', { type: 'Error', data: 'Checksum mismatch' });
    expect(hook.result.current.downloadState).toEqual({ type: 'error', error: 'Checksum mismatch' });
    expect(hook.result.current.isCallPending).toBe(true);

    act(() => void hook.result.current.retryDownload());
    expect(hook.result.current.downloadState).toEqual({ type: 'fetching_manifest' });
    await act(async () => first.reject('Checksum mismatch'));
    expect(hook.result.current.downloadState).toEqual({ type: 'fetching_manifest' });
    expect(hook.result.current.isCallPending).toBe(true);

    await act(async () => pending.shift()!.reject('Failed to fetch manifest: HTTP 500 Internal Server Error'));
    expect(hook.result.current.downloadState).toEqual({ type: 'error', error: 'Failed to fetch manifest: HTTP 500 Internal Server Error' });
    expect(hook.result.current.isCallPending).toBe(false);
    expect(calls.filter((c) => c === 'download_models')).toHaveLength(2);
  });

  it('keeps one subscription when the notifier changes, so no step is lost', async () => {
    const first = vi.fn();
    const hook = await mount(first);
    const second = vi.fn();
    hook.rerender({ n: second });
    hook.rerender({ n: vi.fn() });
    hook.rerender({ n: second });
    expect(vi.mocked(listen).mock.calls.filter(([name]) => name === 'model-download-state')).toHaveLength(1);
    await emit('model-download-state', { type: 'Complete' });
    expect(hook.result.current.downloadState).toEqual({ type: 'complete' });
    expect(hook.result.current.needsDownload).toBe(false);
    expect(second).toHaveBeenCalledWith('Models ready', 'Speech models downloaded successfully.');
    expect(first).not.toHaveBeenCalled();
  });
});
