// Status mark of a sign-queue entry.
import { CircleCheck, CircleX, LoaderCircle } from 'lucide-react';

export function StatusMark({ status }: { status: string }) {
  switch (status) {
    case 'success':
      return <CircleCheck size={16} className="mark mark-success" aria-label="success" />;
    case 'fail':
      return <CircleX size={16} className="mark mark-fail" aria-label="fail" />;
    case 'signing':
      return <LoaderCircle size={16} className="mark mark-signing spin" aria-label="signing" />;
    default:
      return <span className="mark mark-idle" aria-label={status} />;
  }
}
