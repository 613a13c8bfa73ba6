import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { frameBatch } from './frameBatch';

describe('frame batch', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('hands over everything pushed before a frame once, in order, at that frame', () => {
    const taken: number[][] = [];
    const batch = frameBatch<number>((items) => taken.push(items));
    batch.push(1);
    batch.push(2);
    batch.push(3);
    expect(taken).toEqual([]);
    vi.advanceTimersToNextFrame();
    expect(taken).toEqual([[1, 2, 3]]);
    vi.advanceTimersByTime(1000);
    expect(taken).toEqual([[1, 2, 3]]);
    batch.push(4);
    vi.advanceTimersToNextFrame();
    expect(taken).toEqual([[1, 2, 3], [4]]);
  });

  it('hands over by its timer where no frame runs, and only once', () => {
    const taken: number[][] = [];
    const frames = vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 7);
    const cancelled = vi.spyOn(window, 'cancelAnimationFrame');
    const batch = frameBatch<number>((items) => taken.push(items), 250);
    batch.push(1);
    batch.push(2);
    vi.advanceTimersByTime(249);
    expect(taken).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(taken).toEqual([[1, 2]]);
    expect(cancelled).toHaveBeenCalledWith(7);
    expect(frames).toHaveBeenCalledTimes(1);
  });

  it('flush hands over at once and leaves nothing for the frame; cancel drops what waits', () => {
    const taken: number[][] = [];
    const batch = frameBatch<number>((items) => taken.push(items));
    batch.flush();
    expect(taken).toEqual([]);
    batch.push(1);
    batch.flush();
    expect(taken).toEqual([[1]]);
    batch.push(2);
    batch.cancel();
    vi.advanceTimersByTime(1000);
    vi.advanceTimersToNextFrame();
    expect(taken).toEqual([[1]]);
  });
});
