// Events that arrive by the hundred per second, handed over a few times per second.

export interface EventBatch<T> {
  push(item: T): void;
  /** Hands over what is waiting now, before something that must come after it. */
  flush(): void;
  /** Drops what is waiting; nothing more is handed over until the next push. */
  cancel(): void;
}

/**
 * Collects items and calls `take` with all of them `delayMs` after the first. Each hand-over costs
 * the page a render, a layout and a paint of the whole list, whatever it holds, so a burst is drawn
 * once; the delay keeps that to a few times per second and well inside what a reader notices.
 */
export function eventBatch<T>(take: (items: T[]) => void, delayMs: number): EventBatch<T> {
  let items: T[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (items.length === 0) return;
    const taken = items;
    items = [];
    take(taken);
  };
  return {
    push(item) {
      items.push(item);
      if (timer === null) timer = setTimeout(flush, delayMs);
    },
    flush,
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      items = [];
    },
  };
}
