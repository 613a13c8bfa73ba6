// Events that arrive by the hundred per second, handed over together once per frame.

export interface FrameBatch<T> {
  push(item: T): void;
  /** Hands over what is waiting now, before something that must come after it. */
  flush(): void;
  /** Drops what is waiting; nothing more is handed over until the next push. */
  cancel(): void;
}

/**
 * Collects items and calls `take` with all of them at the next frame, so that a burst costs one
 * render instead of one each. A page that is not drawn (its window hidden) runs no frames: a timer
 * then hands them over all the same.
 */
export function frameBatch<T>(take: (items: T[]) => void, hiddenMs = 250): FrameBatch<T> {
  let items: T[] = [];
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
    frame = null;
    timer = null;
  };
  const flush = () => {
    stop();
    if (items.length === 0) return;
    const taken = items;
    items = [];
    take(taken);
  };
  return {
    push(item) {
      items.push(item);
      if (frame !== null || timer !== null) return;
      frame = requestAnimationFrame(flush);
      timer = setTimeout(flush, hiddenMs);
    },
    flush,
    cancel() {
      stop();
      items = [];
    },
  };
}
