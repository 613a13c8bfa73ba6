// The page's settings keys, their defaults and how stored values are read.
import type { SignOption, TimestampMode } from '../bridge/types';

export const KEYS = {
  accounts: 'accounts',
  activeAccount: 'active_account',
  defaultCertId: 'default_cert_id',
  signPrefs: 'sign_prefs',
  network: 'network',
  logLevel: 'log_level',
  neverShowSignOkHint: 'never_show_sign_ok_hint',
  ignoredUpdateVersion: 'ignored_update_version',
} as const;

export type NetworkMode = 'direct' | 'cdn' | 'local';
export type LogLevel = 'error' | 'warn' | 'info' | 'debug';

export interface SignPrefs extends SignOption {
  timestamp: TimestampMode;
  [other: string]: unknown;
}

export const DEFAULT_NETWORK: NetworkMode = 'direct';
export const DEFAULT_LOG_LEVEL: LogLevel = 'info';

export function defaultSignPrefs(): SignPrefs {
  return { sha1: false, sha256: true, sha384: false, sha512: false, append: false, timestamp: { mode: 'auto' } };
}

export function parseAccounts(stored: unknown): string[] {
  if (typeof stored !== 'string') return [];
  return stored
    .split(',')
    .map((k) => k.trim())
    .filter((k) => k !== '');
}

export function joinAccounts(keys: string[]): string {
  return keys.join(',');
}

export function normaliseNetwork(stored: unknown): NetworkMode {
  return stored === 'local' || stored === 'direct' || stored === 'cdn' ? stored : DEFAULT_NETWORK;
}

export function normaliseLogLevel(stored: unknown): LogLevel {
  return stored === 'error' || stored === 'warn' || stored === 'info' || stored === 'debug' ? stored : DEFAULT_LOG_LEVEL;
}

export function normaliseTimestamp(stored: unknown): TimestampMode {
  if (stored === null || typeof stored !== 'object') return { mode: 'auto' };
  const t = stored as Record<string, unknown>;
  switch (t.mode) {
    case 'none':
      return { mode: 'none' };
    case 'server':
      return { mode: 'server', address: typeof t.address === 'string' ? t.address : '' };
    case 'cloud':
      return { mode: 'cloud', server: typeof t.server === 'string' && t.server !== '' ? t.server : 'auto' };
    default:
      return { mode: 'auto' };
  }
}

/** The sign switches: what the page shows of them is what a sign sends. */
export const SWITCHES = ['sha1', 'sha256', 'sha384', 'sha512', 'append'] as const;

const reportedSwitches = new Set<string>();

/**
 * Stored fields are kept as stored; a switch that is missing or not a boolean takes its default (the text
 * "false" would otherwise show as ticked and be refused by every sign); `timestamp` is normalised.
 */
export function normaliseSignPrefs(stored: unknown): SignPrefs {
  const base = defaultSignPrefs();
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return base;
  const s = stored as Record<string, unknown>;
  const merged: SignPrefs = { ...base, ...s, timestamp: normaliseTimestamp(s.timestamp) } as SignPrefs;
  for (const k of SWITCHES) {
    if (typeof s[k] === 'boolean') continue;
    if (k in s && !reportedSwitches.has(k)) {
      reportedSwitches.add(k);
      console.warn(`签名偏好 ${k} 的值 ${JSON.stringify(s[k])} 不是开关，按默认值 ${String(base[k])} 处理`);
    }
    merged[k] = base[k];
  }
  return merged;
}

export function normaliseCertId(stored: unknown): number | null {
  return typeof stored === 'number' ? stored : null;
}
