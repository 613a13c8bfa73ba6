// A stand-in for the native host of the page, for the page's tests (jsdom and Chromium alike).
// It records every call, answers per command (a handler can hold its reply), emits events and
// drops, and keeps the settings store in memory.

/** A reply that the test settles by hand, to order replies or to test stale ones. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const DEFAULT_HANDLERS = {
  init_app: () => ({}),
  get_data_dir: () => '/home/user/.config/Tarvok',
  close_splash: () => null,
  set_account: () => null,
  clear_account: () => null,
  set_log_level: () => null,
  check_update: () => ({ info: null, blocked: false, current: 'v2.4.0', oneClick: true, downloadPage: '' }),
  get_legacy_config: () => null,
  open_url: () => null,
  open_log_dir: () => null,
  quit_app: () => null,
  'shell:window.show': () => null,
  'shell:window.set_focus': () => null,
  'shell:window.take_drops': () => null,
};

function listOf(value) {
  return typeof value === 'string'
    ? value
        .split(',')
        .map((k) => k.trim())
        .filter((k) => k !== '')
    : [];
}

/** One edit of the native store, applied to a settings map as the native store applies it. */
export function applyEdit(map, key, edit) {
  const [kind, arg] = Object.entries(edit)[0];
  const current = map.get(key);
  if (kind === 'set') map.set(key, arg);
  else if (kind === 'erase') map.delete(key);
  else if (kind === 'clear_if') {
    if (map.has(key) && JSON.stringify(current) === JSON.stringify(arg)) map.set(key, '');
  } else if (kind === 'fields') {
    const base = current !== null && typeof current === 'object' && !Array.isArray(current) ? current : {};
    map.set(key, { ...base, ...arg });
  } else if (kind === 'list_add') {
    const items = listOf(current);
    for (const item of arg) if (!items.includes(item.trim())) items.push(item.trim());
    map.set(key, items.join(','));
  } else if (kind === 'list_remove') {
    map.set(key, listOf(current).filter((k) => !arg.map((a) => a.trim()).includes(k)).join(','));
  } else throw `edit: unknown kind ${kind}`;
}

export class FakeHost {
  constructor(options = {}) {
    /** @type {{cmd: string, args: Record<string, unknown>}[]} */
    this.calls = [];
    this.handlers = new Map(Object.entries(DEFAULT_HANDLERS));
    this.listeners = new Map();
    /** The settings file: what the next start reads. */
    this.store = new Map(Object.entries(options.store ?? {}));
    /** The open store's content: like the native store, `set` changes only this and `save` writes it. */
    this.memory = null;
    /** The file as last read or written; a test that puts a new map in `store` is another program's write. */
    this.seen = null;
    /** Changes not yet in the file, as edits, kept also while the file cannot be read. */
    this.pending = [];
    this.storePath = null;
    this.storeSaves = 0;
    /** A reason (or true) makes every opening fail, as an unreadable file does. */
    this.storeFails = options.storeFails ?? false;
    /** A reason makes every save fail while `set` still answers at once, as the native store does. */
    this.saveFails = options.saveFails ?? false;
    this.handlers.set('shell:store.load', ({ path }) => {
      this.storePath = path;
      if (this.memory) return 1;
      this.readFile();
      // The changes held while it could not be read go in at once.
      if (this.pending.length > 0) {
        try {
          this.writeFile();
        } catch {
          // Kept, as natively: the page's save reports it.
        }
      }
      return 1;
    });
    this.handlers.set('shell:store.get', ({ key }) => {
      const m = this.openStore();
      return m.has(key) ? m.get(key) : null;
    });
    this.handlers.set('shell:store.set', ({ key, value }) => {
      this.openStore();
      this.change(key, { set: value });
      return null;
    });
    this.handlers.set('shell:store.edit', ({ key, edit }) => {
      this.openStore();
      this.change(key, edit);
      return null;
    });
    this.handlers.set('shell:store.hold', ({ path, key, edit }) => {
      this.storePath = path;
      this.change(key, edit);
      return null;
    });
    this.handlers.set('shell:store.save', () => {
      this.openStore();
      if (this.pending.length > 0) this.writeFile();
      return null;
    });
  }

  /** Reads the file; a failure leaves the store unread, its held changes kept. */
  readFile() {
    if (this.storeFails) {
      this.memory = null;
      throw this.storeFails === true ? 'store unavailable' : this.storeFails;
    }
    this.seen = this.store;
    this.memory = new Map(this.store);
    for (const [k, e] of this.pending) applyEdit(this.memory, k, e);
  }

  /** Writes the pending changes over the file, read again when another program changed it. */
  writeFile() {
    if (this.store !== this.seen || !this.memory) this.readFile();
    if (this.saveFails) throw this.saveFails === true ? 'save failed' : this.saveFails;
    this.storeSaves += 1;
    this.store = new Map(this.memory);
    this.seen = this.store;
    this.pending = [];
  }

  change(key, edit) {
    if ('clear_if' in edit) {
      // As natively: a value set and cleared again before it reached the file was never a change.
      const same = (e) => 'set' in e && JSON.stringify(e.set) === JSON.stringify(edit.clear_if);
      this.pending = this.pending.filter(([k, e]) => k !== key || !same(e));
      if (this.memory) {
        this.memory = new Map(this.seen);
        for (const [k, e] of this.pending) applyEdit(this.memory, k, e);
      }
    }
    this.pending.push([key, edit]);
    if (this.memory) applyEdit(this.memory, key, edit);
  }

  /** The open store's content; a store call before `shell:store.load` is a fault of the page. */
  openStore() {
    if (!this.memory) throw 'resource id 1 is invalid';
    return this.memory;
  }

  /** Answers `cmd` with a value, or with what a function of the arguments returns (throwing rejects). */
  on(cmd, answer) {
    this.handlers.set(cmd, typeof answer === 'function' ? answer : () => answer);
    return this;
  }

  /** Rejects `cmd` with the given text. */
  fail(cmd, text) {
    return this.on(cmd, () => {
      throw text;
    });
  }

  /** Holds the next calls of `cmd`; each call gets its own deferred reply, in call order. */
  hold(cmd) {
    const pending = [];
    this.on(cmd, () => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    });
    return pending;
  }

  async invoke(cmd, args = {}) {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `fake host: no handler for ${cmd}`;
    return await handler(args);
  }

  /** The native bridge's envelope, for a host reached through a page binding. */
  async invokeEnvelope(cmd, args) {
    try {
      return { ok: true, value: (await this.invoke(cmd, args)) ?? null };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  }

  listen(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event)?.delete(fn);
  }

  emit(event, payload) {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload);
  }

  listenerCount(event) {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Files dropped on the window, in the order the shell reports them. */
  drop(paths, position = { x: 10, y: 10 }) {
    this.emit('shell:drag-enter', { paths, position });
    this.emit('shell:drag-over', { position });
    this.emit('shell:drag-drop', { paths, position });
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Command names in call order, without the shell's own store traffic. */
  commandOrder() {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('shell:store.'));
  }

  /** The object the page expects at `window.__TARVOK__`. */
  bridge() {
    return {
      invoke: (cmd, args) => this.invoke(cmd, args),
      listen: (event, fn) => this.listen(event, fn),
    };
  }
}
