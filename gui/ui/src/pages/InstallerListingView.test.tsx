import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { InstallerListing } from '../bridge/types';
import { file, listing } from '../../test-support/records.js';
import { InstallerListingView } from './InstallerListingView';

function View({ l, into }: { l: InstallerListing; into: { current: Set<string> } }) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  into.current = selected;
  return <InstallerListingView listing={l} selected={selected} onSelectedChange={setSelected} />;
}

function show(l: InstallerListing) {
  const into = { current: new Set<string>() };
  render(<View l={l} into={into} />);
  return { into, u: userEvent.setup() };
}

const builtNames = () => screen.getAllByTestId('listing-row').map((r) => r.querySelector('.strong')?.textContent);

describe('installer listing view', () => {
  it('selects every visible extractable row, clears, and filters by search and the show-all switch', async () => {
    const { into, u } = show(
      listing(
        [
          file('a.exe'),
          file('locked.dll', { extractable: false, note: '数据在外部文件中' }),
          file('sub/b.DLL', { sizeKind: 'stored', size: 1536 }),
          file('notes.txt'),
          file('pack.7z'),
        ],
        { warnings: ['已忽略 2 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。', '安装包数据不完整'] },
      ),
    );
    expect(screen.getByTestId('listing-summary')).toHaveTextContent('NSIS 3 · lzma · 固实压缩 · 5 条记录 · 去重后 4 个文件 · 已忽略 2 个安装器临时文件');
    expect(screen.getByText('安装包数据不完整')).toBeInTheDocument();
    expect(screen.getByText('当前显示 3 个 / 共 4 个文件')).toBeInTheDocument();
    expect(screen.getByText('≈ 1.5 KB')).toBeInTheDocument();
    expect(screen.queryByRole('checkbox', { name: '选择 locked.dll' })).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: '清空' })).toBeDisabled();

    await u.click(screen.getByRole('button', { name: '全选当前结果' }));
    expect([...into.current].sort()).toEqual(['a.exe', 'sub/b.dll']);
    await u.click(screen.getByRole('button', { name: '清空' }));
    expect(into.current.size).toBe(0);

    await u.type(screen.getByRole('searchbox', { name: '搜索文件路径' }), 'SUB\\');
    expect(builtNames()).toEqual(['b.DLL']);
    await u.clear(screen.getByRole('searchbox'));
    await u.type(screen.getByRole('searchbox'), 'notes');
    expect(screen.getByText('没有匹配的文件')).toBeInTheDocument();
    expect(screen.getByText('试试勾选「显示全部文件」')).toBeInTheDocument();
    await u.click(screen.getByRole('switch', { name: '显示全部文件' }));
    expect(builtNames()).toEqual(['notes.txt']);
    expect(screen.queryByText('试试勾选「显示全部文件」')).not.toBeInTheDocument();
  });

  it('says the installer itself can be submitted when it lists nothing', () => {
    show(listing([]));
    expect(screen.getByText('未发现可勾选的文件，可直接提交（只签名安装包本身）')).toBeInTheDocument();
    expect(screen.queryByText('试试勾选「显示全部文件」')).not.toBeInTheDocument();
  });

  it('builds only the rows near the scroll position and returns to the top when the rows change', async () => {
    const names = Array.from({ length: 200 }, (_, i) => `f${String(i).padStart(3, '0')}.exe`);
    const { u } = show(listing(names.map((n) => file(n))));
    const box = screen.getByTestId('listing-box');
    expect(builtNames()).toEqual(names.slice(0, 23));
    expect(box.firstElementChild).toHaveStyle({ height: `${200 * 34}px` });

    box.scrollTop = 34 * 50;
    fireEvent.scroll(box);
    expect(builtNames()).toEqual(names.slice(44, 67));
    expect(screen.getByRole('checkbox', { name: '选择 f044.exe' }).closest('label')).toHaveStyle({ top: `${44 * 34}px` });

    await u.type(screen.getByRole('searchbox'), 'f1');
    expect(box.scrollTop).toBe(0);
    expect(builtNames()).toEqual(names.slice(100, 123));
  });
});
