import react from '@vitejs/plugin-react';
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// The jobs the README names for every test run: one worker per job, so a busy machine is not
// asked for more workers than it gave the run.
const workers = Number.parseInt(process.env.CTEST_PARALLEL_LEVEL ?? '', 10) || availableParallelism();

// One script and one style sheet: the native side embeds exactly the files of dist/.
export default defineConfig({
  plugins: [react()],
  build: {
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    // Tests wait for what they need; these limits only end a test that hangs, and load must never
    // reach them.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    maxWorkers: workers,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
