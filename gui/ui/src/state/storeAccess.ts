// Store keys that screens use directly, outside the shared state.
import { KEYS } from '../lib/settings';
import { readSetting, writeSetting } from './settingsWriter';

/** Rejects when the store cannot be read: the caller then shows nothing rather than guessing. */
export async function readNeverShowSignOkHint(): Promise<boolean> {
  return (await readSetting<boolean>(KEYS.neverShowSignOkHint)) === true;
}

/** A failure is reported by the settings notice. */
export function setNeverShowSignOkHint(): Promise<boolean> {
  return writeSetting(KEYS.neverShowSignOkHint, true);
}

export async function readIgnoredUpdateVersion(): Promise<string> {
  try {
    const v = await readSetting<string>(KEYS.ignoredUpdateVersion);
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

/** Saved at once, so a restart right after still knows it; a failure is reported by the settings notice. */
export function writeIgnoredUpdateVersion(version: string): Promise<boolean> {
  return writeSetting(KEYS.ignoredUpdateVersion, version);
}
