export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}
export function deferred<T = unknown>(): Deferred<T>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function applyEdit(map: Map<string, unknown>, key: string, edit: Record<string, unknown>): void;

export class FakeHost {
  constructor(options?: { store?: Record<string, unknown>; storeFails?: boolean | string; saveFails?: boolean | string });
  calls: Call[];
  store: Map<string, unknown>;
  memory: Map<string, unknown> | null;
  seen: Map<string, unknown> | null;
  pending: [string, Record<string, unknown>][];
  storePath: string | null;
  storeSaves: number;
  storeFails: boolean | string;
  saveFails: boolean | string;
  openStore(): Map<string, unknown>;
  readFile(): void;
  writeFile(): void;
  change(key: string, edit: Record<string, unknown>): void;
  on(cmd: string, answer: unknown): this;
  fail(cmd: string, text: string): this;
  hold(cmd: string): Deferred[];
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  invokeEnvelope(cmd: string, args?: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }>;
  listen(event: string, fn: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  drop(paths: string[], position?: { x: number; y: number }): void;
  callsOf(cmd: string): Call[];
  commandOrder(): string[];
  bridge(): {
    invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
    listen: (event: string, fn: (payload: unknown) => void) => () => void;
  };
}
