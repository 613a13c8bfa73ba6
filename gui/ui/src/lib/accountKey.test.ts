import { describe, expect, it } from 'vitest';
import { DEMO_ACCOUNT_KEY, isDemoKey, maskKey, newKeyError } from './accountKey';

const SAVED = ['abcdef01-2345-4678-9abc-def012345678'];

describe('new account keys', () => {
  it.each([
    ['', '请输入账户密钥'],
    ['ABCDEF01-2345-4678-9ABC-DEF012345678', '该账户密钥已存在'],
    ['abcdef01-2345-4678-9abc-def01234567', '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['abcdef01-2345-4678-9abc-def0123456789', '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['abcdef0123454678-9abc-def012345678', '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['gbcdef01-2345-4678-9abc-def012345678', '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['{1bcdef01-2345-4678-9abc-def012345678}', '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['1BCDEF01-2345-4678-9ABC-DEF012345678', null],
    [DEMO_ACCOUNT_KEY, null],
  ])('%j gives %j', (key, error) => expect(newKeyError(key, SAVED)).toBe(error));

  it('refuses the demonstration key once it is saved', () => {
    expect(newKeyError(DEMO_ACCOUNT_KEY, [DEMO_ACCOUNT_KEY.toUpperCase()])).toBe('该账户密钥已存在');
  });
});

describe('demonstration key', () => {
  it.each([
    ['00000000-0000-0000-0000-000000000000', true],
    // The key of earlier versions, still in saved settings.
    ['00000000-0000-4000-8000-0000000de300', true],
    ['00000000-0000-4000-8000-0000000DE300', true],
    ['00000000-0000-0000-0000-000000000001', false],
  ])('%s is the demonstration account: %s', (key, demo) => expect(isDemoKey(key)).toBe(demo));

  it('is the nil UUID', () => expect(DEMO_ACCOUNT_KEY).toBe('00000000-0000-0000-0000-000000000000'));
});

describe('masked keys', () => {
  it('keeps four characters at each end of a 36-character key in the 8-4-4-4-12 shape', () => {
    expect(maskKey('abcdef01-2345-4678-9abc-def012345678')).toBe('abcd****-****-****-****-********5678');
    expect(maskKey('abcdef01-2345-4678-9abc-def012345678')).toHaveLength(36);
  });

  it('shows keys of any other length unchanged', () => {
    expect(maskKey('short-key')).toBe('short-key');
    expect(maskKey('abcdef01-2345-4678-9abc-def01234567')).toBe('abcdef01-2345-4678-9abc-def01234567');
    expect(maskKey('')).toBe('');
  });
});
