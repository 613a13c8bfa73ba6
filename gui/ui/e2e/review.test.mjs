// The review road in headless Chromium: the sign page's gate hands a file to the wizard, the wizard lists the
// installer and submits, the software tab shows the new review and polls on the page's own (controlled) clock.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FakeHost } from '../test-support/fake-host.js';
import { file, listing, review as baseReview } from '../test-support/records.js';
import { openPage, screenshot, until, useBrowser } from './harness.mjs';

const KEY = '11111111-aaaa-4bbb-8ccc-000000000001';
const SETUP = '/home/u/dist/setup.exe';
const UPLOADED = {
  fileLink: 'https://files.example/review/8f2c',
  fileName: 'setup.exe',
  fileSize: 5_452_595,
  fileFormat: 'exe',
  scode: '0cc175b9c0f1b6a831c399e269772661',
  scodeV2: 'KERNEL32.ExitProcess,USER32.MessageBoxW',
  scodeV3: '',
};

const row = (path, extra = {}) => file(path, { size: 40_960, compressed: true, ...extra });

const FILES = [
  row('Tool/App.exe', { size: 1_310_720 }),
  row('tool/app.exe', { size: 1_310_720 }),
  row('uninst.exe', { sizeKind: 'stored', size: 52_000 }),
  row('Tool/plugins/render.dll'),
  row('Tool/x/launcher.exe', { runtimePath: true, note: '路径含安装时变量 $0' }),
  row('Tool/readme.txt'),
  row('$PLUGINSDIR/extra.7z', { kind: 'other' }),
  row('Tool/external.dll', { extractable: false, sizeKind: 'unknown', size: 0 }),
];
const LISTING = listing(FILES, {
  totalSizeKind: 'stored',
  warnings: ['已忽略 4 个安装器临时文件（$PLUGINSDIR / $TEMP / $EXEDIR）。'],
  sourcePath: SETUP,
  sourceSize: 5_452_595,
});

const review = (id, status, extra = {}) =>
  baseReview(id, status, { userId: 7, createdAt: '2026-12-13T02:10:00Z', fileName: 'setup.exe', fileSize: 5_452_595, ...extra });

function reviewHost() {
  const host = new FakeHost({ store: { accounts: KEY, active_account: KEY } });
  let reviews = [];
  host.reviews = (list) => {
    reviews = list;
  };
  host.on('get_user_info', { id: 7, name: '张三', key: KEY, accountFrom: '2025-01-01', accountEnd: '2099-12-31', signCount: 12 });
  host.on('get_my_certs', [{ id: 31, fullName: 'Example Software Ltd', allowFormats: ['exe'] }]);
  host.on('get_my_software', [{ id: 3, status: 'reviewing', fileName: 'old.exe' }]);
  host.on('get_my_reviews', () => reviews);
  host.on('expand_paths', ({ paths }) => paths.map((path) => ({ name: path.split('/').pop(), path })));
  host.on('get_software_entries', []);
  host.on('upload_review', UPLOADED);
  host.on('parse_installer', LISTING);
  host.on('submit_software_review', 55);
  return host;
}

const env = useBrowser();

describe('review road', () => {
  it('gate → wizard → inner files → submit, then the software tab polls and a review is cancelled', async () => {
    const host = reviewHost();
    const { page, emit, errors, close } = await openPage(env.browser, env.server.url, host, { clock: true });
    try {
      await page.getByText('拖入文件 立即签名').waitFor();
      await until(() => host.callsOf('get_my_software').length > 0, 'the sign page loads the software list');
      await emit('shell:drag-drop', { paths: [SETUP], position: { x: 400, y: 300 } });

      const wizard = page.getByRole('dialog');
      await wizard.getByText('首次签名要审核哦').waitFor();
      await wizard.getByText('已上传').waitFor();
      await wizard.getByText('5.2 MB').waitFor();
      assert.deepEqual(host.callsOf('upload_review').map((c) => c.args), [{ filePath: SETUP }]);
      await wizard.getByPlaceholder('请简单描述软件功能...').fill('渲染工具');
      await wizard.getByPlaceholder('请输入官网链接，有官网会大大加快审核速度').fill('https://tool.example');
      await screenshot(page, 'review-file');
      await wizard.getByRole('button', { name: '确认' }).click();

      await wizard.getByRole('button', { name: /全新软件/ }).click();
      await wizard.getByText('正在解析安装包内部文件…').waitFor();
      await until(() => host.callsOf('parse_installer').length === 1, 'parse_installer');
      await page.clock.runFor(300);
      await wizard.getByText('选择需要签名的内部文件').waitFor();
      assert.deepEqual(host.callsOf('parse_installer')[0].args, { path: SETUP });
      await wizard.getByText('NSIS 3 · lzma · 固实压缩 · 8 条记录 · 去重后 6 个文件 · 已忽略 4 个安装器临时文件').waitFor();
      await wizard.getByText('当前显示 5 个 / 共 6 个文件').waitFor();
      const names = await wizard.getByTestId('listing-row').evaluateAll((rows) => rows.map((r) => r.textContent));
      assert.equal(names.length, 5);
      assert.match(names[0], /^uninst\.exe≈ 50\.8 KB$/);
      assert.match(names[1], /^Tool\/App\.exe×21\.3 MB$/);
      assert.match(names[4], /^Tool\/plugins\/render\.dll/);
      await wizard.getByRole('button', { name: '全选当前结果' }).click();
      await wizard.getByText('已选 4 个内部文件').waitFor();
      await wizard.getByRole('checkbox', { name: '选择 uninst.exe' }).click();
      await wizard.getByText('已选 3 个内部文件').waitFor();
      await screenshot(page, 'review-inner-files');

      // The service knows the new review from the moment it accepts it.
      host.on('submit_software_review', ({ innerFiles }) => {
        host.reviews([review(55, 'processing', { innerFiles }), review(54, 'pending', { fileName: 'helper.exe' })]);
        return 55;
      });
      const loads = () => host.callsOf('get_my_reviews').length;
      const loadsBefore = loads();
      await wizard.getByRole('button', { name: '提交审核' }).click();
      await wizard.getByText('提交成功，请等待审核').waitFor();
      await screenshot(page, 'review-success');
      const { args } = host.callsOf('submit_software_review')[0];
      assert.deepEqual(Object.keys(args), [
        'fileLink', 'fileName', 'fileSize', 'fileFormat', 'scode', 'scodeV2', 'scodeV3',
        'targetId', 'parentId', 'description', 'website', 'reviewType', 'fileDetection', 'innerFiles',
      ]);
      assert.deepEqual(args, {
        ...UPLOADED,
        targetId: 0,
        parentId: 0,
        description: '渲染工具',
        website: 'https://tool.example',
        reviewType: 'create_new',
        fileDetection: 'auto_nsis',
        innerFiles: ['Tool/App.exe', 'Tool/plugins/render.dll', 'Tool/x/launcher.exe'],
      });

      await wizard.getByRole('button', { name: '完成' }).click();
      await wizard.waitFor({ state: 'detached' });
      await page.getByRole('heading', { level: 1, name: '我的软件列表' }).waitFor();
      await page.getByText('近 7 天的软件审核提交记录 · 每 10 秒自动刷新').waitFor();
      await page.getByText('Tool/plugins/render.dll').waitFor();
      assert.equal(loads(), loadsBefore + 1);
      await screenshot(page, 'software-reviews');

      await page.clock.runFor(9_900);
      assert.equal(loads(), loadsBefore + 1);
      host.reviews([review(55, 'pass'), review(54, 'pending', { fileName: 'helper.exe' })]);
      await page.clock.runFor(100);
      await until(() => loads() === loadsBefore + 2, 'the 10 s poll');
      await page.getByText('近 7 天的软件审核提交记录 · 每 60 秒自动刷新').waitFor();
      await page.clock.runFor(59_000);
      assert.equal(loads(), loadsBefore + 2);
      await page.clock.runFor(1_000);
      await until(() => loads() === loadsBefore + 3, 'the 60 s poll');

      host.on('cancel_my_review', ({ id }) => review(id, 'user_cancel', { fileName: 'helper.exe' }));
      const helper = page.getByTestId('review-row').filter({ hasText: 'helper.exe' });
      await helper.hover();
      await helper.getByRole('button', { name: '取消审核' }).click();
      const dialog = page.getByRole('dialog', { name: '取消审核' });
      await dialog.getByText('确定取消 helper.exe 的审核吗？').waitFor();
      await screenshot(page, 'software-cancel');
      await dialog.getByRole('button', { name: '确认取消' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual(host.callsOf('cancel_my_review').map((c) => c.args), [{ id: 54 }]);
      await helper.getByText('已取消').waitFor();
      await page.getByText('近 7 天的软件审核提交记录', { exact: true }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
