import { describe, expect, it } from 'vitest';
import type { InstallerListing } from '../bridge/types';
import { file, listing } from '../../test-support/records.js';
import { selectedPaths, summaryText, virtualWindow, visibleRows } from './listing';

const paths = (l: InstallerListing, search = '', all = false) => visibleRows(l, search, all).map((r) => [r.file.path, r.count]);

describe('listing rows', () => {
  it('hides .7z archives even with every file shown, and other kinds unless asked', () => {
    const l = listing([file('app.exe'), file('data/pack.7Z', { kind: 'other' }), file('readme.txt'), file('x/lib.dll')]);
    expect(paths(l)).toEqual([
      ['app.exe', 1],
      ['x/lib.dll', 1],
    ]);
    expect(paths(l, '', true)).toEqual([
      ['app.exe', 1],
      ['readme.txt', 1],
      ['x/lib.dll', 1],
    ]);
  });

  it('collapses paths differing in case into the first, counted', () => {
    const l = listing([file('Bin/App.exe', { id: 'a' }), file('bin/app.EXE', { id: 'b' }), file('bin/app.exe', { id: 'c' })]);
    const rows = visibleRows(l, '', false);
    expect(rows.map((r) => [r.file.id, r.count])).toEqual([['a', 3]]);
    expect(selectedPaths(l, new Set(['bin/app.exe']))).toEqual(['Bin/App.exe']);
  });

  it('searches lower-cased with either separator', () => {
    const l = listing([file('Program/Sub/Tool.exe'), file('Program/Other.exe')]);
    expect(paths(l, '  program\\sub\\t ')).toEqual([['Program/Sub/Tool.exe', 1]]);
    expect(paths(l, 'PROGRAM/SUB')).toEqual([['Program/Sub/Tool.exe', 1]]);
    expect(paths(l, '   ')).toHaveLength(2);
  });

  it('sorts by folder depth of text, then folder, then name', () => {
    const l = listing([
      file('b/z.exe'),
      file('a/y.exe'),
      file('long/a.exe'),
      file('top.exe'),
      file('B/a.exe'),
      file('Zed.exe'),
      file('a//b.dll'),
    ]);
    expect(paths(l).map(([p]) => p)).toEqual(['top.exe', 'Zed.exe', 'a//b.dll', 'a/y.exe', 'B/a.exe', 'b/z.exe', 'long/a.exe']);
  });

  it('selected paths follow listing order whatever the selection order', () => {
    const l = listing([file('c.exe'), file('a.exe'), file('b.dll')]);
    expect(selectedPaths(l, new Set(['b.dll', 'c.exe', 'missing.exe']))).toEqual(['c.exe', 'b.dll']);
  });
});

describe('summary line', () => {
  it('joins version, compression, solid, counts and ignored notices', () => {
    const l = listing([file('a.exe'), file('A.EXE'), file('x.7z'), file('r.txt')], {
      warnings: ['已忽略 3 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。', '部分文件无法读取', '已忽略 1 个卸载程序'],
    });
    expect(summaryText(l)).toBe('NSIS 3 · lzma · 固实压缩 · 4 条记录 · 去重后 2 个文件 · 已忽略 3 个安装器临时文件；已忽略 1 个卸载程序');
  });

  it('puts the format before a version that does not name it', () => {
    const l = listing([], { kind: 'inno', format: 'Inno Setup', version: '6.3.0 (u)', compression: 'LZMA2', solid: false });
    expect(summaryText(l)).toBe('Inno Setup 6.3.0 (u) · LZMA2 · 0 条记录 · 去重后 0 个文件');
    expect(summaryText(listing([], { version: 'nsis 2' }))).toMatch(/^nsis 2 · /);
  });
});

describe('virtual window', () => {
  it.each([
    // scrollTop, rows, first, count
    [0, 5, 0, 5],
    [0, 100, 0, 23],
    [34 * 10, 100, 4, 23],
    [34 * 10 + 33, 100, 4, 23],
    [-50, 100, 0, 23],
    [1e9, 100, 83, 17],
    [34 * 3, 12, 0, 12],
  ])('offset %d of %d rows', (scrollTop, rows, first, count) => {
    expect(virtualWindow(scrollTop, rows, 360)).toEqual({ first, count, total: rows * 34 });
  });
});
