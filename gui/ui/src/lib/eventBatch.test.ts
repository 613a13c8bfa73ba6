import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { eventBatch } from './eventBatch';

describe('event batch', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('hands over everything pushed within the delay of the first once, in order', () => {
    const taken: number[][] = [];
    const batch = eventBatch<number>((items) => taken.push(items), 200);
    batch.push(1);
    vi.advanceTimersByTime(150);
    batch.push(2);
    batch.push(3);
    vi.advanceTimersByTime(49);
    expect(taken).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(taken).toEqual([[1, 2, 3]]);
    vi.advanceTimersByTime(1000);
    expect(taken).toEqual([[1, 2, 3]]);
    batch.push(4);
    vi.advanceTimersByTime(200);
    expect(taken).toEqual([[1, 2, 3], [4]]);
  });

  it('flush hands over at once and leaves nothing for the timer; cancel drops what waits', () => {
    const taken: number[][] = [];
    const batch = eventBatch<number>((items) => taken.push(items), 200);
    batch.flush();
    expect(taken).toEqual([]);
    batch.push(1);
    batch.flush();
    expect(taken).toEqual([[1]]);
    vi.advanceTimersByTime(1000);
    expect(taken).toEqual([[1]]);
    batch.push(2);
    batch.cancel();
    vi.advanceTimersByTime(1000);
    expect(taken).toEqual([[1]]);
    batch.push(3);
    vi.advanceTimersByTime(200);
    expect(taken).toEqual([[1], [3]]);
  });
});
