import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { FakeHost, KEY_A, renderPage, user } from '../test/renderPage';

const SERVERS = [
  { name: 'Alpha', address: 'http://ts.alpha.example' },
  { name: 'Beta', address: 'http://ts.beta.example' },
];

function toolbarHost(store: Record<string, unknown> = {}) {
  const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A, ...store } });
  host.on('get_user_info', () => user(KEY_A, 1, '张三'));
  host.on('get_my_certs', []);
  host.on('get_my_software', []);
  host.on('get_my_reviews', []);
  host.on('get_timestamp_servers', SERVERS);
  return host;
}

async function openPrefs(host: FakeHost) {
  const view = renderPage(host);
  await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
  const u = userEvent.setup();
  await u.click(await screen.findByRole('button', { name: '签名偏好' }));
  const dialog = await screen.findByRole('dialog', { name: '签名偏好' });
  return { ...view, u, dialog };
}

describe('sign preferences', () => {
  it('keeps a saved server that is no longer listed, and cancel stores nothing', async () => {
    const saved = { sha1: true, sha256: false, sha384: false, sha512: false, append: false, timestamp: { mode: 'server', address: 'http://old.example' } };
    const host = toolbarHost({ sign_prefs: saved });
    const { u, dialog, state } = await openPrefs(host);
    const select = await within(dialog).findByRole('combobox', { name: '请指定时间戳服务器' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(['已保存的服务器', 'Alpha', 'Beta']);
    expect(select).toHaveValue('http://old.example');

    await u.click(within(dialog).getByRole('checkbox', { name: /SHA512/ }));
    await u.click(within(dialog).getByRole('button', { name: '取消' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(state.current?.signPrefs.sha512).toBe(false);

    await u.click(screen.getByRole('button', { name: '签名偏好' }));
    const again = await screen.findByRole('dialog', { name: '签名偏好' });
    expect(within(again).getByRole('checkbox', { name: /SHA512/ })).not.toBeChecked();
    await u.click(within(again).getByRole('button', { name: '保存' }));
    await waitFor(() => expect(host.store.get('sign_prefs')).toEqual(saved));
    expect(host.callsOf('get_timestamp_servers')).toHaveLength(1);
  });

  it('shows switches stored as text as what a sign sends, and 保存 mends them without a change', async () => {
    const stored = { sha1: 'false', sha256: 'true', sha384: 0, append: 'yes', timestamp: { mode: 'none' }, extra: 1 };
    const host = toolbarHost({ sign_prefs: stored });
    const { u, dialog, state } = await openPrefs(host);
    expect(within(dialog).getByRole('checkbox', { name: /SHA1/ })).not.toBeChecked();
    expect(within(dialog).getByRole('checkbox', { name: /SHA256/ })).toBeChecked();
    expect(state.current?.signPrefs).toMatchObject({ sha1: false, sha256: true, sha384: false, sha512: false, append: false });

    await u.click(within(dialog).getByRole('button', { name: '保存' }));
    await waitFor(() =>
      expect(host.store.get('sign_prefs')).toEqual({
        sha1: false,
        sha256: true,
        sha384: false,
        sha512: false,
        append: false,
        timestamp: { mode: 'none' },
        extra: 1,
      }),
    );
  });

  it('forgets a cloud server name through another mode, refuses a save without digest, restores defaults', async () => {
    const host = toolbarHost({
      sign_prefs: { sha1: false, sha256: true, sha384: false, sha512: false, append: true, timestamp: { mode: 'cloud', server: 'Gamma' } },
    });
    const { u, dialog, state } = await openPrefs(host);
    const cloud = within(dialog).getByRole('combobox', { name: '选择云时间戳服务器' });
    expect(within(cloud).getAllByRole('option').map((o) => o.textContent)).toEqual(['auto（推荐）', 'Gamma（已保存）', 'Alpha', 'Beta']);
    await u.click(within(dialog).getByRole('radio', { name: '智能时间戳' }));
    await u.click(within(dialog).getByRole('radio', { name: '云时间戳' }));
    expect(within(dialog).getByRole('combobox', { name: '选择云时间戳服务器' })).toHaveValue('auto');

    await u.click(within(dialog).getByRole('checkbox', { name: /SHA256/ }));
    await u.click(within(dialog).getByRole('button', { name: '保存' }));
    expect(within(dialog).getByText('至少选择一个摘要算法')).toBeInTheDocument();
    expect(host.store.get('sign_prefs')).toEqual(expect.objectContaining({ timestamp: { mode: 'cloud', server: 'Gamma' } }));

    await u.click(within(dialog).getByRole('button', { name: '恢复默认' }));
    expect(within(dialog).queryByText('至少选择一个摘要算法')).not.toBeInTheDocument();
    await u.click(within(dialog).getByRole('radio', { name: '指定时间戳' }));
    expect(within(dialog).getByRole('combobox', { name: '请指定时间戳服务器' })).toHaveValue(SERVERS[0].address);
    await u.click(within(dialog).getByRole('button', { name: '保存' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(state.current?.signPrefs).toEqual({
      sha1: false,
      sha256: true,
      sha384: false,
      sha512: false,
      append: false,
      timestamp: { mode: 'server', address: SERVERS[0].address },
    });
  });

  it('shows a failed server list and asks for a server before saving', async () => {
    const host = toolbarHost();
    host.fail('get_timestamp_servers', 'boom');
    const { u, dialog } = await openPrefs(host);
    expect(await within(dialog).findByText('加载时间戳服务器失败：boom')).toBeInTheDocument();
    await u.click(within(dialog).getByRole('radio', { name: '指定时间戳' }));
    const select = within(dialog).getByRole('combobox', { name: '请指定时间戳服务器' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(['无可用服务器']);
    await u.click(within(dialog).getByRole('button', { name: '保存' }));
    expect(within(dialog).getByText('请选择时间戳服务器')).toBeInTheDocument();
  });
});

describe('network toggle', () => {
  it('plain click from cdn returns to direct; Ctrl-click opens the local confirmation', async () => {
    const host = toolbarHost({ network: 'cdn' });
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    const u = userEvent.setup();
    await u.keyboard('{Control>}');
    await u.click(screen.getByRole('button', { name: '关闭 CDN 转发' }));
    await u.keyboard('{/Control}');
    const dialog = await screen.findByRole('dialog', { name: '启用本地调试' });
    expect(within(dialog).getByText('签名请求将发送到本地服务 http://127.0.0.1:5093/v1。')).toBeInTheDocument();
    await u.click(within(dialog).getByRole('button', { name: '取消' }));
    expect(view.state.current?.network).toBe('cdn');

    await u.click(screen.getByRole('button', { name: '关闭 CDN 转发' }));
    await waitFor(() => expect(view.state.current?.network).toBe('direct'));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('set_account').at(-1)?.args).toEqual({ accountKey: KEY_A, network: 'direct' });
  });

  it('a confirmed change that waits for the previous requests says so in its dialog until it is done', async () => {
    const WAITING = '正在等待上一个账户的请求结束…';
    const host = toolbarHost();
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    const switches = host.hold('set_account');
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: '启用 CDN 转发' }));
    const dialog = await screen.findByRole('dialog', { name: '启用 CDN 转发' });
    await u.click(within(dialog).getByRole('button', { name: '确定启用' }));
    await waitFor(() => expect(switches).toHaveLength(1));
    expect(within(dialog).queryByText(WAITING)).not.toBeInTheDocument();
    act(() => host.emit('account-switch-waiting', { accountKey: KEY_A, network: 'cdn' }));
    expect(await within(dialog).findByText(WAITING)).toBeInTheDocument();
    await act(async () => switches[0].resolve(null));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(view.state.current?.network).toBe('cdn');
    expect(screen.queryByText(WAITING)).not.toBeInTheDocument();
  });

  it('a change without a dialog that waits says so beside the toggle', async () => {
    const WAITING = '正在等待上一个账户的请求结束…';
    const host = toolbarHost({ network: 'cdn' });
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    const switches = host.hold('set_account');
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: '关闭 CDN 转发' }));
    await waitFor(() => expect(switches).toHaveLength(1));
    act(() => host.emit('account-switch-waiting', { accountKey: KEY_A, network: 'direct' }));
    expect(await screen.findByText(WAITING)).toBeInTheDocument();
    await act(async () => switches[0].resolve(null));
    await waitFor(() => expect(screen.queryByText(WAITING)).not.toBeInTheDocument());
  });

  it('a refused switch rolls back, keeps the confirmation open and shows the text', async () => {
    const host = toolbarHost();
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    host.fail('set_account', 'config not loaded');
    const u = userEvent.setup();
    await u.click(screen.getByRole('button', { name: '启用 CDN 转发' }));
    const dialog = await screen.findByRole('dialog', { name: '启用 CDN 转发' });
    await u.click(within(dialog).getByRole('button', { name: '确定启用' }));
    // In the dialog, not behind its overlay.
    expect(await within(dialog).findByRole('alert')).toHaveTextContent('config not loaded');
    expect(view.state.current?.network).toBe('direct');
    expect(screen.getByRole('dialog', { name: '启用 CDN 转发' })).toBeInTheDocument();
    expect(screen.getAllByText('config not loaded')).toHaveLength(1);
    // A new attempt starts without the old text.
    await u.click(within(dialog).getByRole('button', { name: '取消' }));
    await u.click(screen.getByRole('button', { name: '启用 CDN 转发' }));
    const again = await screen.findByRole('dialog', { name: '启用 CDN 转发' });
    expect(within(again).queryByRole('alert')).not.toBeInTheDocument();
    expect(host.store.get('network')).toBeUndefined();
  });
});
