import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { resetStoreForTests } from '../bridge/shell';
import { resetSettingsWriterForTests } from '../state/settingsWriter';

// Testing Library sets this itself only where test hooks are globals, which they are not here;
// without it an awaited act() warns that the environment does not support it.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// findBy and waitFor wait for what the test needs; their limit only ends a hang.
configure({ asyncUtilTimeout: 60_000 });

// React's warnings about act() mean a test looked at a page that had not settled: they fail the
// test that printed them.
const ACT_WARNINGS = ['not configured to support act(', 'was not wrapped in act('];
let actWarnings: string[] = [];
const printError = console.error.bind(console);
console.error = (...args: unknown[]) => {
  const text = args.map(String).join(' ');
  if (ACT_WARNINGS.some((w) => text.includes(w))) actWarnings.push(text);
  printError(...args);
};

if (typeof window.requestAnimationFrame !== 'function') {
  window.requestAnimationFrame = (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 0) as unknown as number;
  window.cancelAnimationFrame = (id: number) => clearTimeout(id);
}

afterEach(() => {
  cleanup();
  resetStoreForTests();
  resetSettingsWriterForTests();
  delete window.__TARVOK__;
  const warned = actWarnings;
  actWarnings = [];
  if (warned.length > 0) throw new Error(`React warned about act() ${warned.length} times: ${warned[0]}`);
});
