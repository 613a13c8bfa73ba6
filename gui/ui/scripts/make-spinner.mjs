#!/usr/bin/env node
// Writes src/assets/spinner.png: the signing row's spinner as an animated PNG (the loader circle of
// the icon set, 8 turns a second, in the page's primary colour). An image advances on its own
// timer and repaints only itself; a CSS animation has the page update its style 60 times a second
// for as long as any row is signing, in the web process and again in the program that draws it.
// Run it again after changing the colour or the shape.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const SIZE = 32; // drawn at 16 CSS pixels: sharp at twice the density
const FRAMES = 8;
const DELAY_MS = 125;
const RGB = [0x25, 0x63, 0xeb]; // --primary
const SUB = 4; // samples per pixel edge

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const u16 = (n) => {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(n);
  return b;
};
const chunk = (kind, data) => {
  const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
  return Buffer.concat([u32(data.length), body, u32(crc32(body))]);
};

// The icon's arc: radius 9, width 2, 288 degrees with round ends, in a 24-unit box.
function frame(turn) {
  const scale = SIZE / 24;
  const rad = (deg) => (deg * Math.PI) / 180;
  const ends = [turn, turn + 288].map((a) => [9 * Math.cos(rad(a)), 9 * Math.sin(rad(a))]);
  const rows = [];
  for (let y = 0; y < SIZE; y++) {
    const row = [0];
    for (let x = 0; x < SIZE; x++) {
      let cover = 0;
      for (let sy = 0; sy < SUB; sy++) {
        for (let sx = 0; sx < SUB; sx++) {
          const px = (x + (sx + 0.5) / SUB) / scale - 12;
          const py = (y + (sy + 0.5) / SUB) / scale - 12;
          const along = (((Math.atan2(py, px) * 180) / Math.PI - turn) % 360 + 360) % 360;
          const onArc = along <= 288 && Math.abs(Math.hypot(px, py) - 9) <= 1;
          if (onArc || ends.some(([ex, ey]) => Math.hypot(px - ex, py - ey) <= 1)) cover++;
        }
      }
      row.push(...RGB, Math.round((255 * cover) / (SUB * SUB)));
    }
    rows.push(...row);
  }
  return deflateSync(Buffer.from(rows), { level: 9 });
}

const parts = [
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', Buffer.concat([u32(SIZE), u32(SIZE), Buffer.from([8, 6, 0, 0, 0])])),
  chunk('acTL', Buffer.concat([u32(FRAMES), u32(0)])),
];
let sequence = 0;
for (let i = 0; i < FRAMES; i++) {
  const control = [u32(sequence++), u32(SIZE), u32(SIZE), u32(0), u32(0), u16(DELAY_MS), u16(1000)];
  parts.push(chunk('fcTL', Buffer.concat([...control, Buffer.from([0, 0])])));
  const pixels = frame((i * 360) / FRAMES);
  parts.push(i === 0 ? chunk('IDAT', pixels) : chunk('fdAT', Buffer.concat([u32(sequence++), pixels])));
}
parts.push(chunk('IEND', Buffer.alloc(0)));
writeFileSync(fileURLToPath(new URL('../src/assets/spinner.png', import.meta.url)), Buffer.concat(parts));
