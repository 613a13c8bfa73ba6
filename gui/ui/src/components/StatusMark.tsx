// Status mark of a sign-queue entry.
import { CircleCheck, CircleX, LoaderCircle } from 'lucide-react';

export function StatusMark({ status }: { status: string }) {
  switch (status) {
    case 'success':
      return <CircleCheck size={16} className="mark mark-success" role="img" aria-label="成功" />;
    case 'fail':
      return <CircleX size={16} className="mark mark-fail" role="img" aria-label="失败" />;
    case 'signing':
      return <LoaderCircle size={16} className="mark mark-signing spin" role="img" aria-label="签名中" />;
    default:
      return <span className="mark mark-idle" role="img" aria-label="等待中" />;
  }
}
