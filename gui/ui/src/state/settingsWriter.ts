// The one road of the page's settings writes. The native store answers `set` at once and writes the file
// later, so a write counts only once `save` has answered. A key whose write failed stays pending and is
// written again by the next write, so a change is never reported saved while it is not in the file.
// Until the file has been read once, a change is kept as what it does to the key, and applied to the
// file's value when the file reads: the page then takes the file's values, never the other way round.
import { errorText } from '../bridge/host';
import { openStore, type Store } from '../bridge/shell';

export interface SettingsTrouble {
  /** The last opening of the settings file failed: the page runs on what it holds. */
  readError: string | null;
  /** Some change is not in the file; the reason of the last failed write. */
  saveError: string | null;
}

/** A change of one key, given what the file holds for it (null when absent). */
export type Edit = (stored: unknown) => unknown;

/** Takes the settings once the file has been read: each key's value with the changes made before. */
export interface SettingsReader {
  keys: readonly string[];
  /** `stored` is what the file holds; `mended` tells that an opening failed before this one. */
  take: (values: Record<string, unknown>, how: { mended: boolean; stored: Record<string, unknown> }) => void;
}

type Timer = (ms: number, fn: () => void) => () => void;

export const RETRY_MS = 5000;

const NO_TROUBLE: SettingsTrouble = { readError: null, saveError: null };
const realTimer: Timer = (ms, fn) => {
  const id = setTimeout(fn, ms);
  return () => clearTimeout(id);
};

let trouble: SettingsTrouble = NO_TROUBLE;
const troubleListeners = new Set<() => void>();
const savedListeners = new Set<(key: string, value: unknown) => void>();
/** Changes not yet in the file, newest value per key, with the number of the newest write. */
const pending = new Map<string, { value: unknown; seq: number }>();
/** Changes made before the file was read, composed per key. */
const unread = new Map<string, { edit: Edit; seq: number }>();
/** The number of the newest write of each key that is in the file. */
const savedSeq = new Map<string, number>();
let writes = 0;
let fileRead = false;
let readFailed = false;
let reading: Promise<void> | null = null;
let reader: SettingsReader | null = null;
let queue: Promise<unknown> = Promise.resolve();
let timer: Timer = realTimer;
let cancelRetry: (() => void) | null = null;

function setTrouble(next: SettingsTrouble): void {
  if (next.readError === trouble.readError && next.saveError === trouble.saveError) return;
  trouble = next;
  troubleListeners.forEach((fn) => fn());
}

export function settingsTrouble(): SettingsTrouble {
  return trouble;
}

export function onSettingsTrouble(fn: () => void): () => void {
  troubleListeners.add(fn);
  return () => troubleListeners.delete(fn);
}

/** Called with each key and value once it is in the file. */
export function onSettingSaved(fn: (key: string, value: unknown) => void): () => void {
  savedListeners.add(fn);
  return () => savedListeners.delete(fn);
}

/** The one taker of the settings; it is called once, when the file is first read. */
export function provideSettingsReader(r: SettingsReader): () => void {
  reader = r;
  return () => {
    if (reader === r) reader = null;
  };
}

/**
 * Reads the keys the page holds and the keys changed so far, then, without yielding, turns the changes into
 * values over the file's and hands the result to the reader. Changes made while it reads are read too.
 */
async function readFile(store: Store): Promise<void> {
  const stored = new Map<string, unknown>();
  for (;;) {
    const missing = [...(reader?.keys ?? []), ...unread.keys()].filter((k) => !stored.has(k));
    if (missing.length === 0) break;
    const got = await Promise.all(missing.map((k) => store.get(k)));
    missing.forEach((k, i) => stored.set(k, got[i]));
  }
  for (const [k, { edit, seq }] of unread) pending.set(k, { value: edit(stored.get(k) ?? null), seq });
  unread.clear();
  fileRead = true;
  if (reader) {
    const values: Record<string, unknown> = {};
    const file: Record<string, unknown> = {};
    for (const k of reader.keys) {
      file[k] = stored.get(k) ?? null;
      values[k] = pending.has(k) ? pending.get(k)!.value : file[k];
    }
    reader.take(values, { mended: readFailed, stored: file });
  }
}

/**
 * Opens the store; a failure is the lasting "cannot be read" notice. The first opening that works reads the
 * file (see `readFile`) before it answers.
 */
export async function openSettings(): Promise<Store> {
  let store: Store;
  try {
    store = await openStore();
  } catch (e) {
    readFailed = true;
    setTrouble({ ...trouble, readError: errorText(e) });
    throw e;
  }
  if (!fileRead) {
    reading ??= readFile(store).finally(() => (reading = null));
    await reading;
  }
  if (trouble.readError !== null) setTrouble({ ...trouble, readError: null });
  return store;
}

/** A key as the page should see it: its unsaved value, else the file's. */
export async function readSetting<T>(key: string): Promise<T | null> {
  const store = await openSettings();
  const change = pending.get(key);
  return change ? (change.value as T) : store.get<T>(key);
}

function retryLater(): void {
  const due = pending.size > 0 && trouble.saveError !== null && trouble.readError === null;
  if (!due) {
    cancelRetry?.();
    cancelRetry = null;
  } else if (!cancelRetry) {
    cancelRetry = timer(RETRY_MS, () => {
      cancelRetry = null;
      enqueueFlush();
    });
  }
}

async function flush(): Promise<void> {
  let store: Store;
  try {
    store = await openSettings();
  } catch (e) {
    setTrouble({ ...trouble, saveError: errorText(e) });
    retryLater();
    return;
  }
  let failure: string | null = null;
  const written: [string, { value: unknown; seq: number }][] = [];
  for (const [k, change] of [...pending]) {
    try {
      await store.set(k, change.value);
      written.push([k, change]);
    } catch (e) {
      failure = errorText(e);
    }
  }
  if (written.length > 0) {
    try {
      await store.save();
      for (const [k, change] of written) {
        // Only what was written leaves; a refused key and a newer value stay for the next write.
        if (pending.get(k)?.seq === change.seq) pending.delete(k);
        savedSeq.set(k, Math.max(savedSeq.get(k) ?? 0, change.seq));
        savedListeners.forEach((fn) => fn(k, change.value));
      }
    } catch (e) {
      failure = errorText(e);
    }
  }
  setTrouble({ ...trouble, saveError: pending.size > 0 ? (failure ?? trouble.saveError) : null });
  retryLater();
}

function enqueueFlush(): Promise<void> {
  const done = queue.then(flush);
  queue = done.catch(() => {});
  return done;
}

/**
 * Writes one setting and saves. `edit` is the same change expressed on what the file holds, used when the
 * file has not been read yet. Resolves true once this change is in the file, false when it is not; it then
 * stays pending (with the notice) and goes with the next write that is saved.
 */
export function writeSetting(key: string, value: unknown, edit: Edit = () => value): Promise<boolean> {
  const seq = ++writes;
  if (fileRead) {
    pending.set(key, { value, seq });
  } else {
    const earlier = unread.get(key)?.edit;
    unread.set(key, { edit: earlier ? (stored) => edit(earlier(stored)) : edit, seq });
  }
  return enqueueFlush().then(() => (savedSeq.get(key) ?? 0) >= seq);
}

/** Replaces the retry timer; only tests need it. */
export function setSettingsTimerForTests(t: Timer): void {
  timer = t;
}

/** Starts a new page life; only tests need it. */
export function resetSettingsWriterForTests(): void {
  trouble = NO_TROUBLE;
  pending.clear();
  unread.clear();
  savedSeq.clear();
  writes = 0;
  fileRead = false;
  readFailed = false;
  reading = null;
  reader = null;
  queue = Promise.resolve();
  cancelRetry?.();
  cancelRetry = null;
  timer = realTimer;
  troubleListeners.clear();
  savedListeners.clear();
}
