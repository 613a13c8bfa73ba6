// Left column: product title, navigation and the account card.
import { ShieldCheck } from 'lucide-react';
import { NAV_ITEMS, TAB_TITLES, type TabKey } from '../tabs';
import { AccountCard } from './AccountCard';

export function Sidebar({ tab, onSelect }: { tab: TabKey; onSelect: (tab: TabKey) => void }) {
  return (
    <aside className="sidebar">
      <div className="sidebar-title">
        <ShieldCheck size={22} className="text-primary" />
        <span>Tarvok</span>
      </div>
      <nav className="sidebar-nav">
        {NAV_ITEMS.map(({ key, icon: Icon }) => (
          <button
            key={key}
            type="button"
            className={`nav-item ${tab === key ? 'active' : ''}`}
            aria-current={tab === key ? 'page' : undefined}
            onClick={() => onSelect(key)}
          >
            <Icon size={18} />
            <span>{TAB_TITLES[key]}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-foot">
        <AccountCard active={tab === 'account'} onClick={() => onSelect('account')} />
      </div>
    </aside>
  );
}
