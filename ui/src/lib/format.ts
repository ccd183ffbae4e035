/** Text formats shared by the console, the history list and the cards. */

/** Local time of day with two-digit hour, minute and second; "Recently" when it cannot be shown. */
export function formatClockTime(timestamp: number | null | undefined): string {
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) return 'Recently';
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return 'Recently';
  try {
    return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch (error) {
    console.error('Error formatting timestamp:', error);
    return 'Recently';
  }
}

/** "42 s", "3 m 7 s", "1 h 5 m"; null when there is no duration to show. */
export function formatDuration(durationMs: number | null | undefined): string | null {
  if (typeof durationMs !== 'number' || !Number.isFinite(durationMs) || durationMs === 0) return null;
  const seconds = Math.max(1, Math.floor(durationMs / 1000 + 0.5));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} m ${seconds % 60} s`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} m`;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** How long ago an entry was saved, as the history list shows it. */
export function formatAge(createdAt: number, now: number): string {
  const elapsed = now - createdAt;
  if (!(elapsed >= MINUTE)) return 'Just now';
  if (elapsed < HOUR) return `${Math.floor(elapsed / MINUTE)}m ago`;
  if (elapsed < DAY) return `${Math.floor(elapsed / HOUR)}h ago`;
  if (elapsed < 7 * DAY) return `${Math.floor(elapsed / DAY)}d ago`;
  return formatClockTime(createdAt);
}

export const PREVIEW_LENGTH = 150;

/** The text when short enough, else its first 150 characters, trimmed, followed by "…". */
export function previewText(text: string): string {
  const characters = Array.from(text);
  if (characters.length <= PREVIEW_LENGTH) return text;
  return `${characters.slice(0, PREVIEW_LENGTH).join('').trim()}…`;
}

/** The last component of a path written with "/" or "\"; "No file selected" when there is none. */
export function fileNameOf(path: string): string | null {
  const parts = path.trim().split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : null;
}

export function shownFileName(path: string): string {
  return fileNameOf(path) ?? 'No file selected';
}
