import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { resetStoreForTests } from '../bridge/shell';
import { resetSettingsWriterForTests } from '../state/settingsWriter';

if (typeof window.requestAnimationFrame !== 'function') {
  window.requestAnimationFrame = (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 0) as unknown as number;
  window.cancelAnimationFrame = (id: number) => clearTimeout(id);
}

afterEach(() => {
  cleanup();
  resetStoreForTests();
  resetSettingsWriterForTests();
  delete window.__TARVOK__;
});
