import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent, { type UserEvent } from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { DEMO_ACCOUNT_KEY } from '../lib/accountKey';
import { FakeHost, KEY_A, KEY_B, KEY_C, renderPage, user } from '../test/renderPage';

const NEW_KEY = '44444444-AAAA-4bbb-8ccc-000000000004';

/** A host whose accounts answer probes and get_user_info with their own records. */
function accountsHost(keys: string[], active: string, names: Record<string, string> = {}) {
  const host = new FakeHost({ store: { accounts: keys.join(','), active_account: active } });
  let current = active;
  const record = (key: string) => user(key, keys.indexOf(key) + 1, names[key] ?? `User ${key.slice(0, 2)}`);
  host.on('set_account', ({ accountKey }: { accountKey: string }) => {
    current = accountKey;
    return null;
  });
  host.on('get_user_info', () => record(current));
  host.on('probe_account', ({ accountKey }: { accountKey: string }) => record(accountKey));
  return host;
}

/** Keys are pasted, as users do; typing 36 characters one by one only costs time. */
async function pasteKey(u: UserEvent, input: HTMLElement, key: string, enter = false) {
  await u.click(input);
  await u.paste(key);
  if (enter) await u.keyboard('{Enter}');
}

async function openAccountCentre(host: FakeHost) {
  const view = renderPage(host);
  const u = userEvent.setup();
  await waitFor(() => expect(view.state.current?.initLoading).toBe(false));
  await u.click(screen.getByTestId('account-card'));
  await screen.findByText('我的账户');
  await waitFor(() => expect(host.callsOf('close_splash')).toHaveLength(1));
  return { ...view, u };
}

describe('account centre', () => {
  it('probes every saved account but the active one, once per visit', async () => {
    const host = accountsHost([KEY_A, KEY_B, KEY_C], KEY_A);
    host.on('probe_account', ({ accountKey }: { accountKey: string }) => {
      if (accountKey === KEY_C) throw '账户不存在';
      return user(accountKey, 2, 'Bob');
    });
    await openAccountCentre(host);
    await screen.findByText('账户不存在');
    expect(within(screen.getByTestId(`account-row-${KEY_B}`)).getByText('Bob')).toBeInTheDocument();
    expect(within(screen.getByTestId(`account-row-${KEY_C}`)).getByText('无法读取账户')).toBeInTheDocument();
    expect(host.callsOf('probe_account').map((c) => c.args.accountKey)).toEqual([KEY_B, KEY_C]);
    expect(host.callsOf('probe_account').every((c) => c.args.network === 'direct')).toBe(true);
  });

  it('adds a trimmed key after probing it and switches to it', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u, state } = await openAccountCentre(host);
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    const input = screen.getByLabelText('账户密钥');
    expect(input).toHaveFocus();
    await pasteKey(u, input, `  ${NEW_KEY}  `, true);

    await waitFor(() => expect(state.current?.activeAccount).toBe(NEW_KEY));
    expect(host.callsOf('probe_account').map((c) => c.args)).toContainEqual({ accountKey: NEW_KEY, network: 'direct' });
    expect(host.store.get('accounts')).toBe(`${KEY_A},${NEW_KEY}`);
    expect(host.callsOf('set_account').at(-1)?.args).toEqual({ accountKey: NEW_KEY, network: 'direct' });
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });

  it.each([
    ['a saved key in other letter case', KEY_A.toUpperCase(), '该账户密钥已存在'],
    ['a 35-character key', KEY_B.slice(0, 35), '格式错误，应为 8-4-4-4-12 的 UUID'],
    ['blanks only', '   ', '请输入账户密钥'],
  ])('refuses %s without calling the host', async (_case, key, error) => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    const probes = host.callsOf('probe_account').length;
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), key);
    await u.click(screen.getByRole('button', { name: '添加' }));
    expect(await within(screen.getByRole('dialog')).findByText(error)).toBeInTheDocument();
    expect(host.callsOf('probe_account')).toHaveLength(probes);
    expect(host.store.get('accounts')).toBe(KEY_A);
  });

  it('keeps the dialog open and saves nothing when the probe rejects', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    host.fail('probe_account', '无效的账户');
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), NEW_KEY);
    await u.click(screen.getByRole('button', { name: '添加' }));
    expect(await screen.findByText('验证失败：无效的账户')).toBeInTheDocument();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(host.store.get('accounts')).toBe(KEY_A);
  });

  it('accepts the demonstration key without probing it and marks its row', async () => {
    const host = accountsHost([], '');
    const { u } = await openAccountCentre(host);
    expect(screen.getByText('尚未添加账户')).toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), DEMO_ACCOUNT_KEY);
    await u.click(screen.getByRole('button', { name: '添加' }));
    const row = await screen.findByTestId(`account-row-${DEMO_ACCOUNT_KEY}`);
    expect(within(row).getByText('Demo')).toBeInTheDocument();
    expect(host.callsOf('probe_account')).toHaveLength(0);
  });

  it('probes the demonstration account once another account takes its place', async () => {
    const host = accountsHost([KEY_A], KEY_A, { [DEMO_ACCOUNT_KEY]: '演示账户' });
    const { u, state } = await openAccountCentre(host);
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), DEMO_ACCOUNT_KEY, true);
    await waitFor(() => expect(state.current?.activeAccount).toBe(DEMO_ACCOUNT_KEY));
    const demoProbes = () => host.callsOf('probe_account').filter((c) => c.args.accountKey === DEMO_ACCOUNT_KEY);
    expect(demoProbes()).toHaveLength(0);

    await u.click(screen.getByTestId(`account-row-${KEY_A}`));
    await waitFor(() => expect(state.current?.activeAccount).toBe(KEY_A));
    const demo = screen.getByTestId(`account-row-${DEMO_ACCOUNT_KEY}`);
    expect(await within(demo).findByText('演示账户')).toBeInTheDocument();
    expect(demoProbes()).toHaveLength(1);
  });

  it('marks an account whose list could not be saved, and the mark goes with the next saved list', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    host.saveFails = '无法在文件夹 /d 中保存 config.json: 操作不被允许（文件或文件夹可能被设为不可修改）';
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), NEW_KEY, true);
    const added = await screen.findByTestId(`account-row-${NEW_KEY}`);
    expect(await within(added).findByText('未保存')).toBeInTheDocument();
    expect(within(screen.getByTestId(`account-row-${KEY_A}`)).queryByText('未保存')).not.toBeInTheDocument();
    expect(screen.getByText('设置无法保存：无法在文件夹 /d 中保存 config.json: 操作不被允许（文件或文件夹可能被设为不可修改）')).toBeInTheDocument();
    expect(host.store.get('accounts')).toBe(KEY_A);

    host.saveFails = false;
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), KEY_B, true);
    await screen.findByTestId(`account-row-${KEY_B}`);
    await waitFor(() => expect(screen.queryByText('未保存')).not.toBeInTheDocument());
    expect(screen.queryByText(/设置无法保存/)).not.toBeInTheDocument();
    expect(host.store.get('accounts')).toBe(`${KEY_A},${NEW_KEY},${KEY_B}`);
  });

  it('keeps the added key when the switch to it fails', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    host.fail('set_account', '连接服务器超时');
    await u.click(screen.getByRole('button', { name: '添加新账户' }));
    await pasteKey(u, screen.getByLabelText('账户密钥'), NEW_KEY, true);
    expect(await screen.findByText('已添加账户，但切换失败：连接服务器超时')).toBeInTheDocument();
    expect(host.store.get('accounts')).toBe(`${KEY_A},${NEW_KEY}`);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  });

  it('switches on a row click and reports a refused switch', async () => {
    const host = accountsHost([KEY_A, KEY_B], KEY_A, { [KEY_B]: 'Bob' });
    const { u, state } = await openAccountCentre(host);
    const row = await screen.findByTestId(`account-row-${KEY_B}`);
    await within(row).findByText('Bob');
    await u.click(row);
    await waitFor(() => expect(state.current?.activeAccount).toBe(KEY_B));
    expect(host.store.get('active_account')).toBe(KEY_B);

    host.fail('set_account', '账户已停用');
    const rowA = screen.getByTestId(`account-row-${KEY_A}`);
    rowA.focus();
    await u.keyboard('{Enter}');
    expect(await screen.findByText('切换失败：账户已停用')).toBeInTheDocument();
    expect(state.current?.activeAccount).toBe(KEY_B);
  });

  it('says that a switch waits for the previous account only once the native side says it waits', async () => {
    const WAITING = '正在等待上一个账户的请求结束…';
    const host = accountsHost([KEY_A, KEY_B], KEY_A, { [KEY_B]: 'Bob' });
    const { u, state } = await openAccountCentre(host);
    const row = await screen.findByTestId(`account-row-${KEY_B}`);
    await within(row).findByText('Bob');
    // A wait reported while no switch runs belongs to nobody.
    act(() => host.emit('account-switch-waiting', { accountKey: KEY_B, network: 'direct' }));
    const switches = host.hold('set_account');
    await u.click(row);
    await waitFor(() => expect(switches).toHaveLength(1));
    expect(within(row).queryByText(WAITING)).not.toBeInTheDocument();

    act(() => host.emit('account-switch-waiting', { accountKey: KEY_B, network: 'direct' }));
    expect(await within(row).findByText(WAITING)).toBeInTheDocument();
    await act(async () => switches[0].resolve(null));
    await waitFor(() => expect(state.current?.activeAccount).toBe(KEY_B));
    expect(screen.queryByText(WAITING)).not.toBeInTheDocument();
  });

  it('removing the active one of three makes the first remaining account active', async () => {
    const host = accountsHost([KEY_A, KEY_B, KEY_C], KEY_B);
    const { u, state } = await openAccountCentre(host);
    await u.click(within(screen.getByTestId(`account-row-${KEY_B}`)).getByRole('button', { name: '删除账户' }));
    await waitFor(() => expect(state.current?.activeAccount).toBe(KEY_A));
    expect(host.store.get('accounts')).toBe(`${KEY_A},${KEY_C}`);
    expect(host.callsOf('set_account').at(-1)?.args.accountKey).toBe(KEY_A);
    expect(host.callsOf('clear_account')).toHaveLength(0);
  });

  it('removing a non-active account calls nothing native', async () => {
    const host = accountsHost([KEY_A, KEY_B], KEY_A);
    const { u } = await openAccountCentre(host);
    const before = host.commandOrder().length;
    await u.click(within(screen.getByTestId(`account-row-${KEY_B}`)).getByRole('button', { name: '删除账户' }));
    await waitFor(() => expect(host.store.get('accounts')).toBe(KEY_A));
    expect(host.commandOrder().slice(before)).toEqual([]);
  });

  it('removing the only account clears it natively and in the store', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u, state } = await openAccountCentre(host);
    await u.click(within(screen.getByTestId(`account-row-${KEY_A}`)).getByRole('button', { name: '删除账户' }));
    await screen.findByText('尚未添加账户');
    expect(host.callsOf('clear_account')).toHaveLength(1);
    expect(host.store.get('active_account')).toBe('');
    expect(host.store.get('accounts')).toBe('');
    expect(state.current?.accountReady).toBe(false);
    expect(screen.getByText('还没有账户，先添加一个吧。')).toBeInTheDocument();
  });

  it('clears the account when the switch after removing the active one fails', async () => {
    const host = accountsHost([KEY_A, KEY_B], KEY_A);
    const { u, state } = await openAccountCentre(host);
    host.fail('set_account', '网络错误');
    await u.click(within(screen.getByTestId(`account-row-${KEY_A}`)).getByRole('button', { name: '删除账户' }));
    expect(await screen.findByText('已删除，但切换账户失败：网络错误')).toBeInTheDocument();
    expect(state.current?.activeAccount).toBe('');
    expect(host.callsOf('clear_account')).toHaveLength(1);
  });

  it('copies the whole key and shows the mark for 1.5 s', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    await screen.findByText('用户编号 ID 880001');
    expect(within(screen.getByTestId('active-account')).getByText('1111****-****-****-****-********0001')).toBeInTheDocument();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await u.click(screen.getByRole('button', { name: '复制' }));
      expect(await navigator.clipboard.readText()).toBe(KEY_A);
      expect(screen.getByRole('button', { name: '已复制' })).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(1600));
      expect(screen.getByRole('button', { name: '复制' })).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a refused copy as the page error', async () => {
    const host = accountsHost([KEY_A], KEY_A);
    const { u } = await openAccountCentre(host);
    await screen.findByText('用户编号 ID 880001');
    vi.spyOn(navigator.clipboard, 'writeText').mockRejectedValueOnce(new Error('denied'));
    await u.click(screen.getByRole('button', { name: '复制' }));
    expect(await screen.findByText('复制失败：denied')).toBeInTheDocument();
  });

  it('renames the user: blanks are refused, 32 characters at most, success refreshes the record', async () => {
    const host = accountsHost([KEY_A], KEY_A, { [KEY_A]: 'Alice' });
    const { u } = await openAccountCentre(host);
    await screen.findByRole('heading', { name: 'Alice' });
    await u.click(screen.getByRole('button', { name: '修改名称' }));
    const input = screen.getByLabelText('名称');
    expect(input).toHaveValue('Alice');
    await u.clear(input);
    await u.type(input, '   ');
    await u.click(screen.getByRole('button', { name: '保存' }));
    expect(screen.getByText('名称不能为空')).toBeInTheDocument();

    await u.clear(input);
    await u.type(input, 'x'.repeat(33));
    expect(input).toHaveValue('x'.repeat(32));

    host.fail('update_user_name', '名称包含敏感词');
    await u.click(screen.getByRole('button', { name: '保存' }));
    expect(await screen.findByText('名称包含敏感词')).toBeInTheDocument();

    const fetches = host.callsOf('get_user_info').length;
    host.on('update_user_name', null);
    await u.clear(input);
    await u.type(input, ' 新名字 {Enter}');
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    expect(host.callsOf('update_user_name').at(-1)?.args).toEqual({ name: '新名字' });
    await waitFor(() => expect(host.callsOf('get_user_info').length).toBe(fetches + 1));
  });

  it('without a ready account context shows the native rejection under the number line', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    host.fail('set_account', 'config not loaded');
    host.fail('get_user_info', '账户未就绪');
    await openAccountCentre(host);
    expect(await screen.findByText('账户未就绪')).toBeInTheDocument();
    expect(screen.getByText('账户信息未加载')).toBeInTheDocument();
    expect(screen.getByText('无法读取账户信息')).toBeInTheDocument();
    expect(screen.getByTestId('account-card')).toHaveAttribute('title', '账户未就绪');
  });

  it('shows renewal due with the button that opens support', async () => {
    const soon = new Date(Date.now() + 10 * 86_400_000);
    const end = `${soon.getFullYear()}-${String(soon.getMonth() + 1).padStart(2, '0')}-${String(soon.getDate()).padStart(2, '0')}`;
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    host.on('get_user_info', user(KEY_A, 9, 'Due', { accountEnd: end }));
    const { u } = await openAccountCentre(host);
    expect(await screen.findByText('账户剩余 11 天')).toBeInTheDocument(); // sidebar card
    expect(screen.getByText('账户剩余天数 11 天')).toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: '立即续费' }));
    expect(await screen.findByText('在线技术支持系统构建中')).toBeInTheDocument();
  });

  it('renders service texts as text, never as markup', async () => {
    const host = accountsHost([KEY_A], KEY_A, { [KEY_A]: '<img src=x onerror=alert(1)>' });
    await openAccountCentre(host);
    expect(await screen.findByRole('heading', { name: '<img src=x onerror=alert(1)>' })).toBeInTheDocument();
    expect(document.querySelector('img[src="x"]')).toBeNull();
  });
});
