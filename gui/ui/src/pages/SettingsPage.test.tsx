import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { FakeHost, deferred, renderPage } from '../test/renderPage';

async function openSettings(host: FakeHost) {
  const view = renderPage(host);
  const u = userEvent.setup(vi.isFakeTimers() ? { advanceTimers: (ms) => vi.advanceTimersByTime(ms) } : {});
  await waitFor(() => expect(view.state.current?.initLoading).toBe(false));
  await u.click(screen.getByRole('button', { name: '设置' }));
  return { ...view, u };
}

const LEGACY = { path: '/var/lib/Penwright', size: 1536 };

describe('settings page', () => {
  it('turns verbose logging on and off through the log level and rolls back a refusal', async () => {
    const host = new FakeHost({ store: { log_level: 'warn' } });
    const { u, state } = await openSettings(host);
    const toggle = screen.getByRole('switch', { name: '启用详细日志' });
    expect(toggle).toHaveAttribute('aria-checked', 'false');

    await u.click(toggle);
    await waitFor(() => expect(toggle).toHaveAttribute('aria-checked', 'true'));
    expect(host.callsOf('set_log_level').at(-1)?.args).toEqual({ level: 'debug' });
    expect(host.store.get('log_level')).toBe('debug');

    host.fail('set_log_level', '未知的日志等级: info');
    await u.click(toggle);
    expect(await screen.findByText('未知的日志等级: info')).toBeInTheDocument();
    expect(toggle).toHaveAttribute('aria-checked', 'true');
    expect(state.current?.logLevel).toBe('debug');

    host.on('set_log_level', null);
    await u.click(toggle);
    await waitFor(() => expect(toggle).toHaveAttribute('aria-checked', 'false'));
    expect(screen.queryByText('未知的日志等级: info')).not.toBeInTheDocument();
    expect(host.store.get('log_level')).toBe('info');
  });

  it('opens the log folder, and says so when it cannot', async () => {
    const text = '打开日志目录失败：没有可用的文件管理器，日志位于 /home/u/.config/Tarvok';
    const host = new FakeHost().fail('open_log_dir', text);
    const { u } = await openSettings(host);
    await u.click(screen.getByRole('button', { name: '打开日志目录' }));
    expect(host.callsOf('open_log_dir')).toHaveLength(1);
    expect(await screen.findByText(text)).toBeInTheDocument();

    host.on('open_log_dir', null);
    await u.click(screen.getByRole('button', { name: '打开日志目录' }));
    await waitFor(() => expect(screen.queryByText(text)).not.toBeInTheDocument());
    expect(host.callsOf('open_log_dir')).toHaveLength(2);
  });

  it('shows no legacy card when there is no legacy folder, and the text of a failed lookup', async () => {
    const host = new FakeHost();
    await openSettings(host);
    await waitFor(() => expect(host.callsOf('get_legacy_config').length).toBeGreaterThan(0));
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(screen.queryByText('删除旧版软件配置文件')).not.toBeInTheDocument();
  });

  it('shows the text of a failed legacy lookup', async () => {
    await openSettings(new FakeHost().fail('get_legacy_config', '检查旧版配置失败：busy'));
    expect(await screen.findByText('检查旧版配置失败：busy')).toBeInTheDocument();
    expect(screen.queryByText('删除旧版软件配置文件')).not.toBeInTheDocument();
  });

  it('deletes the legacy folder after confirmation and shows the notice for two seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const host = new FakeHost().on('get_legacy_config', LEGACY);
      const pending = deferred();
      host.on('delete_legacy_config', () => pending.promise);
      const { u } = await openSettings(host);
      expect(await screen.findByText('删除旧版软件配置文件')).toBeInTheDocument();
      expect(screen.getByText('占用 1.5 KB')).toBeInTheDocument();

      await u.click(screen.getByRole('button', { name: '删除' }));
      const dialog = await screen.findByRole('dialog', { name: '确认删除旧版软件配置？' });
      expect(within(dialog).getByText('/var/lib/Penwright')).toBeInTheDocument();
      expect(within(dialog).getByText('当前占用 1.5 KB')).toBeInTheDocument();
      await u.click(within(dialog).getByRole('button', { name: '确认删除' }));
      expect(within(dialog).getByRole('button', { name: '取消' })).toBeDisabled();
      await u.keyboard('{Escape}');
      expect(screen.getByRole('dialog')).toBeInTheDocument();

      await act(async () => pending.resolve(null));
      await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
      expect(screen.queryByText('删除旧版软件配置文件')).not.toBeInTheDocument();
      expect(screen.getByText('删除成功')).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(1900));
      expect(screen.getByText('删除成功')).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(200));
      expect(screen.queryByText('删除成功')).not.toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the card and shows the text when deleting fails', async () => {
    const host = new FakeHost().on('get_legacy_config', LEGACY);
    host.fail('delete_legacy_config', '删除旧版配置失败：权限不足');
    const { u } = await openSettings(host);
    await u.click(await screen.findByRole('button', { name: '删除' }));
    await u.click(within(await screen.findByRole('dialog')).getByRole('button', { name: '确认删除' }));
    expect(await screen.findByText('删除旧版配置失败：权限不足')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(screen.getByText('删除旧版软件配置文件')).toBeInTheDocument();
  });
});
