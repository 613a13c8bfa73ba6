// Account keys: the UUID form, the demonstration account and the masked display.

/** Stands for the demonstration account (the nil UUID, as the test service knows it); added without a probe. */
export const DEMO_ACCOUNT_KEY = '00000000-0000-0000-0000-000000000000';

/** The demonstration key of earlier versions; saved settings may still hold it. */
const OLD_DEMO_ACCOUNT_KEY = '00000000-0000-4000-8000-0000000de300';

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function isUuid(text: string): boolean {
  return UUID.test(text);
}

export function isDemoKey(key: string): boolean {
  const k = key.toLowerCase();
  return k === DEMO_ACCOUNT_KEY || k === OLD_DEMO_ACCOUNT_KEY;
}

export function hasKeyIgnoringCase(keys: readonly string[], key: string): boolean {
  const k = key.toLowerCase();
  return keys.some((s) => s.toLowerCase() === k);
}

export function maskKey(key: string): string {
  if (key.length !== 36) return key;
  return `${key.slice(0, 4)}****-****-****-****-********${key.slice(-4)}`;
}

/** Why a new key cannot be added, or null when it can. `key` is already trimmed. */
export function newKeyError(key: string, saved: readonly string[]): string | null {
  if (key === '') return '请输入账户密钥';
  if (hasKeyIgnoringCase(saved, key)) return '该账户密钥已存在';
  if (!isDemoKey(key) && !isUuid(key)) return '格式错误，应为 8-4-4-4-12 的 UUID';
  return null;
}
