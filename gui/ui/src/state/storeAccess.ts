// Store keys that screens use directly, outside the shared state.
import { openStore } from '../bridge/shell';
import { KEYS } from '../lib/settings';

/** Rejects when the store cannot be read: the caller then shows nothing rather than guessing. */
export async function readNeverShowSignOkHint(): Promise<boolean> {
  const store = await openStore();
  return (await store.get<boolean>(KEYS.neverShowSignOkHint)) === true;
}

export async function setNeverShowSignOkHint(): Promise<void> {
  const store = await openStore();
  await store.set(KEYS.neverShowSignOkHint, true);
}

export async function readIgnoredUpdateVersion(): Promise<string> {
  try {
    const store = await openStore();
    const v = await store.get<string>(KEYS.ignoredUpdateVersion);
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

/** Written and saved at once, so a restart right after still knows it. */
export async function writeIgnoredUpdateVersion(version: string): Promise<void> {
  const store = await openStore();
  await store.set(KEYS.ignoredUpdateVersion, version);
  await store.save();
}
