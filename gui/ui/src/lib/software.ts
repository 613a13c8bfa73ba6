// Texts and arrangement of the software list and the reviews, shared by the software page and the wizard.

export type Tone = 'success' | 'danger' | 'warning' | 'muted';

const STATUS_TEXT: Record<string, string> = {
  pending: '等待审核',
  processing: '正在审核中',
  pass: '已通过',
  rejected: '已拒绝',
  user_cancel: '已取消',
};

export function statusText(status: string): string {
  const s = status.trim();
  if (s === '') return '未知';
  return STATUS_TEXT[s] ?? s;
}

export function statusTone(status: string): Tone {
  switch (status.trim()) {
    case 'pass':
      return 'success';
    case 'rejected':
      return 'danger';
    case 'pending':
    case 'processing':
      return 'warning';
    default:
      return 'muted';
  }
}

const REVIEW_TYPE_TEXT: Record<string, string> = {
  create_new: '新增软件',
  rereview: '重新审核',
  user_dont_know: '不确定',
};

const DETECTION_TEXT: Record<string, string> = {
  auto_nsis: '自动识别（NSIS）',
  auto_inno: '自动识别（Inno Setup）',
  user_select_installer: '指定为安装包',
  user_select_not_installer: '指定为非安装包',
  user_dont_know: '不确定',
};

function lookup(table: Record<string, string>, value: string): string {
  if (value === '') return '—';
  return Object.hasOwn(table, value) ? table[value] : value;
}

export const reviewTypeText = (value: string) => lookup(REVIEW_TYPE_TEXT, value);
export const fileDetectionText = (value: string) => lookup(DETECTION_TEXT, value);

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/;

/** Year to minute of a service time; seconds and zone are dropped, anything else is shown as it is. */
export function dateTimeText(value: string | null | undefined): string {
  if (!value) return '—';
  const m = DATE_TIME.exec(value);
  return m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}` : value;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit += 1;
  return `${(bytes / 1024 ** unit).toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export function vtText(vtResult: number | null | undefined): string {
  return vtResult === null || vtResult === undefined || vtResult < 0 ? '未检测' : `${vtResult} 个`;
}

/** Seconds between polls of the review list, or null when nothing waits. */
export function pollIntervalMs(reviews: { status: string }[]): number | null {
  if (reviews.some((r) => r.status === 'processing')) return 10_000;
  if (reviews.some((r) => r.status === 'pending')) return 60_000;
  return null;
}

export interface TreeNode<T> {
  entry: T;
  children: T[];
}

/**
 * One level of nesting: an entry hangs under its parent only when that parent is in the list and is
 * itself top-level; deeper entries and orphans show at the top. Both levels are ordered by id.
 */
export function softwareTree<T extends { id: number; parentId: number }>(entries: T[]): TreeNode<T>[] {
  const byId = new Map<number, T>();
  for (const e of entries) if (!byId.has(e.id)) byId.set(e.id, e);
  const parentOf = (e: T): T | null => {
    if (e.parentId === 0) return null;
    const p = byId.get(e.parentId);
    return p && p !== e && p.parentId === 0 ? p : null;
  };
  const byIdAsc = (a: T, b: T) => a.id - b.id;
  const tops = entries.filter((e) => parentOf(e) === null).sort(byIdAsc);
  const nodes = new Map<T, TreeNode<T>>(tops.map((e) => [e, { entry: e, children: [] }]));
  for (const e of entries) {
    const p = parentOf(e);
    if (p) nodes.get(p)?.children.push(e);
  }
  for (const n of nodes.values()) n.children.sort(byIdAsc);
  return [...nodes.values()];
}
