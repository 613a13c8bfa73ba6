import { act, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { resetStoreForTests } from '../bridge/shell';
import { FakeHost, KEY_A, KEY_B, KEY_C, deferred, renderPage, user } from '../test/renderPage';
import { useApp, type AppState } from './AppProvider';
import { resetSettingsWriterForTests, setSettingsTimerForTests } from './settingsWriter';
import { setNeverShowSignOkHint, writeIgnoredUpdateVersion } from './storeAccess';

/** The values the page wrote, as [key, value] for each write that sets a key. */
function valuesWritten(host: FakeHost): unknown[][] {
  return host
    .callsOf('shell:store.edit')
    .map((c) => [c.args.key, (c.args.edit as Record<string, unknown>).set])
    .filter(([, v]) => v !== undefined);
}

/** The settings writer's timer, run by hand. */
function manualTimers() {
  const waiting: { ms: number; fn: () => void }[] = [];
  setSettingsTimerForTests((ms, fn) => {
    const timer = { ms, fn };
    waiting.push(timer);
    return () => {
      const at = waiting.indexOf(timer);
      if (at >= 0) waiting.splice(at, 1);
    };
  });
  return {
    delays: () => waiting.map((t) => t.ms),
    fire: () => waiting.splice(0).forEach((t) => t.fn()),
  };
}

describe('boot', () => {
  it('calls init_app once under StrictMode, reads settings only after it, then sets the saved account', async () => {
    const host = new FakeHost({
      store: { accounts: `${KEY_A},${KEY_B}`, active_account: KEY_A, network: 'cdn', log_level: 'debug' },
    });
    const init = host.hold('init_app');
    host.on('get_user_info', user(KEY_A, 7, 'Alice'));
    renderPage(host);

    await waitFor(() => expect(host.callsOf('init_app')).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(host.callsOf('shell:store.get')).toHaveLength(0);
    expect(screen.getByRole('status', { name: '加载中' })).toBeInTheDocument();

    await act(async () => init[0].resolve({}));
    await screen.findByText('Alice');
    expect(host.callsOf('init_app')).toHaveLength(1);
    expect(host.callsOf('set_account')).toEqual([{ cmd: 'set_account', args: { accountKey: KEY_A, network: 'cdn' } }]);
    expect(host.storePath).toBe('/home/user/.config/Tarvok/config.json');
    const order = host.commandOrder();
    expect(order.indexOf('init_app')).toBeLessThan(order.indexOf('get_data_dir'));
    expect(order.indexOf('get_data_dir')).toBeLessThan(order.indexOf('set_account'));
    expect(order.indexOf('set_account')).toBeLessThan(order.indexOf('get_user_info'));
    // The native side applies the saved level itself.
    expect(host.callsOf('set_log_level')).toHaveLength(0);
  });

  it('shows the window, waits two frames, then closes the splash, once', async () => {
    const host = new FakeHost();
    renderPage(host);
    await waitFor(() => expect(host.callsOf('close_splash')).toHaveLength(1));
    const order = host.commandOrder();
    expect(order.filter((c) => c === 'shell:window.show')).toHaveLength(1);
    expect(order.indexOf('shell:window.show')).toBeLessThan(order.indexOf('close_splash'));
  });

  it('writes back a stored network or log level that does not read as itself, and nothing that is absent', async () => {
    const host = new FakeHost({ store: { network: 'CDN', log_level: 'trace' } });
    const { state } = renderPage(host);
    await waitFor(() => expect(valuesWritten(host)).toHaveLength(2));
    expect(valuesWritten(host)).toEqual([
      ['network', 'direct'],
      ['log_level', 'info'],
    ]);
    expect(state.current?.network).toBe('direct');
    expect(state.current?.logLevel).toBe('info');
  });

  it('writes nothing back for valid or absent settings', async () => {
    const clean = new FakeHost({ store: { network: 'local' } });
    const { state } = renderPage(clean);
    await waitFor(() => expect(state.current?.network).toBe('local'));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(clean.callsOf('shell:store.edit')).toHaveLength(0);
  });

  it('keeps the defaults when the store cannot be opened', async () => {
    const host = new FakeHost({ storeFails: true });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.initLoading).toBe(false));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(state.current?.accounts).toEqual([]);
    expect(state.current?.signPrefs.sha256).toBe(true);
    expect(host.callsOf('set_account')).toHaveLength(0);
  });

  it.each([
    ['direct', false],
    ['cdn', false],
    ['local', true],
  ])('with init_app rejected and network %s, the account becomes ready: %s', async (network, ready) => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A, network } });
    host.fail('init_app', 'HTTP 503');
    host.on('set_account', ({ network: mode }: { network: string }) => {
      if (mode !== 'local') throw 'config not loaded';
      return null;
    });
    host.on('get_user_info', user(KEY_A, 3, 'Local user'));
    const { state } = renderPage(host);

    await screen.findByText('远端配置加载失败：HTTP 503');
    await waitFor(() => expect(host.callsOf('set_account')).toHaveLength(1));
    if (ready) {
      await screen.findByText('Local user');
    } else {
      expect(await screen.findByText('账户信息未就绪')).toBeInTheDocument();
      expect(screen.getByText('点击进入用户中心')).toBeInTheDocument();
    }
    expect(state.current?.accountReady).toBe(ready);
    expect(host.callsOf('check_update')).toHaveLength(0);
  });
  it('sends the network chosen while the boot set the account, and only then counts it ready', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    const calls = host.hold('set_account');
    host.on('get_user_info', user(KEY_A, 1, 'A'));
    const { state } = renderPage(host);
    await waitFor(() => expect(calls).toHaveLength(1));

    // The toggle changes the mode while the boot's call runs: the boot sends the new one itself.
    await act(() => state.current!.setNetwork('cdn'));
    expect(host.callsOf('set_account')).toHaveLength(1);
    expect(host.store.get('network')).toBe('cdn');
    await act(async () => calls[0].resolve(null));
    await waitFor(() => expect(calls).toHaveLength(2));
    expect(host.callsOf('set_account')[1].args).toEqual({ accountKey: KEY_A, network: 'cdn' });
    expect(state.current?.accountReady).toBe(false);
    await act(async () => calls[1].resolve(null));
    await waitFor(() => expect(state.current?.accountReady).toBe(true));
    expect(state.current?.network).toBe('cdn');
    expect(state.current?.accountError).toBeNull();
  });

  it('keeps the reason a saved account is not ready, and a network that works makes it ready', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    host.on('set_account', ({ network }: { network: string }) => {
      if (network !== 'local') throw 'config not loaded';
      return null;
    });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accountError).toBe('config not loaded'));
    expect(state.current?.accountReady).toBe(false);

    let failure: unknown;
    await act(() => state.current!.setNetwork('cdn').catch((e) => (failure = e)));
    expect(failure).toBe('config not loaded');
    expect(state.current?.network).toBe('direct');
    await act(() => state.current!.setNetwork('local'));
    expect(host.callsOf('set_account').map((c) => c.args.network)).toEqual(['direct', 'cdn', 'local']);
    expect(state.current?.accountReady).toBe(true);
    expect(state.current?.accountError).toBeNull();
  });
});

describe('settings that cannot be written', () => {
  it('report a failed save, mark unsaved accounts, and clear once a later save carries every change', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accountReady).toBe(true));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();

    // As natively: `set` answers at once, only the save fails.
    host.saveFails = '无法在文件夹 /d 中保存 config.json: 操作不被允许（文件或文件夹可能被设为不可修改）';
    await act(async () => state.current!.setAccounts([KEY_A, KEY_B]));
    await act(async () => state.current!.setSignPrefs({ ...state.current!.signPrefs, sha1: true }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      '设置无法保存：无法在文件夹 /d 中保存 config.json: 操作不被允许（文件或文件夹可能被设为不可修改）',
    );
    expect(state.current?.accounts).toEqual([KEY_A, KEY_B]);
    expect(state.current?.unsavedAccounts).toEqual([KEY_B]);
    expect(state.current?.signPrefs.sha1).toBe(true);
    expect(host.store.get('accounts')).toBe(KEY_A);
    // The switch itself worked: the refused write does not turn it into a failure.
    await act(() => state.current!.setNetwork('cdn'));
    expect(state.current?.network).toBe('cdn');
    expect(screen.getByRole('alert')).toBeInTheDocument();

    host.saveFails = false;
    await act(async () => state.current!.setDefaultCertId(9));
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    expect(state.current?.unsavedAccounts).toEqual([]);
    expect(host.store.get('accounts')).toBe(`${KEY_A},${KEY_B}`);
    expect(host.store.get('network')).toBe('cdn');
    expect(host.store.get('default_cert_id')).toBe(9);
  });

  it.each([
    ['a setting of the shared state', 'network', (state: AppState) => state.setNetwork('local')],
    ['"不再弹出此提醒"', 'never_show_sign_ok_hint', () => setNeverShowSignOkHint()],
    ['"确定忽略"', 'ignored_update_version', () => writeIgnoredUpdateVersion('v9.9.9')],
  ])('report a failed save of %s', async (_name, key, write: (state: AppState) => Promise<unknown>) => {
    const host = new FakeHost({ saveFails: 'disk full' });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.initLoading).toBe(false));
    await act(async () => {
      await write(state.current!);
    });
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法保存：disk full');
    expect(host.openStore().has(key)).toBe(true);
    expect(host.store.has(key)).toBe(false);
  });

  it('are tried again every 5 s while a change is unsaved, and the notice goes once it is written', async () => {
    const timers = manualTimers();
    const host = new FakeHost({ store: { accounts: KEY_A } });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accounts).toEqual([KEY_A]));
    expect(timers.delays()).toEqual([]);

    host.saveFails = 'disk full';
    await act(async () => state.current!.setDefaultCertId(3));
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法保存：disk full');
    expect(timers.delays()).toEqual([5000]);
    host.saveFails = 'read-only file system';
    act(() => timers.fire());
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('设置无法保存：read-only file system'));
    expect(timers.delays()).toEqual([5000]);

    host.saveFails = false;
    act(() => timers.fire());
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    expect(host.store.get('default_cert_id')).toBe(3);
    expect(timers.delays()).toEqual([]);
  });

  it('keep a change made while an earlier one is being saved, and write it next', async () => {
    const host = new FakeHost();
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.initLoading).toBe(false));
    const gate = deferred();
    host.on('shell:store.save', async () => {
      await gate.promise;
      host.store = new Map(host.openStore());
      return null;
    });
    act(() => state.current!.setDefaultCertId(1));
    await waitFor(() => expect(host.callsOf('shell:store.save')).toHaveLength(1));
    act(() => state.current!.setDefaultCertId(2));
    await act(async () => gate.resolve(null));
    await waitFor(() => expect(host.callsOf('shell:store.save')).toHaveLength(2));
    await waitFor(() => expect(host.store.get('default_cert_id')).toBe(2));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });


  it('keep the notice of a refused removal while another setting is saved, until the removal is', async () => {
    const host = new FakeHost({ store: { accounts: `${KEY_A},${KEY_B}`, active_account: KEY_A } });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accountReady).toBe(true));
    host.on('shell:store.edit', ({ key, edit }: { key: string; edit: Record<string, unknown> }) => {
      if (key === 'accounts') throw 'accounts refused';
      host.change(key, edit);
      return null;
    });

    await act(async () => state.current!.setAccounts([KEY_A]));
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法保存：accounts refused');
    await act(async () => state.current!.setSignPrefs({ ...state.current!.signPrefs, sha512: true }));
    await waitFor(() => expect(host.store.get('sign_prefs')).toMatchObject({ sha512: true }));
    expect(screen.getByRole('alert')).toHaveTextContent('设置无法保存：accounts refused');
    expect(host.store.get('accounts')).toBe(`${KEY_A},${KEY_B}`);

    host.on('shell:store.edit', ({ key, edit }: { key: string; edit: Record<string, unknown> }) => {
      host.change(key, edit);
      return null;
    });
    await act(async () => state.current!.setLogLevel('debug'));
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    expect(host.store.get('accounts')).toBe(KEY_A);
  });
});

describe('settings that cannot be read', () => {
  const servers = [{ name: 'Certum', ewma_ms: 90, updated_at: 7 }];
  const fullFile = {
    accounts: `${KEY_B}, ${KEY_C}`,
    active_account: KEY_C,
    network: 'local',
    sign_prefs: { sha256: false, sha384: true, timestamp: { mode: 'none' } },
    default_cert_id: 5,
    log_level: 'debug',
    timestamp_servers: servers,
  };
  const filePrefs = { sha1: false, sha256: false, sha384: true, sha512: false, append: false, timestamp: { mode: 'none' as const } };
  type Case = {
    name: string;
    file: Record<string, unknown>;
    meanwhile: (s: AppState) => Promise<void>;
    written: Record<string, unknown>;
    page: Partial<AppState>;
    connected: string[][];
    level: string[];
  };
  const cases: Case[] = [
    {
      name: 'nothing',
      file: fullFile,
      meanwhile: async () => {},
      // The file's own spelling of its list stands: nothing was added or removed.
      written: { ...fullFile, default_cert_id: 9 },
      page: { accounts: [KEY_B, KEY_C], activeAccount: KEY_C, network: 'local', signPrefs: filePrefs, logLevel: 'debug' },
      connected: [[KEY_C, 'local']],
      level: ['debug'],
    },
    {
      name: 'an account added and switched to, and one switch turned',
      file: fullFile,
      meanwhile: async (s) => {
        s.setAccounts((prev) => [...prev, KEY_A]);
        // The page's network is its default, as the account page passes it: not the user's choice.
        await s.applyAccount(KEY_A, s.network);
        s.setSignPrefs({ ...s.signPrefs, sha1: true });
      },
      written: {
        ...fullFile,
        accounts: `${KEY_B},${KEY_C},${KEY_A}`,
        active_account: KEY_A,
        sign_prefs: { ...fullFile.sign_prefs, sha1: true },
        default_cert_id: 9,
      },
      page: {
        accounts: [KEY_B, KEY_C, KEY_A],
        activeAccount: KEY_A,
        network: 'local',
        signPrefs: { ...filePrefs, sha1: true },
        logLevel: 'debug',
      },
      // The switch made meanwhile ran in the default mode; the file's mode is sent once it reads.
      connected: [[KEY_A, 'local']],
      level: ['debug'],
    },
    {
      name: 'an account added, switched to and removed again',
      file: fullFile,
      meanwhile: async (s) => {
        s.setAccounts((prev) => [...prev, KEY_A]);
        await s.applyAccount(KEY_A, s.network);
        s.setAccounts((prev) => prev.filter((k) => k !== KEY_A));
        await s.clearActiveAccount(KEY_A);
      },
      written: { ...fullFile, accounts: `${KEY_B},${KEY_C}`, default_cert_id: 9 },
      page: { accounts: [KEY_B, KEY_C], activeAccount: KEY_C, network: 'local', signPrefs: filePrefs, logLevel: 'debug' },
      connected: [[KEY_C, 'local']],
      level: ['debug'],
    },
    {
      name: 'the network chosen, then an account added and switched to',
      file: fullFile,
      meanwhile: async (s) => {
        await s.setNetwork('cdn');
        s.setAccounts((prev) => [...prev, KEY_A]);
        await s.applyAccount(KEY_A, 'cdn');
      },
      written: { ...fullFile, accounts: `${KEY_B},${KEY_C},${KEY_A}`, active_account: KEY_A, network: 'cdn', default_cert_id: 9 },
      page: { accounts: [KEY_B, KEY_C, KEY_A], activeAccount: KEY_A, network: 'cdn', signPrefs: filePrefs, logLevel: 'debug' },
      connected: [],
      level: ['debug'],
    },
    {
      name: 'nothing, on a file that holds few keys',
      file: { accounts: KEY_B, timestamp_servers: servers },
      meanwhile: async () => {},
      written: { accounts: KEY_B, timestamp_servers: servers, default_cert_id: 9 },
      page: { accounts: [KEY_B], activeAccount: '', network: 'direct', logLevel: 'info' },
      connected: [],
      level: [],
    },
  ];

  it.each(cases)('once it reads again its values stand, with $name changed meanwhile written over them', async (c) => {
    const host = new FakeHost({ store: c.file, storeFails: '设置文件 config.json 不是有效的 JSON' });
    const { state } = renderPage(host);
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法读取：设置文件 config.json 不是有效的 JSON');
    expect(state.current?.accounts).toEqual([]);

    // Still unreadable: the changes hold for this page life, the file stays as it was.
    await act(() => c.meanwhile(state.current!));
    expect(screen.getByRole('alert')).toHaveTextContent('设置无法读取：');
    expect(Object.fromEntries(host.store)).toEqual(c.file);
    const connectedBefore = host.callsOf('set_account').length;

    // Mended; then any one change.
    host.storeFails = false;
    await act(async () => state.current!.setDefaultCertId(9));
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    await waitFor(() => expect(Object.fromEntries(host.store)).toEqual(c.written));
    expect(state.current).toMatchObject({ ...c.page, defaultCertId: 9, unsavedAccounts: [] });
    await waitFor(() =>
      expect(host.callsOf('set_account').slice(connectedBefore).map((x) => [x.args.accountKey, x.args.network])).toEqual(
        c.connected,
      ),
    );
    expect(host.callsOf('set_log_level').map((x) => x.args.level)).toEqual(c.level);
    await waitFor(() => expect(state.current?.accountReady).toBe(c.page.activeAccount !== ''));
  });

  it('once mended, are read again within 5 s or when the window regains focus, without another change', async () => {
    for (const notice of ['timer', 'focus'] as const) {
      const timers = manualTimers();
      const host = new FakeHost({ store: fullFile, storeFails: 'not JSON' });
      const { state, unmount } = renderPage(host);
      expect(await screen.findByRole('alert')).toHaveTextContent('设置无法读取：not JSON');
      expect(timers.delays()).toEqual([5000]);
      await act(async () => {
        state.current!.setAccounts((prev) => [...prev, KEY_A]);
        await state.current!.setLogLevel('warn');
      });
      // Held by the native store, never written into the page's copy of the file.
      expect(host.callsOf('shell:store.set')).toEqual([]);
      expect(host.callsOf('shell:store.hold').map((c) => c.args.key)).toEqual(['accounts', 'log_level']);

      // Still broken: tried again, the file left as it is.
      await act(async () => timers.fire());
      await waitFor(() => expect(timers.delays()).toEqual([5000]));
      expect(screen.getByRole('alert')).toHaveTextContent('设置无法读取：not JSON');
      expect(Object.fromEntries(host.store)).toEqual(fullFile);

      host.storeFails = false;
      if (notice === 'timer') await act(async () => timers.fire());
      else act(() => void window.dispatchEvent(new Event('focus')));
      await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
      expect(Object.fromEntries(host.store)).toEqual({ ...fullFile, accounts: `${KEY_B},${KEY_C},${KEY_A}`, log_level: 'warn' });
      expect(state.current).toMatchObject({ accounts: [KEY_B, KEY_C, KEY_A], unsavedAccounts: [], logLevel: 'warn', network: 'local' });
      expect(timers.delays()).toEqual([]);
      unmount();
      resetStoreForTests();
      resetSettingsWriterForTests();
    }
  });

  it('keep the changes held meanwhile through a reload of the page', async () => {
    const host = new FakeHost({ store: fullFile, storeFails: 'not JSON' });
    const first = renderPage(host);
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法读取：not JSON');
    await act(async () => {
      first.state.current!.setAccounts((prev) => [...prev, KEY_A]);
      await first.state.current!.applyAccount(KEY_A, first.state.current!.network);
    });
    await waitFor(() => expect(host.callsOf('shell:store.hold')).toHaveLength(2));

    // The web process died: a new page life on the same native side.
    first.unmount();
    resetStoreForTests();
    resetSettingsWriterForTests();
    const timers = manualTimers();
    const { state } = renderPage(host);
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法读取：not JSON');
    host.storeFails = false;
    await act(async () => timers.fire());
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    expect(Object.fromEntries(host.store)).toEqual({ ...fullFile, accounts: `${KEY_B},${KEY_C},${KEY_A}`, active_account: KEY_A });
    await waitFor(() => expect(state.current).toMatchObject({ activeAccount: KEY_A, network: 'local' }));
  });

  it('show the save notice in its place once the file opens but cannot be saved', async () => {
    const host = new FakeHost({ storeFails: 'not JSON' });
    const { state } = renderPage(host);
    expect(await screen.findByRole('alert')).toHaveTextContent('设置无法读取：not JSON');
    host.storeFails = false;
    host.saveFails = 'read-only file system';
    await act(async () => state.current!.setDefaultCertId(3));
    await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('设置无法保存：read-only file system'));
    host.saveFails = false;
    await act(async () => state.current!.setDefaultCertId(4));
    await waitFor(() => expect(screen.queryByRole('alert')).not.toBeInTheDocument());
    // Only the change: no default the user never chose.
    expect(Object.fromEntries(host.store)).toEqual({ default_cert_id: 4 });
  });
});

describe('settings another program wrote meanwhile', () => {
  it('keep its changes: only what the user changed is written over them', async () => {
    const host = new FakeHost({ store: { accounts: `${KEY_A},${KEY_B}`, active_account: KEY_A, network: 'cdn' } });
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accounts).toEqual([KEY_A, KEY_B]));

    // An editor adds an account and changes the mode; the page does not know.
    host.store = new Map([...host.store, ['accounts', `${KEY_A},${KEY_B},${KEY_C}`], ['network', 'local']]);
    await act(async () => state.current!.setAccounts((prev) => prev.filter((k) => k !== KEY_B)));
    await act(async () => state.current!.setDefaultCertId(4));
    await waitFor(() => expect(host.store.get('default_cert_id')).toBe(4));
    expect(Object.fromEntries(host.store)).toEqual({
      accounts: `${KEY_A},${KEY_C}`,
      active_account: KEY_A,
      network: 'local',
      default_cert_id: 4,
    });
  });
});

describe('shared state operations', () => {
  it('drops a user record that arrives after the account was switched', async () => {
    const host = new FakeHost({ store: { accounts: `${KEY_A},${KEY_B}`, active_account: KEY_A } });
    const replies = host.hold('get_user_info');
    const { state } = renderPage(host);
    await waitFor(() => expect(replies.length).toBeGreaterThan(0));

    await act(() => state.current!.applyAccount(KEY_B, 'direct'));
    await waitFor(() => expect(replies.length).toBe(2));
    await act(async () => replies[0].resolve(user(KEY_A, 1, 'Old account')));
    expect(state.current?.userInfo).toBeNull();
    await act(async () => replies[1].resolve(user(KEY_B, 2, 'New account')));
    expect(state.current?.userInfo?.name).toBe('New account');
    expect(screen.queryByText('Old account')).not.toBeInTheDocument();
    expect(host.store.get('active_account')).toBe(KEY_B);
  });

  it('lets only the latest software list through and keeps the old one when a refresh fails', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    host.on('get_user_info', user(KEY_A, 1, 'A'));
    const lists = host.hold('get_my_software');
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accountReady).toBe(true));

    // The sign page may have asked for the list already; only the two calls below count.
    const earlier = lists.length;
    let first: Promise<unknown>;
    let second: Promise<unknown>;
    act(() => {
      first = state.current!.refreshSoftware();
      second = state.current!.refreshSoftware();
    });
    await act(async () => {
      lists[earlier + 1].resolve([{ id: 2 }]);
      await second;
      lists[earlier].resolve([{ id: 1 }]);
      await first;
    });
    expect(state.current?.mySoftware).toEqual([{ id: 2 }]);

    host.fail('get_my_software', 'boom');
    await act(async () => expect(await state.current!.refreshSoftware()).toBeNull());
    expect(state.current?.mySoftware).toEqual([{ id: 2 }]);
  });

  it('rolls the network back and passes the failure on when set_account rejects', async () => {
    const host = new FakeHost({ store: { accounts: KEY_A, active_account: KEY_A } });
    host.on('get_user_info', user(KEY_A, 1, 'A'));
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.accountReady).toBe(true));

    host.fail('set_account', '账户未就绪');
    let failure: unknown;
    await act(() => state.current!.setNetwork('cdn').catch((e) => (failure = e)));
    expect(failure).toBe('账户未就绪');
    expect(state.current?.network).toBe('direct');
    expect(host.store.has('network')).toBe(false);
  });

  it('only writes the network without a ready account', async () => {
    const host = new FakeHost();
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.initLoading).toBe(false));
    await act(() => state.current!.setNetwork('local'));
    expect(host.callsOf('set_account')).toHaveLength(0);
    expect(host.store.get('network')).toBe('local');
    expect(state.current?.network).toBe('local');
  });

  it('rolls the log level back when the native call rejects', async () => {
    const host = new FakeHost();
    host.fail('set_log_level', '未知的日志等级: loud');
    const { state } = renderPage(host);
    await waitFor(() => expect(state.current?.initLoading).toBe(false));
    let failure: unknown;
    await act(() => state.current!.setLogLevel('loud').catch((e) => (failure = e)));
    expect(failure).toBe('未知的日志等级: loud');
    expect(state.current?.logLevel).toBe('info');
    expect(host.store.has('log_level')).toBe(false);
  });

  it('refuses useApp outside the provider', () => {
    function Lost() {
      useApp();
      return null;
    }
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Lost />)).toThrow('useApp 必须在 AppProvider 内使用');
    } finally {
      console.error = quiet;
    }
  });
});

