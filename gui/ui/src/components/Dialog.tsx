// The dialog frame of every dialog of the page.
import * as RadixDialog from '@radix-ui/react-dialog';
import { LoaderCircle, X } from 'lucide-react';
import type { ReactNode } from 'react';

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
  footer,
  children,
  className,
}: DialogProps) {
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog-overlay" />
        <RadixDialog.Content
          className={`dialog-panel ${className ?? ''}`}
          {...(description ? {} : { 'aria-describedby': undefined })}
          onEscapeKeyDown={(e) => {
            if (!dismissible) e.preventDefault();
          }}
          onInteractOutside={(e) => {
            if (!(dismissible && closeOnOverlayClick)) e.preventDefault();
          }}
        >
          <div className="dialog-head">
            <RadixDialog.Title className="dialog-title">{title}</RadixDialog.Title>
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
