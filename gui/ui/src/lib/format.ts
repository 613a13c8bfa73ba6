// Formatting rules shared by every screen.

const DAY_MS = 86_400_000;
const YMD = /^(\d{4})-(\d{2})-(\d{2})/;

/** "88" followed by the id padded to at least four digits. */
export function userNumber(id: number): string {
  return `88${String(id).padStart(4, '0')}`;
}

export function formatDate(value: string | null | undefined): string {
  if (!value) return '—';
  const m = YMD.exec(value);
  return m ? m[0] : value;
}

function localDay(value: string, h: number, min: number, s: number): number | null {
  const m = YMD.exec(value);
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), h, min, s).getTime();
  const t = new Date(value).getTime();
  return Number.isNaN(t) ? null : t;
}

/** Whole days until the end of the given day; the end day itself counts as 1. */
export function daysLeft(end: string | null | undefined, now: number = Date.now()): number | null {
  if (!end) return null;
  const at = localDay(end, 23, 59, 59);
  if (at === null || Number.isNaN(at)) return null;
  return Math.ceil((at - now) / DAY_MS) + 0; // + 0 turns -0 into 0
}

export function daysSince(start: string | null | undefined, now: number = Date.now()): number | null {
  if (!start) return null;
  const at = localDay(start, 0, 0, 0);
  if (at === null || Number.isNaN(at)) return null;
  return Math.max(0, Math.floor((now - at) / DAY_MS));
}

export type ExpiryLevel = 'normal' | 'expired' | 'danger' | 'warning';

export function expiryLevel(days: number | null): ExpiryLevel {
  if (days === null) return 'normal';
  if (days < 0) return 'expired';
  if (days <= 30) return 'danger';
  if (days <= 60) return 'warning';
  return 'normal';
}

export function renewalDue(days: number | null): boolean {
  return days !== null && days <= 60;
}

/** CSS class carrying the colour of an expiry level. */
export function expiryClass(level: ExpiryLevel): string {
  return level === 'expired' || level === 'danger' ? 'text-danger' : level === 'warning' ? 'text-warning' : 'text-muted';
}

export function daysLeftText(days: number | null): string {
  if (days === null) return '—';
  if (days < 0) return '已过期';
  return `${days} 天`;
}

export function secondsText(ms: number): string {
  return (ms / 1000).toFixed(2);
}

/** Size text of the update dialog. */
export function downloadSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** Size text of the settings page. */
export function folderSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 10 ? value.toFixed(0) : value.toFixed(1)} ${units[unit]}`;
}
