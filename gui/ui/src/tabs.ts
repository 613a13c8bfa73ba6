// The tabs of the root view. Screens are wired to their keys in App.tsx.
import { LifeBuoy, ListChecks, PenLine, Settings, type LucideIcon } from 'lucide-react';

export type TabKey = 'sign' | 'software' | 'support' | 'account' | 'settings';

export const INITIAL_TAB: TabKey = 'sign';

export const TAB_TITLES: Record<TabKey, string> = {
  sign: '立即签名',
  software: '我的软件列表',
  support: '在线技术支持',
  account: '用户中心',
  settings: '设置',
};

/** Sidebar items, top to bottom; the account tab is reached through the account card. */
export const NAV_ITEMS: { key: TabKey; icon: LucideIcon }[] = [
  { key: 'sign', icon: PenLine },
  { key: 'software', icon: ListChecks },
  { key: 'support', icon: LifeBuoy },
  { key: 'settings', icon: Settings },
];

/** From this width on the sign toolbar sits in the sign page instead of the header. */
export const WIDE_LAYOUT_PX = 900;
