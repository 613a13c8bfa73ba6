import { describe, expect, it } from 'vitest';
import {
  dateTimeText,
  fileDetectionText,
  pollIntervalMs,
  reviewTypeText,
  sizeText,
  softwareTree,
  statusText,
  statusTone,
  vtText,
} from './software';

describe('software texts', () => {
  it.each([
    [' pending ', '等待审核', 'warning'],
    ['processing', '正在审核中', 'warning'],
    ['pass', '已通过', 'success'],
    ['rejected', '已拒绝', 'danger'],
    ['user_cancel', '已取消', 'muted'],
    ['  ', '未知', 'muted'],
    ['frozen', 'frozen', 'muted'],
  ])('status %j', (status, text, tone) => {
    expect(statusText(status)).toBe(text);
    expect(statusTone(status)).toBe(tone);
  });

  it('review type and detection: known values, others unchanged, a dash when empty', () => {
    expect([reviewTypeText('create_new'), reviewTypeText('rereview'), reviewTypeText('user_dont_know')]).toEqual([
      '新增软件',
      '重新审核',
      '不确定',
    ]);
    expect([reviewTypeText('later'), reviewTypeText(''), reviewTypeText('toString')]).toEqual(['later', '—', 'toString']);
    expect(fileDetectionText('auto_inno')).toBe('自动识别（Inno Setup）');
    expect(fileDetectionText('user_select_not_installer')).toBe('指定为非安装包');
    expect([fileDetectionText('manual'), fileDetectionText('')]).toEqual(['manual', '—']);
  });

  it.each([
    [null, '—'],
    ['', '—'],
    ['2025-03-04T05:06:07.123Z', '2025-03-04 05:06'],
    ['2025-03-04 05:06', '2025-03-04 05:06'],
    ['2025-03-04', '2025-03-04'],
    ['2025/03/04 05:06', '2025/03/04 05:06'],
  ])('date-time %j', (value, text) => expect(dateTimeText(value)).toBe(text));

  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('size %d', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it('malware scan count', () => {
    expect([vtText(null), vtText(undefined), vtText(-1), vtText(0), vtText(3)]).toEqual(['未检测', '未检测', '未检测', '0 个', '3 个']);
  });
});

describe('polling interval', () => {
  it.each([
    [['processing', 'pending'], 10_000],
    [['pass', 'pending'], 60_000],
    [['pass', 'rejected', 'user_cancel'], null],
    [[], null],
  ])('%j', (statuses, ms) => expect(pollIntervalMs(statuses.map((status) => ({ status })))).toBe(ms));
});

describe('software tree', () => {
  const e = (id: number, parentId: number) => ({ id, parentId });

  it('nests one level, ordered by id at both levels', () => {
    const tree = softwareTree([e(9, 0), e(4, 9), e(2, 9), e(3, 0), e(7, 3)]);
    expect(tree.map((n) => [n.entry.id, n.children.map((c) => c.id)])).toEqual([
      [3, [7]],
      [9, [2, 4]],
    ]);
  });

  it('puts a grandchild, an orphan and a self-parent at the top level', () => {
    const tree = softwareTree([e(1, 0), e(2, 1), e(3, 2), e(5, 77), e(6, 6)]);
    expect(tree.map((n) => [n.entry.id, n.children.map((c) => c.id)])).toEqual([
      [1, [2]],
      [3, []],
      [5, []],
      [6, []],
    ]);
  });
});
