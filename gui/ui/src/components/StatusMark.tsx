// Status mark of a sign-queue entry.
import { CircleCheck, CircleX } from 'lucide-react';
import spinner from '../assets/spinner.png';

export function StatusMark({ status }: { status: string }) {
  switch (status) {
    case 'success':
      return <CircleCheck size={16} className="mark mark-success" role="img" aria-label="成功" />;
    case 'fail':
      return <CircleX size={16} className="mark mark-fail" role="img" aria-label="失败" />;
    case 'signing':
      // An animated picture, not a CSS spin: hundreds of rows sign at once, and a running CSS
      // animation has the page restyle and repaint at the display's rate until the last one ends.
      return <img src={spinner} width={16} height={16} className="mark mark-signing" alt="签名中" />;
    default:
      return <span className="mark mark-idle" role="img" aria-label="等待中" />;
  }
}
