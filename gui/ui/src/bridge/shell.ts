// Operations of the window shell itself: settings store, own window, drag-and-drop events.
//   shell:store.load {path, autoSave}  -> store id (number)
//   shell:store.get  {rid, key}        -> the value, null when absent
//   shell:store.set  {rid, key, value} -> null
//   shell:store.save {rid}             -> null
//   shell:store.edit {rid, key, edit}  -> null
//   shell:store.hold {path, key, edit} -> null: a change of a file that could not be opened, kept natively
//   shell:window.show {}, shell:window.set_focus {} act on the page's own window.
//   shell:window.take_drops {}: the page acts on drops now; those held while it started come at once.
//   Events shell:drag-enter|over|drop {paths, position} and shell:drag-leave.
import { getDataDir } from './commands';
import { invoke, listen, type Unlisten } from './host';

export const STORE_FILE = 'config.json';
export const STORE_AUTO_SAVE_MS = 100;

/** What a change does to one key, so that it can be applied to whatever the file holds when it is written. */
export type StoreEdit =
  | { set: unknown }
  | { fields: Record<string, unknown> }
  | { list_add: string[] }
  | { list_remove: string[] }
  | { clear_if: unknown };

export interface Store {
  get<T>(key: string): Promise<T | null>;
  set(key: string, value: unknown): Promise<void>;
  edit(key: string, edit: StoreEdit): Promise<void>;
  save(): Promise<void>;
}

async function storePath(): Promise<string> {
  return `${await getDataDir()}/${STORE_FILE}`;
}

class HostStore implements Store {
  constructor(private readonly rid: number) {}
  async get<T>(key: string): Promise<T | null> {
    const v = await invoke<T | null | undefined>('shell:store.get', { rid: this.rid, key });
    return v ?? null;
  }
  set(key: string, value: unknown): Promise<void> {
    return invoke<void>('shell:store.set', { rid: this.rid, key, value });
  }
  edit(key: string, edit: StoreEdit): Promise<void> {
    return invoke<void>('shell:store.edit', { rid: this.rid, key, edit });
  }
  save(): Promise<void> {
    return invoke<void>('shell:store.save', { rid: this.rid });
  }
}

/** A change of the settings file while it cannot be opened: the native store applies it once the file reads. */
export async function holdStoreEdit(key: string, edit: StoreEdit): Promise<void> {
  await invoke<void>('shell:store.hold', { path: await storePath(), key, edit });
}

let storePromise: Promise<Store> | null = null;

/**
 * The page's one store handle, opened on first use and kept for the page's life. A failed opening is
 * forgotten, so the next call opens again: a file mended meanwhile is then read.
 */
export function openStore(): Promise<Store> {
  if (!storePromise) {
    const opening = (async () => {
      const rid = await invoke<number>('shell:store.load', {
        path: await storePath(),
        autoSave: STORE_AUTO_SAVE_MS,
      });
      return new HostStore(rid);
    })();
    storePromise = opening;
    opening.catch(() => {
      if (storePromise === opening) storePromise = null;
    });
  }
  return storePromise;
}

/** Forgets the store handle; only tests start a new page life in one document. */
export function resetStoreForTests(): void {
  storePromise = null;
}

export const showWindow = () => invoke<void>('shell:window.show');
export const focusWindow = () => invoke<void>('shell:window.set_focus');
export const takeDrops = () => invoke<void>('shell:window.take_drops');

export interface DragDropPayload {
  paths: string[];
  position?: { x: number; y: number };
}

export const DRAG_ENTER = 'shell:drag-enter';
export const DRAG_OVER = 'shell:drag-over';
export const DRAG_DROP = 'shell:drag-drop';
export const DRAG_LEAVE = 'shell:drag-leave';

export function onDragEvents(handlers: {
  enter: () => void;
  over: () => void;
  drop: (payload: DragDropPayload) => void;
  leave: () => void;
}): Unlisten {
  const offs = [
    listen(DRAG_ENTER, handlers.enter),
    listen(DRAG_OVER, handlers.over),
    listen<DragDropPayload>(DRAG_DROP, handlers.drop),
    listen(DRAG_LEAVE, handlers.leave),
  ];
  return () => offs.forEach((off) => off());
}
