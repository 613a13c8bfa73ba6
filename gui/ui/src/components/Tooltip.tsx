// Hover and focus bubble fixed to the window; closes on leave, blur, any scroll and resize.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface TooltipProps {
  text: ReactNode;
  side?: 'bottom' | 'top';
  children: ReactNode;
  className?: string;
  bubbleClassName?: string;
}

const GAP = 8;

export function Tooltip({ text, side = 'bottom', children, className, bubbleClassName }: TooltipProps) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [pos, setPos] = useState<{ top?: number; bottom?: number; right: number } | null>(null);

  const show = () => {
    const el = anchor.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const right = window.innerWidth - r.right;
    setPos(side === 'top' ? { bottom: window.innerHeight - r.top + GAP, right } : { top: r.bottom + GAP, right });
  };
  const hide = () => setPos(null);

  useEffect(() => {
    if (!pos) return;
    window.addEventListener('scroll', hide, true);
    window.addEventListener('resize', hide);
    return () => {
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('resize', hide);
    };
  }, [pos]);

  return (
    <span
      ref={anchor}
      className={`tooltip-anchor ${className ?? ''}`}
      onPointerEnter={show}
      onPointerLeave={hide}
      onFocus={show}
      onBlur={hide}
    >
      {children}
      {pos && text
        ? createPortal(
            <div role="tooltip" className={`tooltip ${bubbleClassName ?? ''}`} style={{ position: 'fixed', ...pos }}>
              {text}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
