// Serves the built page and opens it in Debian's Chromium with a fake host behind the bridge object.
import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
export const DIST = join(ROOT, 'dist');
export const ARTIFACTS = join(ROOT, 'e2e-artifacts');
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function serveDist() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`${DIST} has no built page: run the build first`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() });
    });
  });
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

/**
 * Opens the page with `host` answering every bridge call; only the bridge object is fake. With `clock` the
 * page's time stands still until the test moves it (page.clock.runFor).
 */
export async function openPage(browser, url, host, { width = 1000, height = 700, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await context.exposeBinding('__hostInvoke', (_src, cmd, args) => host.invokeEnvelope(cmd, args));
  await context.addInitScript(() => {
    const on = new Map();
    window.__TARVOK__ = {
      invoke: (cmd, args = {}) =>
        window.__hostInvoke(cmd, args).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
      listen: (ev, fn) => {
        on.set(ev, (on.get(ev) ?? new Set()).add(fn));
        return () => on.get(ev).delete(fn);
      },
    };
    window.__hostEmit = (ev, payload) => on.get(ev)?.forEach((fn) => fn(payload));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.goto(url);
  return {
    page,
    errors,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__hostEmit(e, p), [event, payload]),
    close: () => context.close(),
  };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

/** Waits until `check` holds, polling the host's records; the limit only ends a hang. */
export async function until(check, what, ms = 60_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** The page server and the browser of one test file: started before its tests, stopped after them. */
export function useBrowser() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await serveDist();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}
