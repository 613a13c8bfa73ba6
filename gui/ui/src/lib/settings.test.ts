import { describe, expect, it } from 'vitest';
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
    // Stored switches are kept as stored, even when they are not booleans.
    expect(normaliseSignPrefs({ sha256: 'yes' }).sha256).toBe('yes');
    expect(normaliseSignPrefs(null)).toEqual(normaliseSignPrefs({}));
    expect(normaliseSignPrefs([true]).timestamp).toEqual({ mode: 'auto' });
  });
});
