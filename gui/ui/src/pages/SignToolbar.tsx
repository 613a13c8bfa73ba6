// Not built yet: the sign preferences and network toggle replace this file.
import type { SignToolbarProps } from '../screens';

export function SignToolbar(_props: SignToolbarProps) {
  return null;
}
