import { useCallback, useRef, useState } from 'react';

/**
 * State that asynchronous steps also read synchronously: two steps started in one tick see each
 * other's changes through the ref, while renders see the value.
 */
export function useLatest<T>(initial: T): [T, (v: T | ((prev: T) => T)) => void, { readonly current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  const set = useCallback((v: T | ((prev: T) => T)) => {
    ref.current = typeof v === 'function' ? (v as (prev: T) => T)(ref.current) : v;
    setValue(ref.current);
  }, []);
  return [value, set, ref];
}
