// The built page in headless Chromium, its real bridge module talking to a fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FakeHost, deferred } from '../test-support/fake-host.js';
import { openPage, screenshot, until, useBrowser } from './harness.mjs';

const KEY_A = '11111111-aaaa-4bbb-8ccc-000000000001';
const KEY_B = '22222222-aaaa-4bbb-8ccc-000000000002';
const users = {
  [KEY_A]: { id: 7, name: '张三', key: KEY_A, accountFrom: '2025-01-01', accountEnd: '2099-12-31', signCount: 12 },
  [KEY_B]: { id: 42, name: 'Bob', key: KEY_B, accountFrom: '2025-02-01', accountEnd: '2099-06-30', signCount: 3 },
};

function accountsHost(store) {
  const host = new FakeHost({ store });
  let current = store.active_account ?? '';
  host.on('set_account', ({ accountKey }) => {
    current = accountKey;
    return null;
  });
  host.on('get_user_info', () => users[current]);
  host.on('probe_account', ({ accountKey }) => {
    if (!users[accountKey]) throw '账户不存在';
    return users[accountKey];
  });
  return host;
}

const env = useBrowser();

describe('built page', () => {
  it('boots: init_app, settings, the saved account, then the window and the splash', async () => {
    const host = accountsHost({ accounts: KEY_A, active_account: KEY_A, network: 'cdn' });
    const { page, errors, close } = await openPage(env.browser, env.server.url, host);
    try {
      assert.equal(await page.title(), 'Tarvok');
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      await page.getByTestId('account-card').getByText('张三').waitFor();
      await page.getByText('ID 880007 · 已签名 12 次').waitFor();
      await until(() => host.callsOf('close_splash').length === 1, 'close_splash');
      const order = host.commandOrder();
      assert.deepEqual(
        order.filter((c) => ['init_app', 'get_data_dir', 'set_account', 'get_user_info'].includes(c)),
        ['init_app', 'get_data_dir', 'set_account', 'get_user_info'],
      );
      assert.ok(order.indexOf('shell:window.show') < order.indexOf('close_splash'));
      assert.equal(host.callsOf('init_app').length, 1);
      assert.deepEqual(host.callsOf('set_account')[0].args, { accountKey: KEY_A, network: 'cdn' });
      for (const [tab, name] of [
        ['立即签名', 'tab-sign'],
        ['我的软件列表', 'tab-software'],
        ['在线技术支持', 'tab-support'],
        ['设置', 'tab-settings'],
      ]) {
        await page.getByRole('button', { name: tab, exact: true }).click();
        await page.getByRole('heading', { level: 1, name: tab }).waitFor();
        if (tab === '在线技术支持') {
          const qr = page.getByRole('img', { name: '技术支持微信二维码' });
          await qr.waitFor();
          assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0), 'the QR picture loads');
        }
        await screenshot(page, name);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('shows a failed remote configuration in the header and an account that is not ready', async () => {
    const host = accountsHost({ accounts: KEY_A, active_account: KEY_A });
    host.fail('init_app', 'HTTP 502 Bad Gateway');
    host.fail('set_account', 'config not loaded');
    const { page, close } = await openPage(env.browser, env.server.url, host);
    try {
      await page.getByText('远端配置加载失败：HTTP 502 Bad Gateway').waitFor();
      await page.getByText('账户信息未就绪').waitFor();
      assert.equal(host.callsOf('check_update').length, 0);
    } finally {
      await close();
    }
  });

  it('account centre: adds, copies and switches accounts', async () => {
    const host = accountsHost({ accounts: KEY_A, active_account: KEY_A });
    const { page, errors, close } = await openPage(env.browser, env.server.url, host);
    try {
      await page.getByTestId('account-card').click();
      await page.getByRole('heading', { level: 1, name: '用户中心' }).waitFor();
      await page.getByText('用户编号 ID 880007').waitFor();
      await screenshot(page, 'tab-account');

      await page.getByRole('button', { name: '复制' }).click();
      await page.getByRole('button', { name: '已复制' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), KEY_A);

      await page.getByRole('button', { name: '添加新账户' }).click();
      await page.getByLabel('账户密钥').fill(`  ${KEY_B} `);
      await page.getByLabel('账户密钥').press('Enter');
      await page.getByRole('heading', { level: 2, name: 'Bob' }).waitFor();
      assert.equal(host.store.get('accounts'), `${KEY_A},${KEY_B}`);
      assert.equal(host.store.get('active_account'), KEY_B);

      await page.getByTestId(`account-row-${KEY_A}`).click();
      await page.getByRole('heading', { level: 2, name: '张三' }).waitFor();
      assert.equal(host.store.get('active_account'), KEY_A);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('update dialog: background download with progress, then the installer', async () => {
    const host = new FakeHost();
    host.on('check_update', {
      info: { latest: 'v2.5.0', date: '2026-12-01', description: '修复若干问题', website: '', url: 'https://u.example/s.exe' },
      blocked: false,
      current: 'v2.4.0',
      oneClick: true,
      downloadPage: 'https://u.example/',
    });
    const download = deferred();
    host.on('download_update', () => download.promise);
    const installed = deferred();
    host.on('install_update', () => {
      installed.resolve();
      return new Promise(() => {});
    });
    const { page, emit, close } = await openPage(env.browser, env.server.url, host);
    try {
      const dialog = page.getByRole('dialog');
      await dialog.getByText('发现新版本 v2.5.0').waitFor();
      await until(() => host.callsOf('download_update').length === 1, 'the background download');
      assert.deepEqual(host.callsOf('download_update')[0].args, { url: 'https://u.example/s.exe', version: 'v2.5.0' });

      await dialog.getByRole('button', { name: '一键升级（1秒）' }).click();
      await emit('update-download-progress', { downloaded: 524_288, total: 1_048_576 });
      await dialog.getByText('正在下载更新… 512 KB / 1.0 MB').waitFor();
      await screenshot(page, 'update-dialog');
      download.resolve(null);
      await installed.promise;
      await dialog.getByText('正在安装，应用即将自动重启…').waitFor();
    } finally {
      await close();
    }
  });
});
