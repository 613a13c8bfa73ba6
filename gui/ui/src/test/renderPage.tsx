// Renders the whole page against a fake host, as main.tsx does.
import { render } from '@testing-library/react';
import { StrictMode, type ReactNode } from 'react';
import { FakeHost } from '../../test-support/fake-host.js';
import { App } from '../App';
import { AppProvider, useApp, type AppState } from '../state/AppProvider';

export { FakeHost, deferred } from '../../test-support/fake-host.js';

export function installHost(host: FakeHost): FakeHost {
  window.__TARVOK__ = host.bridge();
  return host;
}

/** Keeps the latest shared state where a test can call its operations. */
export function StateProbe({ into }: { into: { current: AppState | null } }) {
  into.current = useApp();
  return null;
}

export function renderPage(host: FakeHost, extra?: ReactNode) {
  installHost(host);
  const state: { current: AppState | null } = { current: null };
  const view = render(
    <StrictMode>
      <AppProvider>
        <App />
        <StateProbe into={state} />
        {extra}
      </AppProvider>
    </StrictMode>,
  );
  return { ...view, state };
}

export const KEY_A = '11111111-aaaa-4bbb-8ccc-000000000001';
export const KEY_B = '22222222-aaaa-4bbb-8ccc-000000000002';
export const KEY_C = '33333333-aaaa-4bbb-8ccc-000000000003';

export function user(key: string, id: number, name: string, extra: Record<string, unknown> = {}) {
  return { id, name, key, accountFrom: '2025-01-01T08:00:00', accountEnd: '2030-01-01', signCount: 5, ...extra };
}
