// The one road of the page's settings writes. The native store answers `set` at once and writes the file
// later, so a write counts only once `save` has answered. A key whose write failed stays pending and is
// written again by the next write, so a change is never reported saved while it is not in the file.
import { errorText } from '../bridge/host';
import { openStore, type Store } from '../bridge/shell';

export interface SettingsTrouble {
  /** The last opening of the settings file failed: the page runs on what it holds. */
  readError: string | null;
  /** Some change is not in the file; the reason of the last failed write. */
  saveError: string | null;
}

const NO_TROUBLE: SettingsTrouble = { readError: null, saveError: null };

let trouble: SettingsTrouble = NO_TROUBLE;
const troubleListeners = new Set<() => void>();
const savedListeners = new Set<(key: string, value: unknown) => void>();
/** Changes not yet in the file, newest value per key. */
const pending = new Map<string, unknown>();
/** An opening failed, so the file may lack every key the page holds; set until they are saved. */
let writeAll = false;
let heldKeys: () => Record<string, unknown> = () => ({});
let queue: Promise<unknown> = Promise.resolve();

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

/** What the page holds of its own keys; written whole after an opening that follows a failed one. */
export function provideHeldKeys(fn: () => Record<string, unknown>): void {
  heldKeys = fn;
}

/** Opens the store for reading or writing; a failure is the lasting "cannot be read" notice. */
export async function openSettings(): Promise<Store> {
  try {
    const store = await openStore();
    if (trouble.readError !== null) setTrouble({ ...trouble, readError: null });
    return store;
  } catch (e) {
    writeAll = true;
    setTrouble({ ...trouble, readError: errorText(e) });
    throw e;
  }
}

async function flush(): Promise<void> {
  let store: Store;
  try {
    store = await openSettings();
  } catch (e) {
    setTrouble({ ...trouble, saveError: errorText(e) });
    return;
  }
  const batch = new Map(writeAll ? Object.entries(heldKeys()) : []);
  for (const [k, v] of pending) batch.set(k, v);
  const carried = writeAll;
  let failure: string | null = null;
  const written: [string, unknown][] = [];
  for (const [k, v] of batch) {
    try {
      await store.set(k, v);
      written.push([k, v]);
    } catch (e) {
      failure = errorText(e);
      // A held key that is not pending has no newer write to carry it: keep it for the next one.
      if (!pending.has(k)) pending.set(k, v);
    }
  }
  if (written.length > 0) {
    try {
      await store.save();
      for (const [k, v] of written) {
        if (pending.has(k) && Object.is(pending.get(k), v)) pending.delete(k);
        savedListeners.forEach((fn) => fn(k, v));
      }
      if (carried) writeAll = false;
    } catch (e) {
      failure = errorText(e);
    }
  }
  setTrouble({ ...trouble, saveError: pending.size > 0 || writeAll ? (failure ?? trouble.saveError) : null });
}

/**
 * Writes one setting and saves. Resolves true once this value is in the file, false when it is not;
 * it then stays pending (with the notice) and goes with the next write that is saved.
 */
export function writeSetting(key: string, value: unknown): Promise<boolean> {
  pending.set(key, value);
  const done = queue.then(flush);
  queue = done.catch(() => {});
  return done.then(() => !(pending.has(key) && Object.is(pending.get(key), value)));
}

/** Starts a new page life; only tests need it. */
export function resetSettingsWriterForTests(): void {
  trouble = NO_TROUBLE;
  pending.clear();
  writeAll = false;
  heldKeys = () => ({});
  queue = Promise.resolve();
  troubleListeners.clear();
  savedListeners.clear();
}
