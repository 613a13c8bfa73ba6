import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InputFile, UploadReviewResult } from '../bridge/types';
import { file, listing, soft } from '../../test-support/records.js';
import { FakeHost, installHost } from '../test/renderPage';
import { ReviewWizard } from './ReviewWizard';

function uploaded(fileName: string): UploadReviewResult {
  return { fileLink: `https://f.example/${fileName}`, fileName, fileSize: 3072, fileFormat: 'exe', scode: 's1', scodeV2: 's2', scodeV3: 's3' };
}

const SETUP = { name: 'setup.exe', path: '/w/setup.exe' };
const LISTING = listing([file('App.exe'), file('bin/tool.dll'), file('APP.exe'), file('readme.txt'), file('data.7z')]);

function wizardHost() {
  const host = new FakeHost();
  host.on('get_software_entries', [soft(1), soft(2, { parentId: 1 }), soft(3, { status: 'pending' })]);
  host.on('upload_review', ({ filePath }: { filePath: string }) => uploaded(filePath.split('/').pop()!));
  host.on('parse_installer', LISTING);
  host.on('submit_software_review', 101);
  return host;
}

function Harness({ file: initial = null, autoNext = false, onSubmitted }: { file?: InputFile | null; autoNext?: boolean; onSubmitted: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open wizard
      </button>
      <ReviewWizard open={open} onOpenChange={setOpen} initialFile={initial} autoNext={autoNext} guide={false} onSubmitted={onSubmitted} />
    </>
  );
}

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const wizardTitle = () => screen.getByRole('dialog').querySelector('.dialog-title')?.textContent;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  // Testing Library advances fake timers only when it sees this global.
  (globalThis as { jest?: unknown }).jest = { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) };
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { jest?: unknown }).jest;
});

async function open(host: FakeHost, props: { file?: InputFile | null; autoNext?: boolean } = {}) {
  installHost(host);
  const onSubmitted = vi.fn();
  render(<Harness {...props} onSubmitted={onSubmitted} />);
  await flush();
  return { u: userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) }), onSubmitted };
}

describe('review wizard', () => {
  it('keeps detect up for 300 ms, parses once across going back, and submits the first spelling of a ×2 row', async () => {
    const host = wizardHost();
    const { u, onSubmitted } = await open(host, { file: SETUP });
    await u.type(screen.getByPlaceholderText('请简单描述软件功能...'), '打包工具');
    await u.click(screen.getByRole('button', { name: '确认' }));
    expect(wizardTitle()).toBe('这个软件是？');

    await u.click(screen.getByRole('button', { name: /全新软件/ }));
    expect(host.callsOf('parse_installer').map((c) => c.args)).toEqual([{ path: '/w/setup.exe' }]);
    await flush(299);
    expect(wizardTitle()).toBe('正在解析安装包');
    await flush(1);
    expect(wizardTitle()).toBe('选择需要签名的内部文件');

    const row = screen.getByRole('checkbox', { name: '选择 App.exe' });
    expect(row.closest('[data-testid="listing-row"]')).toHaveTextContent('×2');
    await u.click(row);
    expect(screen.getByText('已选 1 个内部文件')).toBeInTheDocument();

    await u.click(screen.getByRole('button', { name: '返回' }));
    expect(wizardTitle()).toBe('这个软件是？');
    await u.click(screen.getByRole('button', { name: /全新软件/ }));
    expect(wizardTitle()).toBe('选择需要签名的内部文件');
    expect(screen.getByRole('checkbox', { name: '选择 App.exe' })).toBeChecked();
    expect(host.callsOf('parse_installer')).toHaveLength(1);

    await u.click(screen.getByRole('button', { name: '提交审核' }));
    await flush();
    expect(host.callsOf('submit_software_review').map((c) => c.args)).toEqual([
      {
        ...uploaded('setup.exe'),
        targetId: 0,
        parentId: 0,
        description: '打包工具',
        website: '',
        reviewType: 'create_new',
        fileDetection: 'auto_nsis',
        innerFiles: ['App.exe'],
      },
    ]);
    expect(onSubmitted).toHaveBeenCalledTimes(1);
    expect(wizardTitle()).toBe('提交成功');
  });

  it('a parse failure leads to the unrecognised step with its text; "no" asks for a parent among top-level entries', async () => {
    const host = wizardHost();
    host.fail('parse_installer', 'Inno 解析失败：bad magic');
    const { u } = await open(host, { file: SETUP, autoNext: true });
    await flush();
    expect(wizardTitle()).toBe('这个软件是？');
    await u.click(screen.getByRole('button', { name: /全新软件/ }));
    await flush(300);
    expect(wizardTitle()).toBe('未能识别安装包');
    expect(screen.getByText('Inno 解析失败：bad magic')).toBeInTheDocument();

    await u.click(screen.getByRole('button', { name: /这不是安装包/ }));
    expect(wizardTitle()).toBe('选择父条目');
    expect(screen.getAllByRole('radio').map((r) => r.textContent)).toEqual([expect.stringContaining('s1.exe')]);
    await u.click(screen.getByRole('button', { name: '找不到安装包？请技术支持人工处理' }));
    expect(screen.getByText('已选择：请技术员处理')).toBeInTheDocument();

    await u.click(screen.getByRole('button', { name: '返回' }));
    expect(wizardTitle()).toBe('未能识别安装包');
    await u.click(screen.getByRole('button', { name: '返回' }));
    await u.click(screen.getByRole('button', { name: '返回' }));
    expect(wizardTitle()).toBe('添加新软件');
    expect(host.callsOf('parse_installer')).toHaveLength(1);
  });

  it('a re-review offers every approved entry as a tree; going back clears the choice; the don\'t-know flag sends the prefix', async () => {
    const host = wizardHost();
    const { u } = await open(host, { file: SETUP });
    await u.type(screen.getByPlaceholderText('请简单描述软件功能...'), '新版本');
    await u.click(screen.getByRole('button', { name: '确认' }));
    await u.click(screen.getByRole('button', { name: /需重新审核的软件/ }));
    expect(wizardTitle()).toBe('请选择条目');
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => [r.textContent?.slice(0, 6), r.classList.contains('child')])).toEqual([
      ['s1.exe', false],
      ['s2.exe', true],
    ]);
    await u.click(radios[1]);
    expect(screen.getByText('已选择条目')).toBeInTheDocument();

    await u.click(screen.getByRole('button', { name: '返回' }));
    expect(wizardTitle()).toBe('这个软件是？');
    await u.click(screen.getByRole('button', { name: /需重新审核的软件/ }));
    expect(screen.getByText('尚未选择')).toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: '不确定哪个条目？请技术支持人工处理' }));
    expect(screen.getByText('无需选择，系统自动判断')).toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: '提交审核' }));
    await flush();
    expect(host.callsOf('submit_software_review')[0].args).toMatchObject({
      reviewType: 'rereview',
      fileDetection: 'user_dont_know',
      targetId: 0,
      parentId: 0,
      description: '需要重新审核，但我不清楚目标条目\n新版本',
      innerFiles: [],
    });
    expect(host.callsOf('parse_installer')).toHaveLength(0);
  });

  it('ignores the reply of an upload that a later drop replaced', async () => {
    const host = wizardHost();
    const replies = host.hold('upload_review');
    await open(host);
    act(() => host.drop(['/w/old.exe']));
    act(() => host.drop(['/w/new.exe', '/w/other.exe']));
    expect(host.callsOf('upload_review').map((c) => c.args.filePath)).toEqual(['/w/old.exe', '/w/new.exe']);
    await act(async () => replies[1].resolve(uploaded('new.exe')));
    await act(async () => replies[0].resolve(uploaded('old.exe')));
    const card = screen.getByTestId('upload-card');
    expect(card).toHaveTextContent('new.exe');
    expect(card).toHaveTextContent('3.0 KB');
    expect(card).not.toHaveTextContent('old.exe');
    expect(screen.getByRole('button', { name: '确认' })).toBeEnabled();
  });

  it('cannot be closed while submitting; a rejected submission shows its text and may be sent again', async () => {
    const host = wizardHost();
    const sends = host.hold('submit_software_review');
    const { u } = await open(host, { file: SETUP });
    await u.click(screen.getByRole('button', { name: '确认' }));
    await u.click(screen.getByRole('button', { name: /我不清楚/ }));
    expect(screen.getByRole('status')).toHaveTextContent('正在提交审核…');
    expect(screen.queryByRole('button', { name: '关闭' })).not.toBeInTheDocument();
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(host.callsOf('submit_software_review')[0].args).toMatchObject({ reviewType: 'user_dont_know', fileDetection: 'user_dont_know' });

    await act(async () => sends[0].reject('create-soft-review failed'));
    expect(within(screen.getByRole('dialog')).getByRole('alert')).toHaveTextContent('create-soft-review failed');
    await u.click(screen.getByRole('button', { name: /我不清楚/ }));
    expect(host.callsOf('submit_software_review')).toHaveLength(2);
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });
});
