import { describe, expect, it } from 'vitest';
import type { Cert } from '../bridge/types';
import {
  autoChoiceOffered,
  certLabel,
  chooseCert,
  drawVisible,
  linkedNotice,
  noticeLevel,
  noticeListed,
  noticePieces,
  withDrawnNotices,
} from './certs';

const cert = (id: number, allowFormats: string[]): Cert => ({ id, allowFormats });
const exeOnly = [cert(3, ['exe', 'dll']), cert(4, ['exe'])];
const mixed = [cert(3, [' PKG ']), cert(4, ['exe'])];

describe('certificate choice', () => {
  it.each([
    ['exe and dll only', exeOnly, false],
    ['pkg beside exe', mixed, true],
    ['dmg and pkg only', [cert(1, ['dmg', 'pkg'])], false],
    ['pkg and an empty entry', [cert(1, ['pkg', '  ', ''])], false],
    ['one certificate allowing both', [cert(1, ['Dmg', 'msi'])], true],
    ['no formats', [cert(1, [])], false],
  ])('automatic choice with %s: %s', (_c, certs, offered) => expect(autoChoiceOffered(certs)).toBe(offered));

  it.each([
    ['no default, exe only: the first', exeOnly, null, 3],
    ['no default, mixed: automatic', mixed, null, 0],
    ['stored 0, mixed: stays automatic', mixed, 0, 0],
    ['stored 0, exe only: the first', exeOnly, 0, 3],
    ['stored listed id', exeOnly, 4, 4],
    ['stale id, mixed: automatic', mixed, 99, 0],
    ['stale id, exe only: the first', exeOnly, 99, 3],
    ['empty list', [], 4, null],
  ])('%s', (_c, certs, stored, chosen) => expect(chooseCert(certs, stored)).toBe(chosen));

  it('labels by trimmed name or id', () => {
    expect(certLabel({ id: 7, fullName: '  Acme Ltd ' })).toBe('Acme Ltd');
    expect(certLabel({ id: 7, fullName: '  ' })).toBe('证书 #7');
    expect(certLabel({ id: 7 })).toBe('证书 #7');
  });
});

describe('notices', () => {
  it.each([
    [' Warning ', 'warning'],
    ['DANGER', 'danger'],
    ['info', 'info'],
    ['error', 'info'],
    [undefined, 'info'],
  ])('level %j shows as %s', (level, shown) => expect(noticeLevel(level)).toBe(shown));

  it('draws visibility at 0, 50 and 100 against the random source', () => {
    const low = () => 0.2;
    const high = () => 0.8;
    expect([drawVisible(100, high), drawVisible(0, low), drawVisible(50, low), drawVisible(50, high)]).toEqual([true, false, true, false]);
    // Out of range and non-numbers are clamped or count as 100; the source is consulted only in between.
    const never = () => {
      throw new Error('no draw expected');
    };
    expect([drawVisible(250, never), drawVisible(-3, never), drawVisible(Number.NaN, never), drawVisible(undefined, never)]).toEqual([
      true,
      false,
      true,
      true,
    ]);
  });

  it('lists a notice unless its probability is 0 or less, and links the first visible titled one', () => {
    expect([{ probability: 0 }, { probability: -1 }, { probability: 50 }, {}].map((n) => noticeListed(n as never))).toEqual([
      false,
      false,
      true,
      true,
    ]);
    let draws = 0;
    const [c] = withDrawnNotices(
      [
        {
          id: 1,
          notice: [
            { title: 'zero', level: 'info', probability: 0 },
            { title: '  ', level: 'info', probability: 100 },
            { title: 'half', level: 'warning', probability: 50 },
            { title: 'always', level: 'info', probability: 100 },
          ],
        },
      ],
      () => (draws++ === 0 ? 0.9 : 0.1),
    );
    expect(c.notice!.map((n) => n.visible)).toEqual([false, true, false, true]);
    expect(linkedNotice(c)?.title).toBe('always');
    expect(linkedNotice(undefined)).toBeNull();
  });

  it('turns bracketed and bare links into buttons in order', () => {
    expect(
      noticePieces('请查看[续费说明](https://a.example/renew?x=1)，或访问 https://b.example/p。谢谢'),
    ).toEqual([
      { text: '请查看' },
      { link: 'https://a.example/renew?x=1', label: '续费说明' },
      { text: '，或访问 ' },
      { link: 'https://b.example/p', label: 'https://b.example/p' },
      { text: '。谢谢' },
    ]);
    expect(noticePieces('见 http://c.example/a"b 与 ftp://d')).toEqual([
      { text: '见 ' },
      { link: 'http://c.example/a', label: 'http://c.example/a' },
      { text: '"b 与 ftp://d' },
    ]);
    expect(noticePieces('无链接\n第二行')).toEqual([{ text: '无链接\n第二行' }]);
  });
});
