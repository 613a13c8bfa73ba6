import { describe, expect, it, vi } from 'vitest';
import { normaliseLogLevel, normaliseNetwork, normaliseSignPrefs, normaliseTimestamp, parseAccounts } from './settings';

describe('stored settings', () => {
  it('splits the account list, trims keys and drops empty pieces', () => {
    expect(parseAccounts(' a-1 ,,b-2 , ,')).toEqual(['a-1', 'b-2']);
    expect(parseAccounts('')).toEqual([]);
    expect(parseAccounts(null)).toEqual([]);
  });

  it.each([
    ['direct', 'direct'],
    ['cdn', 'cdn'],
    ['local', 'local'],
    ['CDN', 'direct'],
    [' cdn', 'direct'],
    [null, 'direct'],
    [3, 'direct'],
  ])('network %j reads as %s', (stored, mode) => expect(normaliseNetwork(stored)).toBe(mode));

  it.each([
    ['error', 'error'],
    ['warn', 'warn'],
    ['debug', 'debug'],
    ['trace', 'info'],
    ['warning', 'info'],
    ['INFO', 'info'],
    [null, 'info'],
  ])('log level %j reads as %s', (stored, level) => expect(normaliseLogLevel(stored)).toBe(level));

  it.each([
    [undefined, { mode: 'auto' }],
    [null, { mode: 'auto' }],
    [{ mode: 'none', address: 'x' }, { mode: 'none' }],
    [{ mode: 'server' }, { mode: 'server', address: '' }],
    [{ mode: 'server', address: 7 }, { mode: 'server', address: '' }],
    [{ mode: 'server', address: 'http://ts.example' }, { mode: 'server', address: 'http://ts.example' }],
    [{ mode: 'cloud', server: '' }, { mode: 'cloud', server: 'auto' }],
    [{ mode: 'cloud', server: 'Alpha' }, { mode: 'cloud', server: 'Alpha' }],
    [{ mode: 'Cloud' }, { mode: 'auto' }],
  ])('time-stamp %j reads as %j', (stored, mode) => expect(normaliseTimestamp(stored)).toEqual(mode));

  it('merges stored preferences over the defaults and keeps unknown fields', () => {
    expect(normaliseSignPrefs({ sha1: true, timestamp: { mode: 'cloud', server: '' }, extra: 'kept' })).toEqual({
      sha1: true,
      sha256: true,
      sha384: false,
      sha512: false,
      append: false,
      timestamp: { mode: 'cloud', server: 'auto' },
      extra: 'kept',
    });
    expect(normaliseSignPrefs(null)).toEqual(normaliseSignPrefs({}));
    expect(normaliseSignPrefs([true]).timestamp).toEqual({ mode: 'auto' });
  });

  it.each([
    ['the text "false"', { sha1: 'false', sha256: 'true' }, { sha1: false, sha256: true }],
    ['a number', { append: 0, sha384: 1 }, { append: false, sha384: false }],
    ['null', { sha512: null, sha256: null }, { sha512: false, sha256: true }],
    ['an object', { sha1: { on: true } }, { sha1: false }],
    ['a boolean', { sha1: true, sha256: false }, { sha1: true, sha256: false }],
  ])('a switch stored as %s reads as what a sign sends', (_name, stored, shown) => {
    expect(normaliseSignPrefs(stored)).toMatchObject(shown);
  });

  it('says once per page life that a stored switch is not a boolean', async () => {
    vi.resetModules();
    const fresh = await import('./settings');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      fresh.normaliseSignPrefs({ append: 'yes' });
      fresh.normaliseSignPrefs({ append: 'no' });
      fresh.normaliseSignPrefs({ append: true });
      expect(warn.mock.calls.filter((c) => String(c[0]).includes('append'))).toHaveLength(1);
    } finally {
      warn.mockRestore();
    }
  });
});
