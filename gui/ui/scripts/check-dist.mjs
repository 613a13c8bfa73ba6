#!/usr/bin/env node
// Asserts the shape of the built page that the program embeds: one page, one module script, one style
// sheet, the icon at the root, the QR picture and the row spinner as files of their own, and no inline
// script.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = process.argv[2] ?? fileURLToPath(new URL('../dist', import.meta.url));
const failures = [];
const check = (ok, text) => {
  if (!ok) failures.push(text);
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [relative(dist, p).split('\\').join('/')];
  });
}

const files = walk(dist).sort();
const js = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f));
const css = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f));
const qr = files.filter((f) => /^assets\/qrcode-[\w-]+\.png$/.test(f));
const spinner = files.filter((f) => /^assets\/spinner-[\w-]+\.png$/.test(f));
const icons = files.filter((f) => /^[^/]+\.svg$/.test(f));
check(files.includes('index.html'), 'index.html is missing');
check(js.length === 1, `expected one script under assets/, found ${js.length}`);
check(css.length === 1, `expected one style sheet under assets/, found ${css.length}`);
check(qr.length === 1, `expected the QR picture under assets/, found ${qr.length}`);
check(spinner.length === 1, `expected the row spinner under assets/, found ${spinner.length}`);
check(icons.length === 1, `expected one SVG icon at the root, found ${icons.length}`);
const known = new Set(['index.html', ...js, ...css, ...qr, ...spinner, ...icons]);
for (const f of files) check(known.has(f), `unexpected file ${f}`);

if (files.includes('index.html')) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  check(/<html lang="zh-CN">/.test(html), 'page language is not zh-CN');
  check(/<title>Tarvok<\/title>/.test(html), 'page title is not "Tarvok"');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  check(scripts.length === 1, `expected one script tag, found ${scripts.length}`);
  for (const [, attrs, body] of scripts) {
    check(body.trim() === '', 'inline script body');
    check(/type="module"/.test(attrs), 'script is not a module');
    check(js.length === 1 && attrs.includes(`src="/${js[0]}"`), 'script tag does not name the built script');
  }
  const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
  check(sheets.length === 1, `expected one style sheet link, found ${sheets.length}`);
  check(css.length === 1 && sheets.some(([tag]) => tag.includes(`href="/${css[0]}"`)), 'link does not name the style sheet');
  check(icons.length === 1 && new RegExp(`<link\\b[^>]*rel="icon"[^>]*href="/${icons[0]}"`).test(html), 'icon link missing');
  check((html.match(/<div id="root"><\/div>/g) ?? []).length === 1, 'expected one root element');
  check(!/\son[a-z]+=/i.test(html), 'inline event handler');
}
if (js.length === 1 && qr.length === 1) {
  const code = readFileSync(join(dist, js[0]), 'utf8');
  check(code.includes(`/${qr[0]}`), 'the script does not name the QR picture');
  check(!/\bimport\(/.test(code), 'the script loads code dynamically');
}

if (failures.length > 0) {
  console.error(`check-dist: ${dist} has the wrong shape:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log(`check-dist: ${files.length} files, shape ok`);
