import type { Notify } from '../lib/notifications';

/** The model download layer; it shows nothing until the download flow is part of the page. */
export function ModelDownloadOverlay(_props: { notify: Notify }) {
  return null;
}
