import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../bridge/types';
import { FakeHost, renderPage } from '../test/renderPage';

const INFO = {
  latest: 'v2.5.0',
  date: '2026-12-01',
  description: '  修复若干问题\n提升速度  ',
  website: 'https://tarvok.example/site',
  url: 'https://tarvok.example/setup.exe',
};

function status(over: Partial<UpdateStatus> = {}): UpdateStatus {
  return { info: INFO, blocked: false, current: 'v2.4.0', oneClick: true, downloadPage: 'https://tarvok.example/dl', ...over };
}

async function boot(host: FakeHost) {
  const view = renderPage(host);
  await waitFor(() => expect(host.callsOf('check_update')).toHaveLength(1));
  await act(() => new Promise((r) => setTimeout(r, 10)));
  return { ...view, u: userEvent.setup() };
}

describe('update check', () => {
  it.each([
    ['no newer version', status({ info: null }), {}],
    ['an ignored version', status(), { ignored_update_version: 'v2.5.0' }],
  ])('shows nothing for %s', async (_case, reply, store) => {
    const host = new FakeHost({ store }).on('check_update', reply);
    await boot(host);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('download_update')).toHaveLength(0);
  });

  it('shows a blocked version even when it was ignored, and it cannot be dismissed', async () => {
    const host = new FakeHost({ store: { ignored_update_version: 'v2.5.0' } });
    host.on('check_update', status({ blocked: true, oneClick: false, info: { ...INFO, url: '' } }));
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('发现新版本 v2.5.0')).toBeInTheDocument();
    expect(within(dialog).queryByRole('button', { name: '关闭' })).not.toBeInTheDocument();
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();

    await u.click(within(dialog).getByRole('button', { name: '忽略此版本' }));
    expect(within(dialog).getByText('您的版本太旧已无法正常使用，请更新版本')).toBeInTheDocument();
    expect(host.store.get('ignored_update_version')).toBe('v2.5.0');

    await u.click(within(dialog).getByRole('button', { name: '前往下载' }));
    expect(host.callsOf('open_url').at(-1)?.args).toEqual({ url: 'https://tarvok.example/dl' });
    await u.click(within(dialog).getByRole('button', { name: '退出程序' }));
    expect(host.callsOf('quit_app')).toHaveLength(1);
  });

  it('checks once, only after the remote configuration arrived, and not at all without it', async () => {
    const host = new FakeHost().fail('init_app', 'offline');
    renderPage(host);
    await screen.findByText('远端配置加载失败：offline');
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(host.callsOf('check_update')).toHaveLength(0);
  });

  it('ignoring after confirmation stores the version and saves at once', async () => {
    const host = new FakeHost().on('check_update', status());
    host.hold('download_update');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('发布时间：2026-12-01')).toBeInTheDocument();
    expect(within(dialog).getByText(/修复若干问题/).textContent).toBe('修复若干问题\n提升速度');
    await u.click(within(dialog).getByRole('button', { name: '忽略此版本' }));
    const confirm = await screen.findByRole('dialog', { name: '忽略此版本？' });
    await u.click(within(confirm).getByRole('button', { name: '确定忽略' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(host.store.get('ignored_update_version')).toBe('v2.5.0');
    expect(host.storeSaves).toBe(1);
  });

  it('without one-click offers only later and the download page', async () => {
    const host = new FakeHost().on('check_update', status({ oneClick: false, downloadPage: '' }));
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getAllByRole('button').map((b) => b.textContent)).toEqual(['下次吧', '前往下载', '']);
    await u.click(within(dialog).getByRole('button', { name: '前往下载' }));
    expect(host.callsOf('open_url').at(-1)?.args).toEqual({ url: INFO.website });
    expect(host.callsOf('download_update')).toHaveLength(0);
  });
});

describe('one-click update', () => {
  it('downloads as soon as the dialog opens; a click during the download shows progress and installs when it ends', async () => {
    const host = new FakeHost().on('check_update', status());
    const downloads = host.hold('download_update');
    host.hold('install_update');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(host.callsOf('download_update')).toEqual([
      { cmd: 'download_update', args: { url: INFO.url, version: 'v2.5.0' } },
    ]);
    expect(within(dialog).queryByRole('progressbar')).not.toBeInTheDocument();

    await u.click(within(dialog).getByRole('button', { name: '一键升级（1秒）' }));
    expect(within(dialog).getByRole('button', { name: '正在下载…' })).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: '下次吧' })).toBeDisabled();
    expect(within(dialog).getByText('正在下载更新…')).toBeInTheDocument();

    act(() => host.emit('update-download-progress', { downloaded: 1_572_864, total: 3_145_728 }));
    expect(within(dialog).getByText('正在下载更新… 1.5 MB / 3.0 MB')).toBeInTheDocument();
    expect(within(dialog).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '1572864');

    act(() => host.emit('update-download-progress', { downloaded: 1023, total: null }));
    expect(within(dialog).getByText('正在下载更新…')).toBeInTheDocument();
    expect(within(dialog).getByRole('progressbar')).not.toHaveAttribute('aria-valuenow');

    expect(host.callsOf('download_update')).toHaveLength(1);
    await act(async () => downloads[0].resolve(null));
    await waitFor(() => expect(host.callsOf('install_update')).toHaveLength(1));
    expect(within(dialog).getByText('正在安装，应用即将自动重启…')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '正在安装…' })).toBeDisabled();
  });

  it('installs at once when the download finished before the click', async () => {
    const host = new FakeHost().on('check_update', status());
    host.on('download_update', null);
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(host.callsOf('install_update')).toHaveLength(0);
    await u.click(within(dialog).getByRole('button', { name: '一键升级（1秒）' }));
    await waitFor(() => expect(host.callsOf('install_update')).toHaveLength(1));
    expect(host.callsOf('download_update')).toHaveLength(1);
  });

  it('a failed background download shows its text and a click starts a new one', async () => {
    const host = new FakeHost().on('check_update', status());
    host.fail('download_update', '下载更新失败：HTTP 404');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(await within(dialog).findByText('下载更新失败：HTTP 404')).toBeInTheDocument();

    const second = host.hold('download_update');
    await u.click(within(dialog).getByRole('button', { name: '一键升级（1秒）' }));
    expect(host.callsOf('download_update')).toHaveLength(2);
    expect(within(dialog).queryByText('下载更新失败：HTTP 404')).not.toBeInTheDocument();
    await act(async () => second[0].reject('下载更新失败：连接中断'));
    expect(await within(dialog).findByText('下载更新失败：连接中断')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '一键升级（1秒）' })).toBeEnabled();
  });

  it('shows a refused installation and enables the buttons again', async () => {
    const host = new FakeHost().on('check_update', status());
    host.on('download_update', null);
    host.fail('install_update', '更新包不存在，请重新下载');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    await act(() => new Promise((r) => setTimeout(r, 10)));
    await u.click(within(dialog).getByRole('button', { name: '一键升级（1秒）' }));
    expect(await within(dialog).findByText('更新包不存在，请重新下载')).toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '一键升级（1秒）' })).toBeEnabled();
  });

  it('blocked: quitting is offered instead of later, and the dialog stays', async () => {
    const host = new FakeHost().on('check_update', status({ blocked: true, info: { ...INFO, description: '' } }));
    host.hold('download_update');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('当前版本已停止支持，请下载最新版本。')).toBeInTheDocument();
    expect(within(dialog).queryByRole('button', { name: '下次吧' })).not.toBeInTheDocument();
    expect(within(dialog).getByRole('button', { name: '退出程序' })).toBeEnabled();
    await u.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('"later" closes the dialog without stopping the download', async () => {
    const host = new FakeHost().on('check_update', status({ info: { ...INFO, description: ' ' } }));
    const downloads = host.hold('download_update');
    const { u } = await boot(host);
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('建议更新到最新版本，以获得更好的使用体验。')).toBeInTheDocument();
    await u.click(within(dialog).getByRole('button', { name: '下次吧' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    await act(async () => downloads[0].resolve(null));
    expect(host.callsOf('install_update')).toHaveLength(0);
  });
});
