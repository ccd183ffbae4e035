/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the analytics ingestion service; empty (the default) turns analytics off. */
  readonly VITE_MURLIN_ANALYTICS_ENDPOINT?: string;
  /** The analytics project key; an empty value turns analytics off. */
  readonly VITE_MURLIN_ANALYTICS_KEY?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
