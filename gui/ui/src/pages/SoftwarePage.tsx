// Not built yet: the software list replaces this file.
import type { SoftwarePageProps } from '../screens';
import { NotBuilt } from './NotBuilt';

export function SoftwarePage(_props: SoftwarePageProps) {
  return <NotBuilt title="我的软件列表" />;
}
