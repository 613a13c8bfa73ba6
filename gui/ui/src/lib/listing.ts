// What the installer listing view shows of an `InstallerListing`: summary, rows, and the window of rows built.
import type { InstallerFile, InstallerListing } from '../bridge/types';

const IGNORED_PREFIX = '已忽略 ';

export const listingKey = (path: string) => path.toLowerCase();
const isArchive7z = (path: string) => path.toLowerCase().endsWith('.7z');

/** Distinct paths a user could pick from; inner .7z archives are listed through their members. */
export function distinctFileCount(listing: InstallerListing): number {
  return new Set(listing.files.filter((f) => !isArchive7z(f.path)).map((f) => listingKey(f.path))).size;
}

export function versionText(listing: InstallerListing): string {
  return listing.version.toLowerCase().startsWith(listing.format.toLowerCase())
    ? listing.version
    : `${listing.format} ${listing.version}`;
}

/** "已忽略 …" notices without their trailing explanation in full-width parentheses. */
function ignoredNotices(warnings: string[]): string[] {
  return warnings.filter((w) => w.startsWith(IGNORED_PREFIX)).map((w) => w.replace(/（[^（]*）。?$/, ''));
}

export function otherWarnings(warnings: string[]): string[] {
  return warnings.filter((w) => !w.startsWith(IGNORED_PREFIX));
}

export function summaryText(listing: InstallerListing): string {
  const ignored = ignoredNotices(listing.warnings);
  return [
    versionText(listing),
    listing.compression,
    listing.solid ? '固实压缩' : null,
    `${listing.fileCount} 条记录`,
    `去重后 ${distinctFileCount(listing)} 个文件`,
    ignored.length > 0 ? ignored.join('；') : null,
  ]
    .filter((p): p is string => p !== null)
    .join(' · ');
}

export interface ListingRow {
  key: string;
  file: InstallerFile;
  count: number;
  dir: string;
  name: string;
}

function splitPath(path: string): { dir: string; name: string } {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0) return { dir: '', name: path };
  return { dir: path.slice(0, cut).replace(/[/\\]+$/, ''), name: path.slice(cut + 1) };
}

const codeOrder = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const slashed = (text: string) => text.toLowerCase().replace(/\\/g, '/');

/** The rows shown: filtered, one per lower-cased path (the first file, with the count), shallow folders first. */
export function visibleRows(listing: InstallerListing, search: string, showAll: boolean): ListingRow[] {
  const needle = slashed(search.trim());
  const rows = new Map<string, ListingRow>();
  for (const file of listing.files) {
    if (isArchive7z(file.path)) continue;
    if (!showAll && file.kind !== 'exe' && file.kind !== 'dll') continue;
    if (needle !== '' && !slashed(file.path).includes(needle)) continue;
    const key = listingKey(file.path);
    const row = rows.get(key);
    if (row) row.count += 1;
    else rows.set(key, { key, file, count: 1, ...splitPath(file.path) });
  }
  return [...rows.values()].sort(
    (a, b) =>
      a.dir.length - b.dir.length ||
      codeOrder(a.dir.toLowerCase(), b.dir.toLowerCase()) ||
      codeOrder(a.name.toLowerCase(), b.name.toLowerCase()) ||
      codeOrder(a.key, b.key),
  );
}

/** Paths to submit: each selected key once, spelled as its first file in listing order. */
export function selectedPaths(listing: InstallerListing, selection: ReadonlySet<string>): string[] {
  const seen = new Set<string>();
  const paths: string[] = [];
  for (const file of listing.files) {
    const key = listingKey(file.path);
    if (!selection.has(key) || seen.has(key)) continue;
    seen.add(key);
    paths.push(file.path);
  }
  return paths;
}

export const ROW_HEIGHT = 34;
export const OVERSCAN = 6;

/** Rows to build for a scroll offset: those in view plus a margin on both sides. */
export function virtualWindow(
  scrollTop: number,
  rowCount: number,
  height: number,
  rowHeight: number = ROW_HEIGHT,
): { first: number; count: number; total: number } {
  const total = rowCount * rowHeight;
  const offset = Math.min(Math.max(scrollTop, 0), Math.max(0, total - height));
  const first = Math.max(0, Math.floor(offset / rowHeight) - OVERSCAN);
  const count = Math.max(0, Math.min(Math.ceil(height / rowHeight) + 2 * OVERSCAN, rowCount - first));
  return { first, count, total };
}
