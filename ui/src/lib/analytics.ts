/**
 * Opt-in analytics. Nothing is sent unless the user has ticked "Share setup milestones", the
 * build names an endpoint (an absolute https address, or http on 127.0.0.1) and a project key.
 * Consent, the anonymous identifier and the once-only install marker live in local storage.
 */

export const CONSENT_KEY = 'murlin_activation_analytics_consent';
export const DISTINCT_ID_KEY = 'murlin_posthog_distinct_id';
export const INSTALL_CAPTURED_KEY = 'murlin_install_complete_captured';
export const CAPTURE_TIMEOUT_MS = 5000;
export const STORAGE_UNAVAILABLE = 'Preferences storage is unavailable.';

const DEFAULT_PROJECT_KEY = 'phc_Kt8wLm3QzVa7HcN2pXe5RjB9sUd4GyF6hWo1TbM0qZk';

const ALLOWED_SOURCES: ReadonlySet<unknown> = new Set(['recording', 'streaming', 'import']);

/** Keeps only the properties the page may send, each only with a value it may have. */
export function allowedProperties(properties: Record<string, unknown> = {}): Record<string, unknown> {
  const kept: Record<string, unknown> = {};
  const duration = properties.duration_ms;
  if (typeof duration === 'number' && Number.isFinite(duration) && duration >= 0) kept.duration_ms = duration;
  if (ALLOWED_SOURCES.has(properties.source)) kept.source = properties.source;
  if (properties.trigger === 'first_startup') kept.trigger = 'first_startup';
  return kept;
}

/** The endpoint without its trailing "/", or null when it may not be used. */
export function usableEndpoint(raw: string | undefined): string | null {
  const endpoint = (raw ?? '').trim().replace(/\/+$/, '');
  if (endpoint === '') return null;
  let url: URL;
  try {
    url = new URL(endpoint);
  } catch {
    return null;
  }
  if (url.protocol === 'https:') return endpoint;
  if (url.protocol === 'http:' && url.hostname === '127.0.0.1') return endpoint;
  return null;
}

export interface AnalyticsConfig {
  endpoint: string | undefined;
  projectKey: string | undefined;
  storage: () => Storage | null;
  fetch: typeof fetch;
  randomUUID: () => string;
  timeoutMs?: number;
}

export interface Analytics {
  readConsent(): boolean;
  writeConsent(value: boolean): void;
  capture(event: string, properties?: Record<string, unknown>): Promise<boolean>;
  captureInstall(): Promise<void>;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createAnalytics(config: AnalyticsConfig): Analytics {
  const endpoint = usableEndpoint(config.endpoint);
  const projectKey = config.projectKey ?? '';
  const timeoutMs = config.timeoutMs ?? CAPTURE_TIMEOUT_MS;
  const inFlight = new Set<AbortController>();
  let installRun: Promise<void> | null = null;

  const storage = (): Storage | null => {
    try {
      return config.storage();
    } catch {
      return null;
    }
  };

  const readConsent = (): boolean => {
    try {
      return storage()?.getItem(CONSENT_KEY) === 'true';
    } catch {
      return false;
    }
  };

  const writeConsent = (value: boolean): void => {
    const store = storage();
    if (!store) throw new Error(STORAGE_UNAVAILABLE);
    store.setItem(CONSENT_KEY, value ? 'true' : 'false');
    if (value) return;
    for (const controller of [...inFlight]) controller.abort();
    store.removeItem(DISTINCT_ID_KEY);
    store.removeItem(INSTALL_CAPTURED_KEY);
  };

  const distinctId = (): string => {
    const store = storage();
    if (!store) throw new Error(STORAGE_UNAVAILABLE);
    const stored = store.getItem(DISTINCT_ID_KEY);
    if (stored) return stored;
    const made = `desktop:${config.randomUUID()}`;
    store.setItem(DISTINCT_ID_KEY, made);
    return made;
  };

  const capture = async (event: string, properties?: Record<string, unknown>): Promise<boolean> => {
    if (!endpoint || projectKey === '' || !readConsent()) return false;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error('Analytics request timed out')), timeoutMs);
    inFlight.add(controller);
    try {
      const body = {
        api_key: projectKey,
        event,
        distinct_id: distinctId(),
        properties: {
          app_surface: 'desktop',
          $process_person_profile: false,
          $geoip_disable: true,
          ...allowedProperties(properties),
        },
      };
      const response = await config.fetch(`${endpoint}/capture/`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      return response.status >= 200 && response.status <= 299;
    } catch (error) {
      console.warn('Analytics capture failed:', messageOf(error));
      return false;
    } finally {
      clearTimeout(timer);
      inFlight.delete(controller);
    }
  };

  const captureInstall = (): Promise<void> => {
    if (installRun) return installRun;
    const run = (async () => {
      try {
        if (storage()?.getItem(INSTALL_CAPTURED_KEY) === 'true') return;
        const sent = await capture('install_complete', { trigger: 'first_startup' });
        if (sent && readConsent()) storage()?.setItem(INSTALL_CAPTURED_KEY, 'true');
      } catch {
        // Tried again at a later start.
      }
    })().finally(() => {
      if (installRun === run) installRun = null;
    });
    installRun = run;
    return run;
  };

  return { readConsent, writeConsent, capture, captureInstall };
}

const analytics = createAnalytics({
  endpoint: import.meta.env.VITE_MURLIN_ANALYTICS_ENDPOINT,
  projectKey: import.meta.env.VITE_MURLIN_ANALYTICS_KEY ?? DEFAULT_PROJECT_KEY,
  storage: () => window.localStorage,
  fetch: (input, init) => window.fetch(input, init),
  randomUUID: () => crypto.randomUUID(),
});

export const readConsent = analytics.readConsent;
export const writeConsent = analytics.writeConsent;
export const capture = analytics.capture;
export const captureInstall = analytics.captureInstall;
