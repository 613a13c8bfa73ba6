import { describe, expect, it } from 'vitest';
import {
  daysLeft,
  daysLeftText,
  daysSince,
  downloadSizeText,
  expiryLevel,
  folderSizeText,
  formatDate,
  renewalDue,
  secondsText,
  userNumber,
} from './format';

// Noon, local time: the rules count in local days.
const NOW = new Date(2026, 5, 15, 12, 0, 0).getTime();
const day = (offset: number) => {
  const d = new Date(2026, 5, 15 + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

describe('user number and dates', () => {
  it.each([
    [0, '880000'],
    [7, '880007'],
    [12345, '8812345'],
  ])('id %i shows as %s', (id, text) => expect(userNumber(id)).toBe(text));

  it.each([
    ['', '—'],
    [null, '—'],
    ['2025-03-04T10:11:12Z', '2025-03-04'],
    ['2025-03-04', '2025-03-04'],
    ['2025/03/04', '2025/03/04'],
    ['25-03-04', '25-03-04'],
  ])('date %j shows as %s', (value, text) => expect(formatDate(value)).toBe(text));
});

describe('days left and expiry level', () => {
  it.each([
    ['end today', day(0), 1, 'danger', '1 天'],
    ['end yesterday', day(-1), 0, 'danger', '0 天'],
    ['end two days ago', day(-2), -1, 'expired', '已过期'],
    ['30 days on', day(30), 31, 'warning', '31 天'],
    ['59 days on', day(59), 60, 'warning', '60 天'],
    ['60 days on', day(60), 61, 'normal', '61 天'],
  ])('%s', (_case, end, left, level, text) => {
    const d = daysLeft(end, NOW);
    expect(d).toBe(left);
    expect(Object.is(d, -0)).toBe(false);
    expect(expiryLevel(d)).toBe(level);
    expect(daysLeftText(d)).toBe(text);
    expect(renewalDue(d)).toBe(left <= 60);
  });

  it('has no value for empty or unreadable dates', () => {
    for (const v of ['', null, undefined, 'soon']) {
      expect(daysLeft(v, NOW)).toBeNull();
      expect(daysSince(v, NOW)).toBeNull();
    }
    expect(expiryLevel(null)).toBe('normal');
    expect(daysLeftText(null)).toBe('—');
    expect(renewalDue(null)).toBe(false);
  });

  it('reads a text without a day prefix as a whole date', () => {
    const end = new Date(NOW + 36 * 3_600_000).toString();
    expect(daysLeft(end, NOW)).toBe(2);
  });

  it('counts whole days since a start day, never below zero', () => {
    expect(daysSince(`${day(-10)}T23:00:00`, NOW)).toBe(10);
    expect(daysSince(day(0), NOW)).toBe(0);
    expect(daysSince(day(3), NOW)).toBe(0);
  });
});

describe('size texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_572_864, '1.5 MB'],
    [3 * 1_073_741_824, '3072.0 MB'],
  ])('update dialog: %i bytes show as %s', (bytes, text) => expect(downloadSizeText(bytes)).toBe(text));

  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [5 * 1_048_576, '5.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [2048 * 1_073_741_824, '2048 GB'],
  ])('settings page: %i bytes show as %s', (bytes, text) => expect(folderSizeText(bytes)).toBe(text));

  it('shows seconds with two decimals', () => {
    expect(secondsText(1234)).toBe('1.23');
    expect(secondsText(0)).toBe('0.00');
  });
});
