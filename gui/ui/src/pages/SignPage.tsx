// Not built yet: the sign screen replaces this file.
import type { SignPageProps } from '../screens';
import { NotBuilt } from './NotBuilt';

export function SignPage({ visible }: SignPageProps) {
  return (
    <div hidden={!visible}>
      <NotBuilt title="立即签名" />
    </div>
  );
}
