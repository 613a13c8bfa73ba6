// The only module that touches the object the native shell injects into our page.

export type Unlisten = () => void;

export interface TarvokHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __TARVOK__?: TarvokHost;
  }
}

function host(): TarvokHost {
  const h = window.__TARVOK__;
  if (!h) throw '页面宿主不可用';
  return h;
}

/** The one error text of a rejection, whatever shape the host handed over. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** Calls a command by name; resolves with its JSON answer, rejects with its error text. */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await host().invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/**
 * Subscribes to a host event. The returned function unsubscribes, also when it is called before the
 * host has finished subscribing (a view that unmounts at once must not leak its listener).
 */
export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  let done = false;
  let off: Unlisten | null = null;
  let result: Unlisten | Promise<Unlisten>;
  try {
    result = host().listen(event, (p) => {
      if (!done) handler(p as T);
    });
  } catch {
    return () => {};
  }
  if (typeof result === 'function') {
    off = result;
  } else {
    void Promise.resolve(result).then(
      (fn) => {
        if (done) fn();
        else off = fn;
      },
      () => {},
    );
  }
  return () => {
    if (done) return;
    done = true;
    off?.();
  };
}
