import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { FakeHost, KEY_A, KEY_B, renderPage, user } from '../test/renderPage';
import { PROGRESS_DELAY_MS } from './SignPage';

// Every status mark drawn: one per row drawn.
const marks = vi.hoisted(() => ({ drawn: 0 }));
vi.mock('../components/StatusMark', async (importOriginal) => {
  const real = await importOriginal<typeof import('../components/StatusMark')>();
  return {
    StatusMark: (props: { status: string }) => {
      marks.drawn += 1;
      return real.StatusMark(props);
    },
  };
});

const TIMINGS = { local_ms: 100, cloud_ms: 2000, timestamp_ms: 500, notarize_ms: 0, total_ms: 2600, cloud_timestamp: false };

/** A ready account with one approved program, one certificate and a password that must be given. */
function signHost(store: Record<string, unknown> = {}) {
  const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A, ...store } });
  host.on('get_user_info', () => user(KEY_A, 1, '张三'));
  host.on('get_my_certs', [{ id: 9, fullName: 'Acme', allowFormats: ['exe'] }]);
  host.on('get_my_software', [{ status: 'pass' }]);
  host.on('get_my_reviews', []);
  host.on('expand_paths', ({ paths }: { paths: string[] }) =>
    paths.map((path) => ({ name: path.split('/').pop(), path })),
  );
  host.on('get_pwd_status', '"SET_OK"');
  host.on('get_cached_password', null);
  host.on('verify_password', true);
  return host;
}

async function openSignPage(host: FakeHost) {
  const view = renderPage(host);
  await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
  await screen.findByRole('combobox', { name: '证书' });
  return { ...view, u: userEvent.setup() };
}

/** Progress reaches the queue a batch at a time. */
function progressDrawn() {
  return act(() => new Promise<void>((resolve) => setTimeout(resolve, PROGRESS_DELAY_MS + 10)));
}

function row(path: string) {
  return screen.getAllByTestId('sign-row').find((r) => r.dataset.path === path)!;
}

describe('sign page', () => {
  it('signs two drops made while the verify prompt is open together, after one verification', async () => {
    const host = signHost();
    const runs = host.hold('sign_files_cmd');
    const { u } = await openSignPage(host);

    act(() => host.drop(['/w/a.exe']));
    const field = await screen.findByLabelText('密码');
    act(() => host.drop(['/w/b.exe', '/w/a.exe']));
    await waitFor(() => expect(screen.getAllByTestId('sign-row')).toHaveLength(2));
    expect(host.callsOf('get_pwd_status')).toHaveLength(2);

    await u.click(screen.getByRole('button', { name: '验证并签名' }));
    expect(await screen.findByText('请输入密码')).toBeInTheDocument();
    await u.type(field, 'pw1{Enter}');
    await waitFor(() => expect(runs).toHaveLength(1));
    expect(host.callsOf('verify_password')).toEqual([{ cmd: 'verify_password', args: { password: 'pw1' } }]);
    const args = host.callsOf('sign_files_cmd')[0].args;
    expect(args).toEqual({
      files: ['/w/a.exe', '/w/b.exe'],
      option: { sha1: false, sha256: true, sha384: false, sha512: false, append: false },
      password: 'pw1',
      certId: 9,
      timestampMode: { mode: 'auto' },
      runId: expect.stringMatching(/^\d+-[0-9a-z]{0,6}$/),
    });
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('cancelling the prompt removes every entry held back for it', async () => {
    const host = signHost();
    const { u } = await openSignPage(host);
    act(() => host.drop(['/w/a.exe']));
    await screen.findByLabelText('密码');
    act(() => host.drop(['/w/b.exe']));
    await waitFor(() => expect(screen.getAllByTestId('sign-row')).toHaveLength(2));
    await u.click(screen.getByRole('button', { name: '取消' }));
    await waitFor(() => expect(screen.queryAllByTestId('sign-row')).toHaveLength(0));
    expect(screen.getByText('拖入文件 立即签名')).toBeInTheDocument();
    expect(host.callsOf('sign_files_cmd')).toHaveLength(0);
  });

  it('follows its own run by stage rank and ignores other runs and regressions', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const runs = host.hold('sign_files_cmd');
    await openSignPage(host);
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(runs).toHaveLength(1));
    const runId = host.callsOf('sign_files_cmd')[0].args.runId as string;
    expect(host.callsOf('sign_files_cmd')[0].args.password).toBe('');
    const line = () => within(row('/w/a.exe')).getByTestId('sign-row-line').textContent;
    expect(line()).toBe('等待签名…');

    const ev = async (stage: string, label: string, extra = {}) => {
      act(() =>
        host.emit('sign-progress', { runId, file: '/w/a.exe', stage, label, detail: null, timings: null, error: null, ...extra }),
      );
      await progressDrawn();
    };
    await ev('timestamp', '正在添加时间戳…');
    expect(line()).toBe('正在添加时间戳…');
    expect(within(row('/w/a.exe')).getByTestId('sign-bar').dataset.width).toBe('65');
    await ev('sign', '正在请求服务器签名…');
    await ev('write', '正在覆盖文件…', { runId: 'another-run' });
    expect(line()).toBe('正在添加时间戳…');
    await ev('done', '签名完成', { timings: TIMINGS });
    expect(line()).toBe('总耗时 2.60 秒    云签名 2.00 秒    时间戳 0.50 秒    本地处理 0.10 秒');
    await ev('failed', '签名失败', { error: 'late' });
    expect(within(row('/w/a.exe')).getByText('签名完成')).toBeInTheDocument();
  });

  it('draws a burst of progress once, and only the rows it changes', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const runs = host.hold('sign_files_cmd');
    await openSignPage(host);
    const paths = Array.from({ length: 200 }, (_, i) => `/w/f${i}.exe`);
    act(() => host.drop(paths));
    await waitFor(() => expect(runs).toHaveLength(1));
    const runId = host.callsOf('sign_files_cmd')[0].args.runId as string;
    await waitFor(() => expect(screen.getAllByTestId('sign-row')).toHaveLength(200));
    marks.drawn = 0;

    // Ten files through every stage, each event on its own as the program sends them.
    const stages = [
      ['digest', '正在计算摘要…'],
      ['sign', '正在请求服务器签名…'],
      ['timestamp', '正在添加时间戳…'],
      ['write', '正在覆盖文件…'],
      ['done', '签名完成'],
    ];
    for (const [stage, label] of stages) {
      for (const file of paths.slice(0, 10)) {
        act(() =>
          host.emit('sign-progress', { runId, file, stage, label, detail: null, timings: stage === 'done' ? TIMINGS : null, error: null }),
        );
      }
    }
    act(() => host.emit('sign-progress', { runId, file: paths[10], stage: 'sign', label: '正在请求服务器签名…', detail: null, timings: null, error: null }));
    await progressDrawn();

    expect(screen.getByText('200 个文件 · 10 成功 · 190 签名中')).toBeInTheDocument();
    expect(within(row(paths[9])).getByTestId('sign-row-line').textContent).toContain('总耗时 2.60 秒');
    expect(within(row(paths[10])).getByTestId('sign-row-line').textContent).toBe('正在请求服务器签名…');
    // Eleven rows changed; strict mode draws each twice.
    expect(marks.drawn).toBeLessThanOrEqual(2 * 11);
  });

  it('asks for a new password when none is set, refusing trivial ones, and sends it trimmed', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'need_set');
    host.on('set_sign_password', null);
    host.on('sign_files_cmd', ({ files }: { files: string[] }) =>
      files.map((file) => ({ ok: false, record_id: null, not_upload_reason: null, file, error: '规则不匹配', code: 'no_rule_match', verification: null, timings: null })),
    );
    const { u } = await openSignPage(host);
    act(() => host.drop(['/w/a.exe']));
    const first = await screen.findByLabelText('签名密码');
    expect(first).toHaveAttribute('maxlength', '6');
    await u.type(first, '1234');
    await u.type(screen.getByLabelText('再次输入密码'), '1234{Enter}');
    expect(await screen.findByText('密钥太简单了 换一个吧')).toBeInTheDocument();
    await u.clear(first);
    await u.clear(screen.getByLabelText('再次输入密码'));
    await u.type(first, ' ab9 ');
    await u.type(screen.getByLabelText('再次输入密码'), 'ab9');
    await u.click(screen.getByRole('button', { name: '设置并签名' }));
    await waitFor(() => expect(host.callsOf('sign_files_cmd')).toHaveLength(1));
    expect(host.callsOf('set_sign_password')[0].args).toEqual({ password: 'ab9' });
    expect(host.callsOf('sign_files_cmd')[0].args.password).toBe('ab9');
    expect(await screen.findByText('规则不匹配')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '提交审核' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '重试失败（1）' })).toBeInTheDocument();
  });

  it('without approved software opens the wait dialog for a file under review and queues nothing', async () => {
    const host = signHost();
    host.on('get_my_software', [{ status: 'reviewing' }]);
    host.on('get_my_reviews', [{ fileName: ' A.EXE ' }]);
    await openSignPage(host);
    await waitFor(() => expect(host.callsOf('get_my_reviews').length).toBeGreaterThan(0));
    act(() => host.drop(['/w/a.exe']));
    expect(await screen.findByText('请等待哦')).toBeInTheDocument();
    expect(screen.getByText(' A.EXE ', { normalizer: (s) => s })).toBeInTheDocument();
    expect(screen.queryAllByTestId('sign-row')).toHaveLength(0);
    expect(host.callsOf('get_pwd_status')).toHaveLength(0);
  });
  it('retries only the failed entries whose path is not waiting or signing, each path once', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const runs = host.hold('sign_files_cmd');
    const { u } = await openSignPage(host);
    act(() => host.drop(['/w/a.exe', '/w/b.exe']));
    await waitFor(() => expect(runs).toHaveLength(1));
    await act(async () => runs[0].reject('网络错误'));
    await waitFor(() => expect(screen.getAllByText('网络错误')).toHaveLength(2));
    // a.exe again while its failed entry stays: the new entry signs, the old one must not start a second run.
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(runs).toHaveLength(2));
    expect(host.callsOf('sign_files_cmd')[1].args.files).toEqual(['/w/a.exe']);

    await u.click(screen.getByRole('button', { name: '重试失败（2）' }));
    await waitFor(() => expect(runs).toHaveLength(3));
    expect(host.callsOf('sign_files_cmd')[2].args.files).toEqual(['/w/b.exe']);
    const markName = (mark: HTMLElement) => mark.getAttribute('aria-label') ?? mark.getAttribute('alt');
    const statuses = screen.getAllByTestId('sign-row').map((r) => [r.dataset.path, markName(within(r).getByRole('img'))]);
    expect(statuses).toEqual([
      ['/w/a.exe', '失败'],
      ['/w/b.exe', '签名中'],
      ['/w/a.exe', '签名中'],
    ]);

    // Two failed entries of one path: the retry signs it once.
    await act(async () => runs[1].reject('网络错误'));
    await waitFor(() => expect(screen.getByRole('button', { name: '重试失败（2）' })).toBeInTheDocument());
    await u.click(screen.getByRole('button', { name: '重试失败（2）' }));
    await waitFor(() => expect(runs).toHaveLength(4));
    expect(host.callsOf('sign_files_cmd')[3].args.files).toEqual(['/w/a.exe']);
  });

  it('without a ready account says why, and keeps the network toggle for a saved account', async () => {
    const host = signHost();
    host.on('set_account', ({ network }: { network: string }) => {
      if (network === 'direct') throw '连接服务器超时';
      return null;
    });
    const { state } = renderPage(host);
    const card = await screen.findByTestId('not-ready');
    expect(await within(card).findByText('账户连接失败：连接服务器超时')).toBeInTheDocument();
    expect(within(card).getByText('可切换网络模式后重试，或在「用户中心」切换账户')).toBeInTheDocument();
    expect(within(card).queryByText('请先在「用户中心」添加账户再使用签名功能')).not.toBeInTheDocument();

    const u = userEvent.setup();
    await u.click(within(card).getByRole('button', { name: '启用 CDN 转发' }));
    await u.click(within(await screen.findByRole('dialog', { name: '启用 CDN 转发' })).getByRole('button', { name: '确定启用' }));
    await screen.findByRole('combobox', { name: '证书' });
    expect(state.current?.network).toBe('cdn');
    expect(screen.queryByTestId('not-ready')).not.toBeInTheDocument();
  });

  it('without a saved account sends the user to the user centre', async () => {
    renderPage(new FakeHost());
    const card = await screen.findByTestId('not-ready');
    expect(within(card).getByText('请先在「用户中心」添加账户再使用签名功能')).toBeInTheDocument();
    expect(within(card).queryByRole('button', { name: '启用 CDN 转发' })).not.toBeInTheDocument();
  });

  it('while the settings cannot be read says so, not that no account was added', async () => {
    const host = signHost();
    host.storeFails = '设置文件 config.json 不是有效的 JSON';
    renderPage(host);
    const card = await screen.findByTestId('not-ready');
    expect(within(card).getByText('设置文件无法读取，其中保存的账户暂不可用；请按窗口上方的提示修复设置文件')).toBeInTheDocument();
    expect(within(card).queryByText('请先在「用户中心」添加账户再使用签名功能')).not.toBeInTheDocument();

    // Mended: the file's own account is used.
    host.storeFails = false;
    act(() => window.dispatchEvent(new Event('focus')));
    await screen.findByRole('combobox', { name: '证书' }, { timeout: 8000 });
  }, 15000);
});

describe('certificate bar', () => {
  it('offers the automatic choice, stores a choice, and shows notices with links', async () => {
    const host = signHost({ default_cert_id: 77 });
    host.on('get_my_certs', [
      { id: 3, fullName: '  ', allowFormats: ['pkg'], notice: [{ title: '隐藏', level: 'info', probability: 0 }] },
      {
        id: 4,
        fullName: 'Acme',
        status: 'active',
        allowFormats: ['exe'],
        notice: [{ title: '续费提醒', content: '请[点此续费](https://r.example/x)。', level: ' Warning ', probability: 100 }],
      },
    ]);
    const { u } = await openSignPage(host);
    const select = screen.getByRole('combobox', { name: '证书' });
    expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual(['自动选择（按文件格式）', '证书 #3', 'Acme']);
    expect(select).toHaveValue('0');
    expect(screen.getByRole('button', { name: '查看证书详情' })).toBeDisabled();

    await u.selectOptions(select, '4');
    await waitFor(() => expect(host.store.get('default_cert_id')).toBe(4));
    await waitFor(() => expect(host.callsOf('get_my_certs').length).toBeGreaterThanOrEqual(2));
    expect(screen.getByRole('combobox', { name: '证书' })).toHaveValue('4');
    await u.click(await screen.findByRole('button', { name: '续费提醒' }));
    const dialog = await screen.findByRole('dialog', { name: '证书通知' });
    expect(within(dialog).getByText('续费提醒').closest('[data-level]')).toHaveAttribute('data-level', 'warning');
    await u.click(within(dialog).getByRole('button', { name: '点此续费' }));
    expect(host.callsOf('open_url')[0].args).toEqual({ url: 'https://r.example/x' });
  });

  it('offers a retry after a failed load and reports no certificate to a drop', async () => {
    const host = signHost();
    host.fail('get_my_certs', '证书服务不可用');
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    await screen.findByRole('button', { name: '证书加载失败，点击重试' });
    act(() => host.drop(['/w/a.exe']));
    const text = '没有可用证书，请检查账户状态是否正常';
    await waitFor(() => expect(screen.getAllByText(text)).toHaveLength(2));
    expect(host.callsOf('get_pwd_status')).toHaveLength(0);
  });

  it('answers a drop from a newer load when its own fetch was overtaken', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    host.fail('get_my_certs', '证书服务不可用');
    const view = renderPage(host);
    await waitFor(() => expect(view.state.current?.accountReady).toBe(true));
    const retry = await screen.findByRole('button', { name: '证书加载失败，点击重试' });

    const fetches = host.hold('get_my_certs');
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(fetches).toHaveLength(1));
    await userEvent.setup().click(retry);
    await waitFor(() => expect(fetches).toHaveLength(2));
    // The drop's own fetch answers first, but a newer load has started: it waits for that one.
    await act(async () => fetches[0].resolve([]));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByText('没有可用证书，请检查账户状态是否正常')).not.toBeInTheDocument();
    await act(async () => fetches[1].resolve([{ id: 12, fullName: 'Newer', allowFormats: ['exe'] }]));
    await waitFor(() => expect(host.callsOf('sign_files_cmd')).toHaveLength(1));
    expect(host.callsOf('sign_files_cmd')[0].args.certId).toBe(12);
  });
});

describe('sign page races and dead ends', () => {
  it('without the remote configuration asks for a restart, in Chinese, and gives no network advice', async () => {
    const host = signHost();
    host.fail('init_app', 'fetch remote config: Could not connect to server');
    host.fail('set_account', 'config not loaded');
    renderPage(host);
    const card = await screen.findByTestId('not-ready');
    expect(await within(card).findByText('账户连接失败：远端配置未能加载')).toBeInTheDocument();
    expect(within(card).getByText('远端配置只在启动时加载，请检查网络连接后重启程序')).toBeInTheDocument();
    expect(card).not.toHaveTextContent('config not loaded');
    expect(card).not.toHaveTextContent('切换网络模式');
  });

  it('signs a folder whose expansion ended after an account switch with the new account and its certificate', async () => {
    const host = signHost({ accounts: `${KEY_A},${KEY_B}` });
    host.on('get_pwd_status', 'no_password');
    let native = KEY_A;
    host.on('set_account', ({ accountKey }: { accountKey: string }) => {
      native = accountKey;
      return null;
    });
    host.on('get_my_certs', () => [{ id: native === KEY_A ? 9 : 21, fullName: native, allowFormats: ['exe'] }]);
    const expansions = host.hold('expand_paths');
    const { state, u } = await openSignPage(host);

    act(() => host.drop(['/w/folder']));
    await waitFor(() => expect(expansions).toHaveLength(1));
    // The user goes to the user centre and switches there while the folder is still being read.
    await u.click(screen.getByRole('button', { name: /张三/ }));
    await act(() => state.current!.applyAccount(KEY_B, 'direct'));
    await act(async () => expansions[0].resolve([{ name: 'a.exe', path: '/w/folder/a.exe' }]));
    await waitFor(() => expect(host.callsOf('sign_files_cmd')).toHaveLength(1));
    expect(host.callsOf('sign_files_cmd')[0].args.certId).toBe(21);
  });

  it('names the account whose password it asks for, also after a switch made while the check ran', async () => {
    const host = signHost({ accounts: `${KEY_A},${KEY_B}` });
    let native = KEY_A;
    host.on('set_account', ({ accountKey }: { accountKey: string }) => {
      native = accountKey;
      return null;
    });
    host.on('get_user_info', () => (native === KEY_A ? user(KEY_A, 1, '张三') : user(KEY_B, 2, '李四')));
    host.on('probe_account', ({ accountKey }: { accountKey: string }) =>
      accountKey === KEY_A ? user(KEY_A, 1, '张三') : user(KEY_B, 2, '李四'),
    );
    const checks = host.hold('get_pwd_status');
    const { state } = await openSignPage(host);

    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(checks).toHaveLength(1));
    await act(() => state.current!.applyAccount(KEY_B, 'direct'));
    await act(async () => checks[0].resolve('"SET_OK"'));
    const prompt = await screen.findByRole('dialog', { name: '请输入签名密码' });
    await waitFor(() => expect(within(prompt).getByTestId('prompt-account')).toHaveTextContent('账户：李四（2222****-****-****-****-********0002）'));
    expect(prompt).not.toHaveTextContent('张三');

    // The check goes to whichever account is active when it is sent: the prompt follows it.
    await act(() => state.current!.applyAccount(KEY_A, 'direct'));
    await waitFor(() => expect(within(prompt).getByTestId('prompt-account')).toHaveTextContent('账户：张三（1111****-****-****-****-********0001）'));
  });

  it('counts a failed entry whose path signs again, but retrying it starts nothing', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const runs = host.hold('sign_files_cmd');
    const { u } = await openSignPage(host);
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(runs).toHaveLength(1));
    await act(async () => runs[0].reject('网络错误'));
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(runs).toHaveLength(2));

    const retry = screen.getByRole('button', { name: '重试失败（1）' });
    expect(retry).toBeDisabled();
    await u.click(retry);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(host.callsOf('get_pwd_status')).toHaveLength(2);
    await act(async () => runs[1].resolve([]));
  });

  it('ignores a drop while the CDN confirmation is open', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const { u } = await openSignPage(host);
    await u.click(screen.getByRole('button', { name: '启用 CDN 转发' }));
    const dialog = await screen.findByRole('dialog', { name: '启用 CDN 转发' });
    act(() => host.drop(['/w/a.exe']));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(host.callsOf('expand_paths')).toHaveLength(0);

    await u.click(within(dialog).getByRole('button', { name: '确定启用' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    act(() => host.drop(['/w/a.exe']));
    await waitFor(() => expect(host.callsOf('sign_files_cmd')).toHaveLength(1));
  });

  it('opens the success tips only once the run is over, after its failed rows are in', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    const runs = host.hold('sign_files_cmd');
    await openSignPage(host);
    act(() => host.drop(['/w/a.exe', '/w/b.exe']));
    await waitFor(() => expect(runs).toHaveLength(1));
    const runId = host.callsOf('sign_files_cmd')[0].args.runId as string;
    act(() =>
      host.emit('sign-progress', { runId, file: '/w/a.exe', stage: 'done', label: '签名完成', detail: null, timings: TIMINGS, error: null }),
    );
    await waitFor(() => expect(within(row('/w/a.exe')).getByText('签名完成')).toBeInTheDocument());
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('dialog', { name: '签名成功！' })).not.toBeInTheDocument();

    await act(async () =>
      runs[0].resolve([
        { file: '/w/a.exe', ok: true },
        { file: '/w/b.exe', ok: false, error: '证书已吊销' },
      ]),
    );
    expect(await screen.findByRole('dialog', { name: '签名成功！' })).toBeInTheDocument();
    expect(within(row('/w/b.exe')).getByText('证书已吊销')).toBeInTheDocument();
  });

  it.each(['ready', 'refused'] as const)(
    'takes the drops the window held at start only once the saved account has answered (%s)',
    async (answer) => {
      const host = signHost();
      const calls = host.hold('set_account');
      const { state } = renderPage(host);
      await waitFor(() => expect(calls).toHaveLength(1));
      // The sign view listens by now, but a drop would meet an account not yet known.
      await screen.findByText('账户未就绪');
      await act(() => new Promise((r) => setTimeout(r, 20)));
      expect(host.callsOf('shell:window.take_drops')).toHaveLength(0);
      await act(async () => (answer === 'ready' ? calls[0].resolve(null) : calls[0].reject('config not loaded')));
      await waitFor(() => expect(host.callsOf('shell:window.take_drops')).toHaveLength(1));
      expect(state.current?.accountReady).toBe(answer === 'ready');
    },
  );

  it('after a new start of the page leaves the tips to the successes it sees, not those the program kept', async () => {
    const host = signHost();
    host.on('get_pwd_status', 'no_password');
    host.on('sign_runs', {
      earlier: { success: 0, fail: 0 },
      runs: [
        {
          runId: 'r1',
          files: ['/w/a.exe'],
          progress: [],
          ended: { runId: 'r1', results: [{ file: '/w/a.exe', ok: true, timings: TIMINGS }] },
        },
      ],
    });
    const runs = host.hold('sign_files_cmd');
    await openSignPage(host);
    await waitFor(() => expect(row('/w/a.exe').className).toContain('status-success'));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole('dialog', { name: '签名成功！' })).not.toBeInTheDocument();

    // A success of this page's own: the tips, once.
    act(() => host.drop(['/w/b.exe']));
    await waitFor(() => expect(runs).toHaveLength(1));
    await act(async () => runs[0].resolve([{ file: '/w/b.exe', ok: true }]));
    expect(await screen.findByRole('dialog', { name: '签名成功！' })).toBeInTheDocument();
  });

  it('after a new start of the page shows the runs the program kept and follows the one still running', async () => {
    const host = signHost();
    const kept = host.hold('sign_runs');
    await openSignPage(host);
    await waitFor(() => expect(kept.length).toBeGreaterThan(0));
    const progress = (runId: string, file: string, stage: string, label: string, extra = {}) => ({
      runId,
      file,
      stage,
      label,
      detail: null,
      timings: null,
      error: null,
      ...extra,
    });
    // Arrives while the page asks for the runs: newer than what the answer holds.
    act(() => host.emit('sign-progress', progress('r2', '/w/b.exe', 'done', '签名完成', { timings: TIMINGS })));
    await act(async () => {
      for (const k of kept)
        k.resolve({ earlier: { success: 0, fail: 0 }, runs: [
          {
            runId: 'r1',
            files: ['/w/a.exe', '/w/c.exe'],
            progress: [progress('r1', '/w/a.exe', 'done', '签名完成', { timings: TIMINGS })],
            ended: {
              runId: 'r1',
              results: [
                { file: '/w/a.exe', ok: true, timings: TIMINGS },
                { file: '/w/c.exe', ok: false, error: '证书已吊销', code: 'local_fail' },
              ],
            },
          },
          {
            runId: 'r2',
            files: ['/w/b.exe', '/w/d.exe'],
            progress: [progress('r2', '/w/b.exe', 'sign', '正在请求服务器签名…'), progress('r2', '/w/d.exe', 'write', '正在覆盖文件…')],
            ended: null,
          },
          { runId: 'r3', files: ['/w/e.exe'], progress: [], ended: { runId: 'r3', error: '没有可用的账户' } },
        ] });
    });
    await waitFor(() => expect(screen.getAllByTestId('sign-row')).toHaveLength(5));
    const line = (path: string) => within(row(path)).getByTestId('sign-row-line').textContent;
    expect(row('/w/a.exe').className).toContain('status-success');
    expect(within(row('/w/c.exe')).getByText('证书已吊销')).toBeInTheDocument();
    expect(row('/w/b.exe').className).toContain('status-success');
    expect(line('/w/d.exe')).toBe('正在覆盖文件…');
    expect(within(row('/w/e.exe')).getByText('没有可用的账户')).toBeInTheDocument();

    act(() =>
      host.emit('sign-run-ended', {
        runId: 'r2',
        results: [
          { file: '/w/b.exe', ok: true, timings: TIMINGS },
          { file: '/w/d.exe', ok: false, error: '文件已被占用' },
        ],
      }),
    );
    await waitFor(() => expect(within(row('/w/d.exe')).getByText('文件已被占用')).toBeInTheDocument());
    expect(row('/w/b.exe').className).toContain('status-success');
  });

  it('after a new start of the page counts the files of the runs the program let go, past the 500 it lists', async () => {
    const host = signHost();
    const kept = host.hold('sign_runs');
    await openSignPage(host);
    await waitFor(() => expect(kept.length).toBeGreaterThan(0));
    // Two kept runs of 260 files each: one all signed, one with its last 5 files failed.
    const run = (runId: string, failed: number) => {
      const files = Array.from({ length: 260 }, (_, i) => `/w/${runId}/f${i}.exe`);
      const results = files.map((file, i) => (i >= files.length - failed ? { file, ok: false, error: '证书已吊销' } : { file, ok: true }));
      return { runId, files, progress: [], ended: { runId, results } };
    };
    await act(async () => {
      for (const k of kept) k.resolve({ runs: [run('r1', 0), run('r2', 5)], earlier: { success: 300, fail: 7 } });
    });
    // 520 finished rows: the oldest 20 (signed) leave the list and join the program's count.
    await waitFor(() => expect(screen.getAllByTestId('sign-row')).toHaveLength(500));
    expect(screen.getByText('827 个文件 · 815 成功 · 12 失败')).toBeInTheDocument();
    expect(screen.getByTestId('sign-earlier')).toHaveTextContent('较早完成的 327 个文件已不在列表中显示');
  });
});
