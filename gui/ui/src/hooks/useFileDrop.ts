// Files dropped on the window, from the shell's drag-and-drop events.
import { useEffect, useRef } from 'react';
import { focusWindow, onDragEvents } from '../bridge/shell';
import type { InputFile } from '../bridge/types';

export function toInputFile(path: string): InputFile {
  const slashed = path.replace(/\\/g, '/');
  const last = slashed.slice(slashed.lastIndexOf('/') + 1);
  return { name: last === '' ? path : last, path };
}

export function useFileDrop(onDrop: (files: InputFile[]) => void, onEnter?: () => void, onLeave?: () => void): void {
  const handlers = useRef({ onDrop, onEnter, onLeave });
  handlers.current = { onDrop, onEnter, onLeave };

  useEffect(
    () =>
      onDragEvents({
        enter: () => handlers.current.onEnter?.(),
        over: () => handlers.current.onEnter?.(),
        leave: () => handlers.current.onLeave?.(),
        drop: (payload) => {
          focusWindow().catch(() => {});
          const paths = Array.isArray(payload?.paths) ? payload.paths : [];
          handlers.current.onDrop(paths.map(toInputFile));
          handlers.current.onLeave?.();
        },
      }),
    [],
  );
}
