// The dialog frame of every dialog of the page.
import * as RadixDialog from '@radix-ui/react-dialog';
import { LoaderCircle, X } from 'lucide-react';
import { useLayoutEffect, useRef, type ReactNode } from 'react';

const CONTROL = 'button, a[href], input, select, textarea, [tabindex]';

/**
 * The control the user last pressed or typed on. WebKit does not focus a button on a click, and a
 * field inside a dialog may take the focus before the dialog sees it, so the active element alone
 * does not say which control opened a dialog.
 */
let lastUsed: HTMLElement | null = null;
let usesWatched = false;
function watchUses(): void {
  if (usesWatched || typeof document === 'undefined') return;
  usesWatched = true;
  document.addEventListener(
    'pointerdown',
    (e) => {
      lastUsed = e.target instanceof Element ? e.target.closest<HTMLElement>(CONTROL) : null;
    },
    true,
  );
  document.addEventListener(
    'keydown',
    () => {
      const active = document.activeElement;
      lastUsed = active instanceof HTMLElement && active !== document.body ? active : null;
    },
    true,
  );
}

/** The control that opened a dialog: the focused one outside it, else the one last used outside it. */
function openerOf(panel: HTMLElement | null): HTMLElement | null {
  const outside = (el: Element | null) =>
    el instanceof HTMLElement && el !== document.body && !panel?.contains(el) ? el : null;
  return outside(document.activeElement) ?? outside(lastUsed);
}

export interface DialogProps {
  open: boolean;
  /** Every close request ends here; the owner may refuse it. */
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  /** Escape and the close button close the dialog. */
  dismissible?: boolean;
  /** A click on the overlay closes the dialog (only while it is also dismissible). */
  closeOnOverlayClick?: boolean;
  /** Sees Escape first; calling preventDefault keeps the dialog open (an inner editor takes the key). */
  onEscapeKeyDown?: (e: KeyboardEvent) => void;
  /** Stands before the title, e.g. a back button. */
  headerAction?: ReactNode;
  footer?: ReactNode;
  children?: ReactNode;
  className?: string;
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  dismissible = true,
  closeOnOverlayClick = true,
  onEscapeKeyDown,
  headerAction,
  footer,
  children,
  className,
}: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  watchUses();
  // Taken as the dialog opens, after a field of it may have taken the focus (the open focus event
  // does not come then).
  useLayoutEffect(() => {
    if (open) opener.current = openerOf(panel.current);
  }, [open]);
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog-overlay" />
        <RadixDialog.Content
          ref={panel}
          className={`dialog-panel ${className ?? ''}`}
          // The first focus goes to the panel itself: a first field inside a tooltip would open its
          // bubble over the content. Fields that want the focus take it themselves.
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            panel.current?.focus();
          }}
          // Keyboard focus goes back to the control that opened the dialog, while it is still there.
          onCloseAutoFocus={(e) => {
            const back = opener.current;
            opener.current = null;
            if (back?.isConnected) {
              e.preventDefault();
              back.focus({ preventScroll: true });
            }
          }}
          {...(description ? {} : { 'aria-describedby': undefined })}
          onEscapeKeyDown={(e) => {
            onEscapeKeyDown?.(e);
            if (!dismissible) e.preventDefault();
          }}
          onInteractOutside={(e) => {
            if (!(dismissible && closeOnOverlayClick)) e.preventDefault();
          }}
        >
          <div className="dialog-head">
            {headerAction ? (
              <div className="row">
                {headerAction}
                <RadixDialog.Title className="dialog-title">{title}</RadixDialog.Title>
              </div>
            ) : (
              <RadixDialog.Title className="dialog-title">{title}</RadixDialog.Title>
            )}
            {description ? (
              <RadixDialog.Description className="dialog-description">{description}</RadixDialog.Description>
            ) : null}
          </div>
          <div className="dialog-body">{children}</div>
          {footer ? <div className="dialog-footer">{footer}</div> : null}
          {dismissible ? (
            <RadixDialog.Close className="dialog-close" aria-label="关闭">
              <X size={16} />
            </RadixDialog.Close>
          ) : null}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

/** Cancel and confirm buttons of a dialog whose confirmation runs for a while. */
export function ConfirmButtons({
  busy = false,
  onCancel,
  onConfirm,
  confirmText,
  cancelText = '取消',
  danger = false,
}: {
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  confirmText: string;
  cancelText?: string;
  danger?: boolean;
}) {
  return (
    <>
      <button type="button" className="btn" disabled={busy} onClick={onCancel}>
        {cancelText}
      </button>
      <button type="button" className={`btn ${danger ? 'btn-danger' : 'btn-primary'}`} disabled={busy} onClick={onConfirm}>
        {busy ? <LoaderCircle size={16} className="spin" /> : null}
        {confirmText}
      </button>
    </>
  );
}
