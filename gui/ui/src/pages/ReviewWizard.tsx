// Not built yet: the review wizard replaces this file.
import { Dialog } from '../components/Dialog';
import type { ReviewWizardProps } from '../screens';

export function ReviewWizard({ open, onOpenChange }: ReviewWizardProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="提交软件审核">
      <p className="text-muted">此功能尚未构建。</p>
    </Dialog>
  );
}
