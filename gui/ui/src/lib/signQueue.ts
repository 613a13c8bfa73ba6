// The sign queue's rules, free of any view: entries, progress, results, the review gate and the texts.
import type {
  InputFile,
  SignProgressPayload,
  SignResult,
  SignRunEnded,
  SignRunRecord,
  SignTimings,
  UserSoft,
  UserSoftReview,
} from '../bridge/types';
import { secondsText } from './format';
import type { SignPrefs } from './settings';

export type QueueStatus = 'pending' | 'signing' | 'success' | 'fail';

export interface QueueItem {
  id: string;
  name: string;
  path: string;
  status: QueueStatus;
  runId?: string;
  stage?: string;
  stageLabel?: string;
  stageDetail?: string | null;
  error?: string;
  failCode?: string;
  timings?: SignTimings | null;
  notarizeError?: string;
}

export const STATUS_TEXT: Record<QueueStatus, string> = {
  pending: '等待中',
  signing: '签名中',
  success: '签名完成',
  fail: '失败',
};

/** Rank and bar width of each stage; a stage never moves back to a lower rank. */
const STAGES: Record<string, { rank: number; bar: number }> = {
  digest: { rank: 1, bar: 10 },
  sign: { rank: 2, bar: 45 },
  timestamp: { rank: 3, bar: 65 },
  write: { rank: 4, bar: 80 },
  verify: { rank: 5, bar: 88 },
  notarize: { rank: 6, bar: 90 },
  staple: { rank: 7, bar: 98 },
  done: { rank: 8, bar: 100 },
  failed: { rank: 8, bar: 100 },
};

export function stageRank(stage: string | undefined): number {
  return (stage !== undefined && STAGES[stage]?.rank) || 0;
}

/** Bar width in percent of a signing entry, or null when it has no known stage yet. */
export function stageBar(stage: string | undefined): number | null {
  return (stage !== undefined && STAGES[stage]?.bar) || null;
}

export const REVIEW_CODES = ['rule_empty', 'no_rule_match', 'file_big_change'];
export const RENEW_CODE = 'account_expired';

export type PwdStatus = 'set_ok' | 'need_set' | 'none';

/** The service's status text with quotes and white space removed, compared without case. */
export function normalisePwdStatus(text: unknown): PwdStatus {
  const t = String(text ?? '')
    .replace(/["'\s]/g, '')
    .toLowerCase();
  return t === 'set_ok' || t === 'need_set' ? t : 'none';
}

export const PASSWORD_MAX = 6;
/** Trivial passwords the set-up prompt refuses: one of three, four and six digits. */
export const REFUSED_PASSWORDS = ['000', '1234', '123456'];
/** Samples shown in the set-up hint: four, two and four digits. */
export const SAMPLE_PASSWORDS = ['2580', '66', '1379'];
export const SETUP_HINT = `1~6 位，支持字母和数字 · 参考密码：${SAMPLE_PASSWORDS.join(' / ')}`;

export function validateSetupPassword(first: string, second: string): { password: string } | { error: string } {
  const password = first.trim();
  if (!/^[A-Za-z0-9]{1,6}$/.test(password)) return { error: '密码需为 1~6 位字母或数字' };
  if (REFUSED_PASSWORDS.includes(password)) return { error: '密钥太简单了 换一个吧' };
  if (second.trim() !== password) return { error: '两次输入的密码不一致' };
  return { password };
}

/** Up to six base-36 characters of a random fraction. */
function randomTag(random: () => number): string {
  return random().toString(36).slice(2, 8);
}

export function newRunId(now: number = Date.now(), random: () => number = Math.random): string {
  return `${now}-${randomTag(random)}`;
}

export function newQueueItem(file: InputFile, now: number = Date.now(), random: () => number = Math.random): QueueItem {
  return { id: `${file.path}-${now}-${randomTag(random)}`, name: file.name, path: file.path, status: 'pending' };
}

function busyPaths(queue: QueueItem[]): Set<string> {
  return new Set(queue.filter((q) => q.status === 'pending' || q.status === 'signing').map((q) => q.path));
}

/**
 * The files of a drop that are not already waiting or signing, first of each path kept.
 * A file that already finished may be signed again.
 */
export function newFilesOfDrop(queue: QueueItem[], files: InputFile[]): InputFile[] {
  const busy = busyPaths(queue);
  const out: InputFile[] = [];
  for (const f of files) {
    if (busy.has(f.path)) continue;
    busy.add(f.path);
    out.push(f);
  }
  return out;
}

/** The failed entries a retry starts: like a drop, none whose path is pending or signing, each path once. */
export function retryableIds(queue: QueueItem[]): string[] {
  const busy = busyPaths(queue);
  const ids: string[] = [];
  for (const q of queue) {
    if (q.status !== 'fail' || busy.has(q.path)) continue;
    busy.add(q.path);
    ids.push(q.id);
  }
  return ids;
}

export type GateDecision = { kind: 'pass' } | { kind: 'wait'; fileName: string } | { kind: 'review'; file: InputFile };

const sameName = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

/**
 * Without approved software a drop is not signed: a file under review waits, any other opens the
 * review wizard. No software list at all lets the drop through.
 */
export function reviewGate(
  files: InputFile[],
  software: UserSoft[] | null,
  reviews: UserSoftReview[] | null,
): GateDecision {
  if (software === null || software.some((s) => s.status === 'pass')) return { kind: 'pass' };
  const review = reviews?.find((r) => files.some((f) => sameName(r.fileName ?? '', f.name)));
  if (review) return { kind: 'wait', fileName: review.fileName };
  return { kind: 'review', file: files[0] };
}

/** Every entry of `ids` moves to "signing" under the run. */
export function startRun(queue: QueueItem[], ids: Set<string>, runId: string): QueueItem[] {
  return queue.map((q) =>
    ids.has(q.id)
      ? {
          id: q.id,
          name: q.name,
          path: q.path,
          status: 'signing',
          runId,
        }
      : q,
  );
}

/** One event onto one entry of its run and path; the entry itself when the event changes nothing. */
function progressEntry(q: QueueItem, p: SignProgressPayload): QueueItem {
  if (q.status === 'success' || q.status === 'fail') return q;
  if (q.stage !== undefined && stageRank(p.stage) < stageRank(q.stage)) return q;
  if (p.stage === 'failed') {
    return {
      ...q,
      status: 'fail',
      stage: 'failed',
      stageLabel: p.label,
      stageDetail: null,
      error: p.error || q.error || p.label,
    };
  }
  if (p.stage === 'done') {
    return {
      ...q,
      status: 'success',
      stage: 'done',
      stageLabel: p.label,
      stageDetail: null,
      timings: p.timings ?? q.timings,
      error: undefined,
    };
  }
  return { ...q, status: 'signing', stage: p.stage, stageLabel: p.label, stageDetail: p.detail };
}

const progressKey = (runId: string | undefined, path: string) => `${runId}\u0000${path}`;

/**
 * Events in the order they came, onto the entries of their run and path, in one pass over the
 * queue: a run of hundreds of files sends several events per file. Entries no event changes keep
 * their identity, and so does the queue when none changes.
 */
export function applyProgressBatch(queue: QueueItem[], events: readonly SignProgressPayload[]): QueueItem[] {
  if (events.length === 0) return queue;
  const byEntry = new Map<string, SignProgressPayload[]>();
  for (const p of events) {
    const key = progressKey(p.runId, p.file);
    const list = byEntry.get(key);
    if (list) list.push(p);
    else byEntry.set(key, [p]);
  }
  let changed = false;
  const next = queue.map((q) => {
    const list = q.runId === undefined ? undefined : byEntry.get(progressKey(q.runId, q.path));
    if (!list) return q;
    const after = list.reduce(progressEntry, q);
    if (after !== q) changed = true;
    return after;
  });
  return changed ? next : queue;
}

export function applyProgress(queue: QueueItem[], p: SignProgressPayload): QueueItem[] {
  return applyProgressBatch(queue, [p]);
}

export const NO_RESULT_TEXT = '未收到该文件的签名结果';

/** Results of a run onto its entries; the last result of a path counts. */
export function applyResults(queue: QueueItem[], ids: Set<string>, runId: string, results: SignResult[]): QueueItem[] {
  const byPath = new Map<string, SignResult>();
  for (const r of results) byPath.set(r.file, r);
  return queue.map((q) => {
    if (!ids.has(q.id) || q.runId !== runId) return q;
    const r = byPath.get(q.path);
    const base = { id: q.id, name: q.name, path: q.path, runId: q.runId };
    if (!r) return { ...base, status: 'fail', stage: 'failed', error: NO_RESULT_TEXT };
    if (r.ok) {
      return {
        ...base,
        status: 'success',
        stage: 'done',
        stageLabel: '签名完成',
        timings: r.timings,
        notarizeError: r.notarize_error,
      };
    }
    return {
      ...base,
      status: 'fail',
      stage: 'failed',
      stageLabel: '签名失败',
      error: r.error || '签名失败',
      failCode: r.code ?? undefined,
      timings: r.timings,
    };
  });
}

/** A run's end onto the entries still in that run: its results, or its one error for each. */
export function applyRunEnd(queue: QueueItem[], end: SignRunEnded): QueueItem[] {
  const ids = new Set(queue.filter((q) => q.runId === end.runId).map((q) => q.id));
  if (ids.size === 0) return queue;
  return end.results
    ? applyResults(queue, ids, end.runId, end.results)
    : failEntries(queue, ids, end.error || NO_RESULT_TEXT, end.runId);
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/**
 * The runs the program kept, as this page would have shown them had it lived through them (its
 * web process ended): runs already in the queue stay as they are.
 */
export function adoptRuns(queue: QueueItem[], runs: SignRunRecord[]): QueueItem[] {
  const known = new Set(queue.map((q) => q.runId));
  let next = queue;
  for (const run of runs) {
    if (known.has(run.runId)) continue;
    known.add(run.runId);
    const paths = [...new Set(run.files)];
    next = [
      ...next,
      ...paths.map((path): QueueItem => ({
        id: `${path}-${run.runId}`,
        name: baseName(path),
        path,
        status: 'signing',
        runId: run.runId,
      })),
    ];
    next = applyProgressBatch(next, run.progress);
    if (run.ended) next = applyRunEnd(next, run.ended);
  }
  return next;
}

/** Entries of `ids` fail with one text and no code (`runId` given: only entries still in that run). */
export function failEntries(queue: QueueItem[], ids: Set<string>, error: string, runId?: string): QueueItem[] {
  return queue.map((q) =>
    ids.has(q.id) && (runId === undefined || q.runId === runId)
      ? { ...q, status: 'fail', error, failCode: undefined }
      : q,
  );
}

export function earlierText(earlier: EarlierCounts): string | null {
  const n = earlier.success + earlier.fail;
  return n > 0 ? `较早完成的 ${n} 个文件已不在列表中显示` : null;
}

export function queueCounts(queue: QueueItem[]): Record<QueueStatus, number> {
  const c = { pending: 0, signing: 0, success: 0, fail: 0 };
  for (const q of queue) c[q.status] += 1;
  return c;
}

/** Finished entries the queue lists; older ones leave the list and are only counted. */
export const KEEP_FINISHED = 500;

export interface EarlierCounts {
  success: number;
  fail: number;
}

export const NO_EARLIER: EarlierCounts = { success: 0, fail: 0 };

/**
 * The oldest finished entries beyond `keep` finished ones: a day of signing must not keep a row
 * for every file. Running and waiting entries always stay.
 */
export function finishedBeyond(queue: QueueItem[], keep: number = KEEP_FINISHED): QueueItem[] {
  const finished = queue.filter((q) => q.status === 'success' || q.status === 'fail');
  return finished.slice(0, Math.max(0, finished.length - keep));
}

/** The counts of `earlier` with `gone` added. */
export function addEarlier(earlier: EarlierCounts, gone: QueueItem[]): EarlierCounts {
  const next = { ...earlier };
  for (const q of gone) {
    if (q.status === 'success' || q.status === 'fail') next[q.status] += 1;
  }
  return next;
}

/** Both counts together; counts that do not read as numbers add nothing. */
export function sumEarlier(earlier: EarlierCounts, more: Partial<EarlierCounts> | null | undefined): EarlierCounts {
  const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0);
  return { success: earlier.success + count(more?.success), fail: earlier.fail + count(more?.fail) };
}

export function headerText(queue: QueueItem[], earlier: EarlierCounts = NO_EARLIER): string {
  const c = queueCounts(queue);
  c.success += earlier.success;
  c.fail += earlier.fail;
  const total = queue.length + earlier.success + earlier.fail;
  const parts = [
    [c.success, '成功'],
    [c.signing, '签名中'],
    [c.fail, '失败'],
    [c.pending, '等待中'],
  ]
    .filter(([n]) => (n as number) > 0)
    .map(([n, t]) => `${n} ${t}`);
  return `${total} 个文件${parts.length ? ` · ${parts.join(' · ')}` : ''}`;
}

export function prefsSummary(prefs: SignPrefs): string {
  const digests = (
    [
      ['sha1', 'SHA1'],
      ['sha256', 'SHA256'],
      ['sha384', 'SHA384'],
      ['sha512', 'SHA512'],
    ] as const
  )
    .filter(([k]) => prefs[k])
    .map(([, t]) => t);
  let ts: string;
  const t = prefs.timestamp;
  switch (t.mode) {
    case 'none':
      ts = '不加时间戳';
      break;
    case 'server':
      ts = '指定时间戳服务器';
      break;
    case 'cloud':
      ts = t.server === 'auto' ? '云时间戳' : `云时间戳：${t.server}`;
      break;
    default:
      ts = '智能时间戳';
  }
  return `${digests.length ? digests.join(' + ') : '未选择摘要'} · ${ts}${prefs.append ? ' · 追加签名' : ''}`;
}

export const TIMINGS_SEPARATOR = '    ';

export function timingsLine(t: SignTimings): string {
  return timingsParts(t).join(TIMINGS_SEPARATOR);
}

/** The parts of the timings line; a narrow row breaks between them, never inside one. */
export function timingsParts(t: SignTimings): string[] {
  const parts = [`总耗时 ${secondsText(t.total_ms)} 秒`];
  parts.push(t.cloud_timestamp ? `云签名+云时间戳 ${secondsText(t.cloud_ms)} 秒` : `云签名 ${secondsText(t.cloud_ms)} 秒`);
  if (!t.cloud_timestamp) parts.push(`时间戳 ${secondsText(t.timestamp_ms)} 秒`);
  if (t.notarize_ms > 0) parts.push(`公证 ${secondsText(t.notarize_ms)} 秒`);
  parts.push(`本地处理 ${secondsText(t.local_ms)} 秒`);
  return parts;
}
