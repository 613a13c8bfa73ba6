// Properties the root view hands to each screen.
import type { ReactNode } from 'react';
import type { InputFile } from './bridge/types';

export interface SignPageProps {
  visible: boolean;
  onRequestReview: (file?: InputFile | null, autoNext?: boolean) => void;
  onOpenSupport: () => void;
  dropDisabled: boolean;
  onPrefsOpenChange: (open: boolean) => void;
  certToolbar: ReactNode;
}

export interface SignToolbarProps {
  prefsOpen: boolean;
  onPrefsOpenChange: (open: boolean) => void;
}

export interface SoftwarePageProps {
  onAddSoftware: () => void;
  refreshKey: number;
}

export interface AccountPageProps {
  onOpenSupport: () => void;
}

export interface ReviewWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  initialFile: InputFile | null;
  autoNext: boolean;
  guide: boolean;
  onSubmitted: () => void;
}
