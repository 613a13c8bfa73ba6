// The one road of the page's settings writes. The native store answers a change at once and writes the
// file later, so a write counts only once `save` has answered. A change is sent as what it does to the
// key (an edit), so the native store can apply it again to whatever the file holds when it reads it:
// late, when it could not be read at first, or again after another program wrote it. Changes made while
// the file cannot be read are held by the native store, not here, so a reload of the page keeps them.
import { errorText } from '../bridge/host';
import { holdStoreEdit, openStore, type Store, type StoreEdit } from '../bridge/shell';

export type { StoreEdit as Edit } from '../bridge/shell';

export interface SettingsTrouble {
  /** The last opening of the settings file failed: the page runs on what it holds. */
  readError: string | null;
  /** Some change is not in the file; the reason of the last failed write. */
  saveError: string | null;
}

/** Takes the settings once the file has been read: each key's value, the changes held meanwhile applied. */
export interface SettingsReader {
  keys: readonly string[];
  /** `mended`: an opening failed before this one; `saved`: the changes held meanwhile are in the file. */
  take: (values: Record<string, unknown>, how: { mended: boolean; saved: boolean }) => void;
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
/** Changes not yet in the file: the newest value per key, the edits not yet sent, the number of the newest write. */
const pending = new Map<string, { value: unknown; edits: StoreEdit[]; seq: number }>();
/** Changes made while the file could not be read that the native store has not taken yet. */
const unheld: { key: string; edit: StoreEdit; seq: number }[] = [];
/** Keys and numbers of the changes the native store holds until the file reads. */
const held = new Map<string, number>();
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
let stopFocusWatch: (() => void) | null = null;

function setTrouble(next: SettingsTrouble): void {
  if (next.readError === trouble.readError && next.saveError === trouble.saveError) return;
  trouble = next;
  troubleListeners.forEach((fn) => fn());
  retryLater();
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

/** Whether the page's settings come from the file; until then, what it shows of them are defaults. */
export function settingsFileRead(): boolean {
  return fileRead;
}

/** The one taker of the settings; it is called once, when the file is first read. */
export function provideSettingsReader(r: SettingsReader): () => void {
  reader = r;
  return () => {
    if (reader === r) reader = null;
  };
}

function markSaved(key: string, seq: number, value: unknown): void {
  savedSeq.set(key, Math.max(savedSeq.get(key) ?? 0, seq));
  savedListeners.forEach((fn) => fn(key, value));
}

/**
 * The first opening that works: the native store has applied the changes it held and tried to write them.
 * A save tells whether they are in the file; then the reader takes the values.
 */
async function readFile(store: Store): Promise<void> {
  let saved = true;
  if (held.size > 0) {
    try {
      await store.save();
    } catch (e) {
      saved = false;
      setTrouble({ ...trouble, saveError: errorText(e) });
    }
  }
  const keys = [...new Set([...(reader?.keys ?? []), ...held.keys()])];
  const got = await Promise.all(keys.map((k) => store.get(k)));
  const values = Object.fromEntries(keys.map((k, i) => [k, got[i]]));
  fileRead = true;
  if (saved) {
    for (const [k, seq] of held) markSaved(k, seq, values[k]);
    held.clear();
  }
  reader?.take(values, { mended: readFailed, saved });
}

/** A window that regains focus may come back from the user mending the file: it is read again then. */
function watchFocus(): void {
  if (stopFocusWatch || typeof window === 'undefined') return;
  const onFocus = () => {
    if (trouble.readError !== null) void enqueueFlush();
  };
  window.addEventListener('focus', onFocus);
  stopFocusWatch = () => window.removeEventListener('focus', onFocus);
}

/**
 * Opens the store; a failure is the lasting "cannot be read" notice, and the read is tried again. The
 * first opening that works reads the file (see `readFile`) before it answers.
 */
export async function openSettings(): Promise<Store> {
  let store: Store;
  try {
    store = await openStore();
  } catch (e) {
    readFailed = true;
    watchFocus();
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

/** Tried again every few seconds: a file that cannot be read, and changes that could not be written. */
function retryLater(): void {
  const unsaved = pending.size > 0 || held.size > 0 || unheld.length > 0;
  const due = trouble.readError !== null || (unsaved && trouble.saveError !== null);
  if (!due) {
    cancelRetry?.();
    cancelRetry = null;
  } else if (!cancelRetry) {
    cancelRetry = timer(RETRY_MS, () => {
      cancelRetry = null;
      void enqueueFlush();
    });
  }
}

/** Hands the changes made while the file could not be read to the native store. */
async function holdChanges(): Promise<string | null> {
  while (unheld.length > 0) {
    const { key, edit, seq } = unheld[0];
    try {
      await holdStoreEdit(key, edit);
    } catch (e) {
      return errorText(e);
    }
    unheld.shift();
    held.set(key, Math.max(held.get(key) ?? 0, seq));
  }
  return null;
}

async function flush(): Promise<void> {
  const notHeld = await holdChanges();
  let store: Store;
  try {
    store = await openSettings();
  } catch {
    if (notHeld !== null) setTrouble({ ...trouble, saveError: notHeld });
    retryLater();
    return;
  }
  let failure: string | null = null;
  const sent: [string, { value: unknown; seq: number }][] = [];
  for (const [k, change] of [...pending]) {
    const edits = change.edits.splice(0);
    try {
      for (const edit of edits) await store.edit(k, edit);
      sent.push([k, change]);
    } catch (e) {
      // Sent again with the next write; every edit gives the same result when applied twice.
      change.edits.unshift(...edits);
      failure = errorText(e);
    }
  }
  if (sent.length > 0 || held.size > 0 || trouble.saveError !== null) {
    try {
      await store.save();
      for (const [k, change] of sent) {
        // Only what was written leaves; a refused key and a newer value stay for the next write.
        if (pending.get(k)?.seq === change.seq) pending.delete(k);
        markSaved(k, change.seq, change.value);
      }
      if (held.size > 0) {
        const values = await Promise.all([...held.keys()].map((k) => store.get(k)));
        [...held].forEach(([k, seq], i) => markSaved(k, seq, values[i]));
        held.clear();
      }
    } catch (e) {
      failure = errorText(e);
    }
  }
  const unsaved = pending.size > 0 || held.size > 0;
  setTrouble({ ...trouble, saveError: unsaved ? (failure ?? trouble.saveError) : null });
  retryLater();
}

function enqueueFlush(): Promise<void> {
  const done = queue.then(flush);
  queue = done.catch(() => {});
  return done;
}

/**
 * Writes one setting and saves. `edits` are what the change does to the key, applied by the native store
 * to what the file holds when it writes; by default the key takes `value`. Resolves true once this change
 * is in the file, false when it is not; it then stays pending (with the notice) and goes with the next
 * write that is saved.
 */
export function writeSetting(key: string, value: unknown, edits: StoreEdit[] = [{ set: value }]): Promise<boolean> {
  const seq = ++writes;
  if (fileRead) {
    const earlier = pending.get(key)?.edits ?? [];
    pending.set(key, { value, edits: [...earlier, ...edits], seq });
  } else {
    for (const edit of edits) unheld.push({ key, edit, seq });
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
  unheld.length = 0;
  held.clear();
  savedSeq.clear();
  writes = 0;
  fileRead = false;
  readFailed = false;
  reading = null;
  reader = null;
  queue = Promise.resolve();
  cancelRetry?.();
  cancelRetry = null;
  stopFocusWatch?.();
  stopFocusWatch = null;
  timer = realTimer;
  troubleListeners.clear();
  savedListeners.clear();
}
