import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UserSoft, UserSoftReview } from '../bridge/types';
import { review, soft } from '../../test-support/records.js';
import { FakeHost, KEY_A, renderPage, user } from '../test/renderPage';

function softwareHost(reviews: UserSoftReview[], software: UserSoft[]) {
  const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
  host.on('get_user_info', () => user(KEY_A, 1, '张三'));
  host.on('get_my_certs', []);
  host.on('get_my_reviews', () => reviews);
  host.on('get_my_software', () => software);
  return host;
}

/** The page booted with real timers, then the software tab opened under a fake interval timer. */
async function openSoftware(host: FakeHost) {
  const view = renderPage(host);
  await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
  // Only the poll timer is fake: Testing Library settles each action on a real zero timeout.
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  const u = userEvent.setup({ delay: null });
  await u.click(screen.getByRole('button', { name: '我的软件列表' }));
  await flush();
  return { ...view, u };
}

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const loads = (host: FakeHost) => host.callsOf('get_my_reviews').length;

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

afterEach(() => {
  vi.useRealTimers();
  setVisibility('visible');
});

describe('software page', () => {
  it('polls every 10 s while one is processing, every 60 s while one is pending, then stops', async () => {
    const reviews = [review(1, 'processing'), review(2, 'pending')];
    const host = softwareHost(reviews, []);
    await openSoftware(host);
    const base = loads(host);
    expect(screen.getByText(/每 10 秒自动刷新/)).toBeInTheDocument();

    await flush(9_999);
    expect(loads(host)).toBe(base);
    await flush(1);
    expect(loads(host)).toBe(base + 1);

    reviews[0] = review(1, 'pass');
    await flush(10_000);
    expect(loads(host)).toBe(base + 2);
    expect(screen.getByText(/每 60 秒自动刷新/)).toBeInTheDocument();
    await flush(59_999);
    expect(loads(host)).toBe(base + 2);
    await flush(1);
    expect(loads(host)).toBe(base + 3);

    reviews[1] = review(2, 'user_cancel');
    await flush(60_000);
    expect(loads(host)).toBe(base + 4);
    expect(screen.queryByText(/自动刷新/)).not.toBeInTheDocument();
    await flush(600_000);
    expect(loads(host)).toBe(base + 4);
  });

  it('skips ticks while the document is hidden and keeps the lists when a poll fails', async () => {
    const host = softwareHost([review(1, 'processing')], [soft(5)]);
    await openSoftware(host);
    const base = loads(host);
    setVisibility('hidden');
    await flush(30_000);
    expect(loads(host)).toBe(base);

    setVisibility('visible');
    host.fail('get_my_reviews', 'HTTP 502').fail('get_my_software', 'HTTP 502');
    await flush(10_000);
    expect(loads(host)).toBe(base + 1);
    expect(screen.getByText('r1.exe')).toBeInTheDocument();
    expect(screen.getByText('s5.exe')).toBeInTheDocument();
  });

  it('does not poll while a note is saved, and the saved reply replaces the entry', async () => {
    const host = softwareHost([review(1, 'processing')], [soft(5, { userNote: 'old' })]);
    const saves = host.hold('update_my_soft_note');
    const { u } = await openSoftware(host);
    const base = loads(host);

    await u.click(screen.getByRole('button', { name: 'old' }));
    const field = screen.getByRole('textbox', { name: 's5.exe 的备注' });
    await u.clear(field);
    await u.type(field, '  渠道 A  {Enter}');
    expect(host.callsOf('update_my_soft_note').map((c) => c.args)).toEqual([{ id: 5, note: '渠道 A' }]);
    await flush(25_000);
    expect(loads(host)).toBe(base);

    await act(async () => saves[0].resolve(soft(5, { userNote: '渠道 A' })));
    await flush();
    expect(screen.getByRole('button', { name: '渠道 A' })).toBeInTheDocument();
    await flush(10_000);
    expect(loads(host)).toBe(base + 1);
  });

  it('a blank note is sent empty; a failed save keeps the editor with its text and the reason', async () => {
    const host = softwareHost([], [soft(5, { userNote: 'x' })]);
    host.fail('update_my_soft_note', '保存失败：HTTP 500');
    const { u } = await openSoftware(host);
    await u.click(screen.getByRole('button', { name: 'x' }));
    const field = screen.getByRole('textbox', { name: 's5.exe 的备注' });
    await u.clear(field);
    await u.type(field, '   ');
    await u.click(screen.getByRole('button', { name: '保存' }));
    await flush();
    expect(host.callsOf('update_my_soft_note')[0].args).toEqual({ id: 5, note: '' });
    expect(screen.getByRole('alert')).toHaveTextContent('保存失败：HTTP 500');
    expect(field).toHaveValue('   ');

    host.on('update_my_soft_note', ({ id }: { id: number }) => soft(id, { userNote: '' }));
    await u.click(screen.getByRole('button', { name: '保存' }));
    await flush();
    expect(screen.getByRole('button', { name: '添加备注' })).toBeInTheDocument();
  });

  it('shows approved entries as a tree and hides the review card without reviews', async () => {
    const host = softwareHost([], [soft(3), soft(1, { parentId: 3 }), soft(2, { status: 'pending' }), soft(4, { parentId: 1 })]);
    await openSoftware(host);
    expect(screen.queryByText('最近提交的审核')).not.toBeInTheDocument();
    const rows = screen.getAllByTestId('soft-row');
    expect(rows.map((r) => [r.querySelector('.soft-name')?.textContent, r.classList.contains('child')])).toEqual([
      ['s3.exe', false],
      ['s1.exe', true],
      ['s4.exe', false],
    ]);
  });

  it('a rejected list load leaves that list empty', async () => {
    const host = softwareHost([review(1, 'pending')], [soft(1)]);
    host.fail('get_my_software', '账户未就绪');
    await openSoftware(host);
    expect(screen.getByText('r1.exe')).toBeInTheDocument();
    expect(screen.getByText('暂无软件')).toBeInTheDocument();
  });

  it('a failed cancel stays in the dialog, which cannot be dismissed while the call runs', async () => {
    const host = softwareHost([review(7, 'pending', { fileName: 'tool.exe' })], []);
    const calls = host.hold('cancel_my_review');
    const { u } = await openSoftware(host);
    await u.click(screen.getByRole('button', { name: '取消审核' }));
    const dialog = screen.getByRole('dialog', { name: '取消审核' });
    expect(within(dialog).getByText('确定取消 tool.exe 的审核吗？')).toBeInTheDocument();
    await u.click(within(dialog).getByRole('button', { name: '确认取消' }));
    expect(host.callsOf('cancel_my_review')[0].args).toEqual({ id: 7 });
    expect(within(dialog).queryByRole('button', { name: '关闭' })).not.toBeInTheDocument();
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: '取消审核' })).toBeInTheDocument();

    await act(async () => calls[0].reject('状态已变化'));
    await flush();
    expect(within(dialog).getByRole('alert')).toHaveTextContent('状态已变化');
    expect(within(screen.getByTestId('review-row')).getByText('等待审核')).toBeInTheDocument();
  });

  it('the detail dialog: Escape leaves the note editor, not the dialog', async () => {
    const host = softwareHost([], [soft(5, { vtResult: -1, signCount: 2, freeUpload: true })]);
    const { u } = await openSoftware(host);
    await u.click(screen.getByRole('button', { name: '详细' }));
    const dialog = screen.getByRole('dialog', { name: 's5.exe' });
    for (const text of ['已通过', '2025-01-02 03:04', '1.0 MB', '未检测', '2 次', '是', '未填写']) {
      expect(within(dialog).getByText(text)).toBeInTheDocument();
    }
    await u.click(within(dialog).getByRole('button', { name: '编辑' }));
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog', { name: 's5.exe' })).toBeInTheDocument();
    expect(within(dialog).queryByRole('textbox')).not.toBeInTheDocument();
    await u.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });
});

describe('review details', () => {
  it('lists the fields with dashes for empty ones, the inner files, and the reason only on a rejection', async () => {
    const host = softwareHost(
      [
        review(3, 'rejected', { rejectReason: '含可疑行为', innerFiles: ['bin/a.exe', 'b.dll'], reviewType: 'rereview', targetId: 9 }),
        review(4, 'rejected', { fileDetection: '' }),
      ],
      [],
    );
    const { u } = await openSoftware(host);
    const [withReason, without] = screen.getAllByTestId('review-row');
    expect(within(withReason).getAllByText('已拒绝')).toHaveLength(3);
    await u.hover(within(without).getByText('已拒绝'));
    expect(screen.queryByRole('tooltip')).not.toBeInTheDocument();
    await u.hover(within(withReason).getAllByText('已拒绝')[0]);
    expect(screen.getByRole('tooltip')).toHaveTextContent('含可疑行为');

    await u.click(within(withReason).getByRole('button', { name: '详细' }));
    const dialog = screen.getByRole('dialog', { name: 'r3.exe' });
    const value = (label: string) => within(dialog).getByText(label).nextElementSibling?.textContent;
    expect([value('提交时间'), value('审核类型'), value('目标 ID'), value('父条目 ID'), value('描述'), value('拒绝原因')]).toEqual([
      '2025-06-01 10:20',
      '重新审核',
      '9',
      '—',
      '—',
      '含可疑行为',
    ]);
    expect(within(dialog).getByText('（2 项）')).toBeInTheDocument();
    expect(within(dialog).getByText('bin/a.exe')).toBeInTheDocument();
    await u.click(within(dialog).getByText('关闭'));
    await u.click(within(without).getByRole('button', { name: '详细' }));
    const plain = screen.getByRole('dialog', { name: 'r4.exe' });
    expect(within(plain).queryByText('拒绝原因')).not.toBeInTheDocument();
    expect(within(plain).getByText('识别方式').nextElementSibling).toHaveTextContent('—');
    expect(within(plain).getByText('无')).toBeInTheDocument();
  });
});
