// The network toggle and the sign preferences button, in the header or at the end of the certificate bar.
import { SlidersHorizontal } from 'lucide-react';
import { Tooltip } from '../components/Tooltip';
import type { SignToolbarProps } from '../screens';
import { NetworkToggle } from './NetworkToggle';
import { SignPrefsDialog } from './SignPrefsDialog';

export function SignToolbar({ prefsOpen, onPrefsOpenChange }: SignToolbarProps) {
  return (
    <div className="row sign-toolbar">
      <NetworkToggle />
      <Tooltip text="签名偏好">
        <button type="button" className="icon-btn" aria-label="签名偏好" onClick={() => onPrefsOpenChange(true)}>
          <SlidersHorizontal size={16} />
        </button>
      </Tooltip>
      <SignPrefsDialog open={prefsOpen} onOpenChange={onPrefsOpenChange} />
    </div>
  );
}
