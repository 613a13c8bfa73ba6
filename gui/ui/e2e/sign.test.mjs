// The sign screen in headless Chromium: a dropped folder signed end to end against a fake host.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FakeHost } from '../test-support/fake-host.js';
import { openPage, screenshot, until, useBrowser } from './harness.mjs';

const KEY = '11111111-aaaa-4bbb-8ccc-000000000001';
const FILES = ['/home/u/build/app.exe', '/home/u/build/lib/core.dll', '/home/u/build/setup.msi'];
const TIMINGS = { local_ms: 310, cloud_ms: 1840, timestamp_ms: 620, notarize_ms: 0, total_ms: 2770, cloud_timestamp: false };

function signHost() {
  const host = new FakeHost({ store: { accounts: KEY, active_account: KEY } });
  host.on('get_user_info', { id: 7, name: '张三', key: KEY, accountFrom: '2025-01-01', accountEnd: '2099-12-31', signCount: 12 });
  host.on('get_my_certs', [{ id: 31, fullName: 'Example Software Ltd', allowFormats: ['exe', 'dll', 'msi'] }]);
  host.on('get_my_software', [{ id: 1, status: 'pass', fileName: 'app.exe' }]);
  host.on('get_my_reviews', []);
  host.on('expand_paths', ({ paths }) => (paths[0] === '/home/u/build' ? FILES.map((path) => ({ name: path.split('/').pop(), path })) : []));
  host.on('get_pwd_status', 'set_ok');
  host.on('get_cached_password', null);
  host.on('verify_password', ({ password }) => password === 'k8x2');
  return host;
}

const env = useBrowser();

describe('sign screen', () => {
  it('drops a folder, verifies the password, follows progress and shows the results', async () => {
    const host = signHost();
    const runs = host.hold('sign_files_cmd');
    const { page, emit, errors, close } = await openPage(env.browser, env.server.url, host);
    try {
      await page.getByRole('combobox', { name: '证书' }).waitFor();
      await page.getByText('拖入文件 立即签名').waitFor();
      await page.getByText('SHA256 · 智能时间戳').waitFor();
      await screenshot(page, 'sign-empty');

      await emit('shell:drag-enter', { paths: ['/home/u/build'], position: { x: 400, y: 300 } });
      await page.getByText('松开即可签名').waitFor();
      await emit('shell:drag-drop', { paths: ['/home/u/build'], position: { x: 400, y: 300 } });

      const prompt = page.getByRole('dialog', { name: '请输入签名密码' });
      await prompt.waitFor();
      await prompt.getByLabel('密码').fill('wrong');
      await prompt.getByRole('button', { name: '验证并签名' }).click();
      await prompt.getByText('密码验证失败').waitFor();
      await prompt.getByLabel('密码').fill('k8x2');
      await prompt.getByLabel('密码').press('Enter');
      await until(() => runs.length === 1, 'sign_files_cmd');
      await prompt.waitFor({ state: 'detached' });

      const { args } = host.callsOf('sign_files_cmd')[0];
      assert.deepEqual(Object.keys(args), ['files', 'option', 'password', 'certId', 'timestampMode', 'runId']);
      assert.deepEqual(args.files, FILES);
      assert.deepEqual(args.option, { sha1: false, sha256: true, sha384: false, sha512: false, append: false });
      assert.equal(args.password, 'k8x2');
      assert.equal(args.certId, 31);
      assert.deepEqual(args.timestampMode, { mode: 'auto' });
      assert.match(args.runId, /^\d{13}-[0-9a-z]{1,6}$/);
      assert.deepEqual(host.commandOrder().filter((c) => ['expand_paths', 'get_pwd_status', 'get_cached_password', 'verify_password', 'sign_files_cmd'].includes(c)), [
        'expand_paths',
        'get_pwd_status',
        'get_cached_password',
        'verify_password',
        'verify_password',
        'sign_files_cmd',
      ]);

      const row = (path) => page.locator(`[data-testid="sign-row"][data-path="${path}"]`);
      const progress = (file, stage, label, extra = {}) =>
        emit('sign-progress', { runId: args.runId, file, stage, label, detail: null, timings: null, error: null, ...extra });
      await page.getByText('3 个文件 · 3 签名中').waitFor();
      await progress(FILES[0], 'digest', '正在计算摘要…');
      await progress(FILES[0], 'sign', '正在请求服务器签名…');
      await progress(FILES[1], 'timestamp', '正在添加时间戳…');
      await progress(FILES[1], 'sign', '正在请求服务器签名…');
      await progress(FILES[2], 'write', '正在覆盖文件…', { runId: 'another-run' });
      await row(FILES[0]).getByText('正在请求服务器签名…').waitFor();
      assert.equal(await row(FILES[0]).getByTestId('sign-bar').getAttribute('data-width'), '45');
      assert.equal(await row(FILES[1]).getByTestId('sign-row-line').textContent(), '正在添加时间戳…');
      assert.equal(await row(FILES[1]).getByTestId('sign-bar').getAttribute('data-width'), '65');
      assert.equal(await row(FILES[2]).getByTestId('sign-row-line').textContent(), '等待签名…');
      await screenshot(page, 'sign-progress');

      await progress(FILES[0], 'done', '签名完成', { timings: TIMINGS });
      runs[0].resolve([
        { ok: true, record_id: 5, not_upload_reason: null, file: FILES[0], error: null, code: null, verification: { signatures: 1, digest_algos: ['sha256'], timestamps: 1 }, timings: TIMINGS },
        { ok: false, record_id: null, not_upload_reason: null, file: FILES[1], error: '该文件尚未通过审核', code: 'rule_empty', verification: null, timings: null },
      ]);

      await page.getByText('3 个文件 · 1 成功 · 2 失败').waitFor();
      await row(FILES[0]).getByText('总耗时 2.77 秒    云签名 1.84 秒    时间戳 0.62 秒    本地处理 0.31 秒').waitFor();

      // The first success brings the tips, modal over the queue.
      const tips = page.getByRole('dialog', { name: '签名成功！' });
      await tips.waitFor();
      await screenshot(page, 'sign-tips');
      await tips.getByLabel('不再弹出此提醒').check();
      await tips.getByRole('button', { name: '知道了' }).click();
      await until(() => host.store.get('never_show_sign_ok_hint') === true, 'the tips flag');
      await tips.waitFor({ state: 'detached' });
      await row(FILES[0]).getByText('已覆盖源文件').waitFor();
      assert.equal(await row(FILES[0]).locator('.sign-row-status').textContent(), '签名完成');
      await row(FILES[1]).getByText('该文件尚未通过审核').waitFor();
      await row(FILES[1]).getByRole('button', { name: '提交审核' }).waitFor();
      await row(FILES[2]).getByText('未收到该文件的签名结果').waitFor();
      await page.getByRole('button', { name: '重试失败（2）' }).waitFor();
      await screenshot(page, 'sign-results');

      assert.ok(host.callsOf('get_user_info').length >= 2, 'the sign count is read again after the run');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('places the toolbar by window width and opens the preferences from the summary', async () => {
    const host = signHost();
    host.on('get_timestamp_servers', [{ name: 'Alpha', address: 'http://ts.alpha.example' }]);
    const { page, close } = await openPage(env.browser, env.server.url, host, { width: 800, height: 700 });
    try {
      await page.getByRole('combobox', { name: '证书' }).waitFor();
      assert.equal(await page.locator('header .sign-toolbar').count(), 1);
      assert.equal(await page.locator('.cert-bar .sign-toolbar').count(), 0);
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.locator('.cert-bar .sign-toolbar').waitFor();
      assert.equal(await page.locator('header .sign-toolbar').count(), 0);

      await page.getByRole('button', { name: 'SHA256 · 智能时间戳' }).click();
      const dialog = page.getByRole('dialog', { name: '签名偏好' });
      await dialog.getByRole('checkbox', { name: /SHA1\b/ }).check();
      await dialog.getByRole('radio', { name: '不加时间戳' }).check();
      await dialog.getByRole('button', { name: '保存' }).click();
      await page.getByRole('button', { name: 'SHA1 + SHA256 · 不加时间戳' }).waitFor();
      await until(() => host.store.get('sign_prefs')?.timestamp?.mode === 'none', 'the stored preferences');
    } finally {
      await close();
    }
  });
});
