import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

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
    // Whole-page tests type through every key; the machine is shared with native builds.
    testTimeout: 20_000,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
