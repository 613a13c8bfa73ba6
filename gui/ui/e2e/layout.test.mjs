// Dialogs and narrow windows in headless Chromium: where the first focus goes, what holds up at the
// default and at the smallest window size, and the installer listing that must fit its step.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FakeHost } from '../test-support/fake-host.js';
import { file, listing } from '../test-support/records.js';
import { openPage, screenshot, until, useBrowser } from './harness.mjs';

const KEY = '11111111-aaaa-4bbb-8ccc-000000000001';
const DEFAULT_SIZE = { width: 1000, height: 700 };
// The main window's minimum size, as the shell sets it.
const MIN_SIZE = { width: 760, height: 520 };
const TIMINGS = { local_ms: 310, cloud_ms: 1840, timestamp_ms: 620, notarize_ms: 1250, total_ms: 4020, cloud_timestamp: false };
const CERT = {
  id: 31,
  fullName: 'Example Software Development Company Limited (Shenzhen Branch Office)',
  status: 'active',
  allowFormats: ['exe', 'dll'],
  notice: [
    {
      title: '证书将于 30 天后到期，请尽快联系技术支持办理续期手续',
      content: '续期说明见[续费页面](https://renew.example/cert)，或访问 https://help.example/renew 。',
      level: 'warning',
      probability: 100,
    },
  ],
};
const FILES = ['/home/u/build/a-very-long-application-name-for-testing-layout.exe', '/home/u/build/lib/core.dll'];

function signHost() {
  const host = new FakeHost({ store: { accounts: KEY, active_account: KEY, never_show_sign_ok_hint: true } });
  host.on('get_user_info', { id: 7, name: '张三', key: KEY, accountFrom: '2025-01-01', accountEnd: '2099-12-31', signCount: 12345 });
  host.on('get_my_certs', [CERT]);
  host.on('get_my_software', [{ id: 1, status: 'pass', fileName: 'a.exe' }]);
  host.on('get_my_reviews', []);
  host.on('expand_paths', ({ paths }) => paths.map((path) => ({ name: path.split('/').pop(), path })));
  host.on('get_pwd_status', 'no_password');
  host.on('sign_files_cmd', ({ files }) =>
    files.map((f) => ({ ok: true, record_id: 5, not_upload_reason: null, file: f, error: null, code: null, verification: null, timings: TIMINGS })),
  );
  return host;
}

function intersects(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

const env = useBrowser();

describe('dialog focus', () => {
  it('opens the certificate and notice dialogs by mouse and by Enter without a tooltip', async () => {
    const { page, errors, close } = await openPage(env.browser, env.server.url, signHost(), DEFAULT_SIZE);
    try {
      const details = page.getByRole('button', { name: '查看证书详情' });
      await page.getByRole('combobox', { name: '证书' }).waitFor();
      await page.locator('.cert-bar').getByRole('button', { name: CERT.notice[0].title }).waitFor();
      const cases = [
        ['证书详情', details],
        ['证书通知', page.locator('.cert-bar').getByRole('button', { name: CERT.notice[0].title })],
      ];
      for (const [title, opener] of cases) {
        for (const how of ['mouse', 'Enter']) {
          if (how === 'mouse') await opener.click();
          else {
            await opener.focus();
            await page.keyboard.press('Enter');
          }
          const dialog = page.getByRole('dialog', { name: title });
          await dialog.getByRole('button', { name: '续费页面' }).waitFor();
          // Give a bubble the time it would need to appear.
          await page.waitForTimeout(300);
          assert.equal(await page.getByRole('tooltip').count(), 0, `${title} opened by ${how}`);
          assert.ok(await dialog.evaluate((d) => d === document.activeElement), `${title} holds the focus`);
          if (title === '证书详情' && how === 'mouse') await screenshot(page, 'dialog-focus-cert-detail');
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('window sizes', () => {
  for (const size of [DEFAULT_SIZE, MIN_SIZE]) {
    it(`sign screen at ${size.width}x${size.height}: nothing overlaps, the bar's parts fit`, async () => {
      const { page, emit, errors, close } = await openPage(env.browser, env.server.url, signHost(), size);
      try {
        await page.getByRole('combobox', { name: '证书' }).waitFor();
        await emit('shell:drag-drop', { paths: FILES, position: { x: 400, y: 300 } });
        await page.getByText('2 个文件 · 2 成功').waitFor();
        const bar = await page.locator('.cert-bar').boundingBox();
        for (const part of ['.cert-bar select', '.cert-bar .notice-link', '.cert-bar .sign-toolbar, header .sign-toolbar']) {
          const box = await page.locator(part).first().boundingBox();
          assert.ok(box, part);
          if (!part.startsWith('.cert-bar .sign-toolbar')) {
            assert.ok(box.x + box.width <= bar.x + bar.width + 0.5, `${part} stays inside the certificate bar`);
          }
        }
        // The notice link is one line, cut with an ellipsis when it does not fit.
        const link = page.locator('.cert-bar .notice-link');
        const linkBox = await link.boundingBox();
        assert.ok(linkBox.height < 24, `the notice link keeps to one line (${linkBox.height}px)`);
        assert.ok(linkBox.width > 40, `the notice link keeps a readable width (${linkBox.width}px)`);
        const select = await page.locator('.cert-bar select').boundingBox();
        assert.ok(!intersects(select, linkBox), 'select and notice link');
        for (const path of FILES) {
          const row = page.locator(`[data-testid="sign-row"][data-path="${path}"]`);
          // The text's own extent: a line that overflows its box runs under the badges.
          const line = await row.getByTestId('sign-row-line').evaluate((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            const r = range.getBoundingClientRect();
            return { x: r.x, y: r.y, width: r.width, height: r.height };
          });
          const side = await row.locator('.sign-row-side').boundingBox();
          assert.ok(!intersects(line, side), `timings line and status badges of ${path} at ${size.width}px`);
          const rowBox = await row.boundingBox();
          assert.ok(side.x + side.width <= rowBox.x + rowBox.width + 0.5, 'the badges stay inside the row');
        }
        await screenshot(page, `sign-results-${size.width}x${size.height}`);

        await page.getByTestId('account-card').waitFor();
        const countBox = await page.getByTestId('account-card').getByText('已签名 12345 次').boundingBox();
        assert.ok(countBox.height < 20, `"已签名 12345 次" stays on one line (${countBox.height}px)`);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
});

const SETUP = '/home/u/dist/setup.exe';
const INNO = listing(
  Array.from({ length: 40 }, (_, i) => file(`{app}/bin/module-${String(i + 1).padStart(2, '0')}.dll`, { size: 40_960 + i })),
  {
    kind: 'inno',
    format: 'Inno Setup',
    version: '6.2.0',
    compression: 'lzma2',
    solid: true,
    warnings: [
      '有 3 个文件的数据位于外部磁盘文件中，未能列出其大小。',
      '安装包含有自定义脚本，部分文件的目标路径在安装时才确定。',
      '已忽略 2 个安装器临时文件（{tmp}）。',
    ],
    sourcePath: SETUP,
  },
);

function wizardHost() {
  const host = new FakeHost({ store: { accounts: KEY, active_account: KEY } });
  host.on('get_user_info', { id: 7, name: '张三', key: KEY, accountFrom: '2025-01-01', accountEnd: '2099-12-31', signCount: 12 });
  host.on('get_my_certs', [{ id: 31, fullName: 'Example Software Ltd', allowFormats: ['exe'] }]);
  host.on('get_my_software', []);
  host.on('get_my_reviews', []);
  host.on('expand_paths', ({ paths }) => paths.map((path) => ({ name: path.split('/').pop(), path })));
  host.on('get_software_entries', []);
  host.on('upload_review', { fileLink: 'https://files.example/r/1', fileName: 'setup.exe', fileSize: 5_000_000, fileFormat: 'exe', scode: 'x', scodeV2: '', scodeV3: '' });
  host.on('parse_installer', INNO);
  return host;
}

// Drops the installer on the software tab and goes on to the listing step of a new software.
async function openListingStep(page, host, emit) {
  await page.getByText('拖入文件 立即签名').waitFor();
  await until(() => host.callsOf('get_my_software').length > 0, 'the software list');
  await emit('shell:drag-drop', { paths: [SETUP], position: { x: 400, y: 300 } });
  const wizard = page.getByRole('dialog');
  await wizard.getByText('已上传').waitFor();
  await wizard.getByRole('button', { name: '确认' }).click();
  await wizard.getByRole('button', { name: /全新软件/ }).click();
  await wizard.getByText('当前显示 40 个 / 共 40 个文件').waitFor();
  // Let the step's slide-in end before measuring.
  await page.waitForTimeout(400);
  return wizard;
}

describe('review wizard', () => {
  for (const size of [DEFAULT_SIZE, MIN_SIZE]) {
    it(`at ${size.width}x${size.height} the Inno listing with warnings has one scroll area and its last row shows`, async () => {
      const host = wizardHost();
      const { page, emit, errors, close } = await openPage(env.browser, env.server.url, host, size);
      try {
        const wizard = await openListingStep(page, host, emit);

        const scrollers = await wizard.evaluate((panel) =>
          [...panel.querySelectorAll('*')]
            .filter((el) => {
              const s = getComputedStyle(el);
              return ['auto', 'scroll'].includes(s.overflowY) && el.scrollHeight > el.clientHeight + 1;
            })
            .map((el) => el.getAttribute('data-testid') ?? el.className),
        );
        assert.deepEqual(scrollers, ['listing-box'], 'only the list scrolls');

        const box = wizard.getByTestId('listing-box');
        await box.evaluate((el) => {
          el.scrollTop = el.scrollHeight;
        });
        const last = wizard.getByText('module-40.dll');
        await last.waitFor();
        const lastBox = await last.boundingBox();
        const footer = await wizard.locator('.dialog-footer').boundingBox();
        const listBox = await box.boundingBox();
        assert.ok(lastBox.y + lastBox.height <= footer.y, 'the last row ends above the footer');
        assert.ok(lastBox.y + lastBox.height <= listBox.y + listBox.height + 0.5, 'the last row ends inside the list');
        assert.ok(listBox.height >= 100, `the list keeps room for rows (${listBox.height}px)`);
        await screenshot(page, `review-inno-warnings-${size.width}x${size.height}`);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
});

// Six warnings, some long: the listing step at the smallest window must still reach every control.
const LONG_PATH = 'C:/Users/builder/AppData/Local/Temp/nsis-build-output/very/deep/folder/structure/payload-archive-with-a-long-name.7z';
const NSIS = listing(
  Array.from({ length: 40 }, (_, i) => file(`$INSTDIR/bin/module-${String(i + 1).padStart(2, '0')}.dll`, { size: 40_960 + i })),
  {
    kind: 'nsis',
    format: 'NSIS',
    version: '3.08',
    compression: 'lzma',
    solid: true,
    warnings: [
      `内部压缩包 ${LONG_PATH} 已损坏，未能列出其中的文件：数据错误（LZMA 流在第 1048576 字节处结束，超出了声明的解压大小）。`,
      `内部压缩包 ${LONG_PATH.replace('payload', 'second')} 已损坏，未能列出其中的文件。`,
      '有 2 个文件的目标路径来自安装时变量（$0 / $R0），已按安装根处理。',
      `内部压缩包 ${LONG_PATH.replace('payload', 'third')} 的目录超出了可读取的大小上限，已跳过。`,
      '安装包含有卸载程序，未列出。',
      '已忽略 3 个插件临时文件（$PLUGINSDIR）。',
    ],
    sourcePath: SETUP,
  },
);

describe('review wizard at the smallest window', () => {
  it('with six warnings: the body scrolls, list, search and select-all stay reachable, a failed submission shows', async () => {
    const host = wizardHost();
    host.on('parse_installer', NSIS);
    host.fail('submit_software_review', '提交失败：服务器繁忙，请稍后再试（错误代码 503）');
    const { page, emit, errors, close } = await openPage(env.browser, env.server.url, host, MIN_SIZE);
    try {
      const wizard = await openListingStep(page, host, emit);

      const body = wizard.locator('.dialog-body');
      const scrolls = await body.evaluate((el) => el.scrollHeight > el.clientHeight + 1);
      assert.ok(scrolls, 'the dialog body scrolls when the warnings leave too little room');
      const footer = await wizard.locator('.dialog-footer').boundingBox();
      // As a user gets there: the wheel over the body's own margin, never a scroll by script.
      const reachable = async (locator, what) => {
        const view = await body.boundingBox();
        await page.mouse.move(view.x + 6, view.y + view.height / 2);
        for (let i = 0; i < 40; i++) {
          const b = await locator.boundingBox();
          if (b.y >= view.y - 0.5 && b.y + b.height <= view.y + view.height + 0.5) {
            assert.ok(b.y + b.height <= footer.y + 0.5, `${what} ends above the footer`);
            return b;
          }
          await page.mouse.wheel(0, b.y < view.y ? -80 : 80);
          await page.waitForTimeout(30);
        }
        assert.fail(`${what} cannot be scrolled into the dialog body`);
      };
      await reachable(wizard.getByRole('searchbox', { name: '搜索文件路径' }), 'the search box');
      const list = await reachable(wizard.getByTestId('listing-box'), 'the file list');
      assert.ok(list.height >= 100, `the list keeps room for rows (${list.height}px)`);
      await reachable(wizard.getByRole('button', { name: '全选当前结果' }), '全选当前结果');
      await wizard.getByRole('button', { name: '全选当前结果' }).click();
      await wizard.getByText('已选 40 个内部文件').waitFor();
      await screenshot(page, 'review-nsis-six-warnings-760x520');

      await wizard.getByRole('button', { name: '提交审核' }).click();
      const failure = wizard.getByText('提交失败：服务器繁忙，请稍后再试（错误代码 503）');
      await failure.waitFor();
      const shown = await reachable(failure, 'the submission error');
      const listNow = await wizard.getByTestId('listing-box').boundingBox();
      assert.ok(!intersects(shown, listNow), 'the list does not cover the error');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('notice and focus at the smallest window', () => {
  it('a 120-character unbroken reason wraps with no sideways scroll, and the icons keep their size', async () => {
    const reason = 'E'.repeat(120);
    const host = new FakeHost({ store: { network: 'CDN' }, saveFails: reason });
    host.fail('init_app', `fetch remote config: ${'F'.repeat(120)}`);
    const { page, errors, close } = await openPage(env.browser, env.server.url, host, MIN_SIZE);
    try {
      const notice = page.locator('.save-error');
      await notice.getByText(`设置无法保存：${reason}`).waitFor();
      const sizes = await page.evaluate(() => {
        const root = document.scrollingElement;
        const n = document.querySelector('.save-error');
        const main = document.querySelector('.main');
        return {
          pageScrolls: root.scrollWidth > root.clientWidth,
          mainScrolls: main.scrollWidth > main.clientWidth,
          noticeOverflows: n.scrollWidth > n.clientWidth,
          noticeHeight: n.getBoundingClientRect().height,
          icons: [...document.querySelectorAll('.save-error svg, .header-error svg')].map((s) => {
            const r = s.getBoundingClientRect();
            return [r.width, r.height];
          }),
        };
      });
      assert.equal(sizes.pageScrolls, false, 'no sideways scroll of the page');
      assert.equal(sizes.mainScrolls, false, 'no sideways scroll of the main column');
      assert.equal(sizes.noticeOverflows, false, 'the notice holds its text');
      assert.ok(sizes.noticeHeight > 30, `the reason wraps onto more lines (${sizes.noticeHeight}px)`);
      assert.deepEqual(sizes.icons, [
        [16, 16],
        [16, 16],
      ]);
      await screenshot(page, 'settings-notice-long-reason-760x520');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('closing a dialog gives the keyboard focus back to the control that opened it', async () => {
    const { page, errors, close } = await openPage(env.browser, env.server.url, signHost(), MIN_SIZE);
    try {
      const opener = page.getByRole('button', { name: '签名偏好' });
      await opener.click();
      const dialog = page.getByRole('dialog', { name: '签名偏好' });
      await dialog.waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await opener.evaluate((el) => el === document.activeElement), 'the focus is back on 签名偏好');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
