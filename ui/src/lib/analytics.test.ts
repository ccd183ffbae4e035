import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { allowedProperties, CONSENT_KEY, createAnalytics, DISTINCT_ID_KEY, INSTALL_CAPTURED_KEY, STORAGE_UNAVAILABLE, usableEndpoint } from './analytics';

describe('allowed properties', () => {
  it.each<[Record<string, unknown>, Record<string, unknown>]>([
    [{ duration_ms: -5, source: 'other', trigger: 'later' }, {}],
    [{ duration_ms: 0, source: 'recording', trigger: 'first_startup' }, { duration_ms: 0, source: 'recording', trigger: 'first_startup' }],
    [{ duration_ms: 1250.5, source: 'streaming' }, { duration_ms: 1250.5, source: 'streaming' }],
    [{ source: 'import' }, { source: 'import' }],
    [{ duration_ms: Number.NaN }, {}],
    [{ duration_ms: Number.POSITIVE_INFINITY }, {}],
    [{ duration_ms: '100' }, {}],
    [{ source: 'Recording' }, {}],
    [{ text: 'a transcript', file_name: 'notes.wav', $geoip_disable: false, app_surface: 'web' }, {}],
  ])('%o keeps %o', (given, kept) => {
    expect(allowedProperties(given)).toEqual(kept);
  });
});

describe('usable endpoint', () => {
  it.each<[string | undefined, string | null]>([
    [undefined, null],
    ['', null],
    ['/ingest', null],
    ['capture', null],
    ['http://eu.example.com', null],
    ['http://localhost:8000', null],
    ['ftp://127.0.0.1/x', null],
    ['https://eu.i.posthog.com/', 'https://eu.i.posthog.com'],
    ['https://eu.i.posthog.com', 'https://eu.i.posthog.com'],
    ['http://127.0.0.1:4567/', 'http://127.0.0.1:4567'],
  ])('%s', (raw, usable) => {
    expect(usableEndpoint(raw)).toBe(usable);
  });
});

describe('capture', () => {
  let store: Map<string, string>;
  let storage: Storage;
  let fetchMock: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    store = new Map();
    storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    } as Storage;
    fetchMock = vi.fn(async () => new Response('{}', { status: 200 }));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const make = (overrides: Partial<Parameters<typeof createAnalytics>[0]> = {}) =>
    createAnalytics({
      endpoint: 'https://collector.example/',
      projectKey: 'phc_key',
      storage: () => storage,
      fetch: fetchMock as unknown as typeof fetch,
      randomUUID: () => '7c6e1f1a-3b7d-4f55-9a51-0d3f7e2c9b10',
      ...overrides,
    });

  it.each<[string, Partial<Parameters<typeof createAnalytics>[0]>, boolean]>([
    ['consent off', {}, false],
    ['no endpoint', { endpoint: '' }, true],
    ['a relative endpoint', { endpoint: '/capture' }, true],
    ['plain http elsewhere', { endpoint: 'http://collector.example' }, true],
    ['an empty key', { projectKey: '' }, true],
  ])('sends nothing with %s', async (_, overrides, consent) => {
    if (consent) store.set(CONSENT_KEY, 'true');
    const analytics = make(overrides);
    expect(await analytics.capture('mic_check_complete')).toBe(false);
    await analytics.captureInstall();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(store.has(DISTINCT_ID_KEY)).toBe(false);
  });

  it('posts the event with the fixed and allowed properties only', async () => {
    const analytics = make();
    analytics.writeConsent(true);
    expect(await analytics.capture('first_successful_dictation', { source: 'streaming', text: 'secret words', duration_ms: -1 })).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('https://collector.example/capture/');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(JSON.parse(init.body)).toEqual({
      api_key: 'phc_key',
      event: 'first_successful_dictation',
      distinct_id: 'desktop:7c6e1f1a-3b7d-4f55-9a51-0d3f7e2c9b10',
      properties: { app_surface: 'desktop', $process_person_profile: false, $geoip_disable: true, source: 'streaming' },
    });
    expect(store.get(DISTINCT_ID_KEY)).toBe('desktop:7c6e1f1a-3b7d-4f55-9a51-0d3f7e2c9b10');
  });

  it.each([
    [200, true],
    [299, true],
    [300, false],
    [404, false],
    [500, false],
  ])('status %d answers %s', async (status, sent) => {
    fetchMock.mockResolvedValueOnce(new Response(null, { status }));
    const analytics = make();
    analytics.writeConsent(true);
    expect(await analytics.capture('model_download_complete')).toBe(sent);
  });

  it('the install event is sent once and marked; a failed one is tried again', async () => {
    const analytics = make();
    analytics.writeConsent(true);
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 500 }));
    await analytics.captureInstall();
    expect(store.has(INSTALL_CAPTURED_KEY)).toBe(false);
    // Two at once: only one request.
    await Promise.all([analytics.captureInstall(), analytics.captureInstall()]);
    expect(store.get(INSTALL_CAPTURED_KEY)).toBe('true');
    await analytics.captureInstall();
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(JSON.parse(fetchMock.mock.calls[1][1].body).properties.trigger).toBe('first_startup');
  });

  it('opting out aborts the request in flight and forgets the identifier and the marker', async () => {
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    const analytics = make();
    analytics.writeConsent(true);
    store.set(INSTALL_CAPTURED_KEY, 'true');
    const pending = analytics.capture('mic_check_complete');
    await Promise.resolve();
    expect(store.has(DISTINCT_ID_KEY)).toBe(true);
    analytics.writeConsent(false);
    expect(await pending).toBe(false);
    expect(store.get(CONSENT_KEY)).toBe('false');
    expect(store.has(DISTINCT_ID_KEY)).toBe(false);
    expect(store.has(INSTALL_CAPTURED_KEY)).toBe(false);
  });

  it('a collector that never answers is given up after 5000 ms', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => {
          signal = init.signal ?? undefined;
          signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const analytics = make();
    analytics.writeConsent(true);
    const pending = analytics.capture('mic_check_complete');
    await vi.advanceTimersByTimeAsync(4999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toBe(false);
  });

  it('without storage consent reads off and cannot be switched on', () => {
    const analytics = make({ storage: () => null });
    expect(analytics.readConsent()).toBe(false);
    expect(() => analytics.writeConsent(true)).toThrow(STORAGE_UNAVAILABLE);
    const throwing = make({
      storage: () => {
        throw new Error('SecurityError');
      },
    });
    expect(throwing.readConsent()).toBe(false);
    expect(() => throwing.writeConsent(true)).toThrow(STORAGE_UNAVAILABLE);
  });
});
