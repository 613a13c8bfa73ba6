// The sidebar's view of the active account.
import { ChevronRight, KeyRound, TriangleAlert, User } from 'lucide-react';
import { useApp } from '../state/AppProvider';
import { daysLeft, expiryClass, expiryLevel, renewalDue, userNumber } from '../lib/format';

export function initialOf(name: string | null | undefined, fallback: string): string {
  const n = (name ?? '').trim();
  return n === '' ? fallback : Array.from(n)[0].toUpperCase();
}

export function AccountCard({ active, onClick }: { active: boolean; onClick: () => void }) {
  const { userInfo, activeAccount, userLoading, userError } = useApp();
  let body;
  if (userInfo) {
    const left = daysLeft(userInfo.accountEnd);
    body = (
      <>
        <span className="badge-round">{initialOf(userInfo.name, '?')}</span>
        <span className="account-card-text">
          <span className="account-card-name">
            {userInfo.name || '未命名用户'}
            <ChevronRight size={14} />
          </span>
          <span className="text-muted small">
            <span className="nowrap">ID {userNumber(userInfo.id)}</span> ·{' '}
            <span className="nowrap">已签名 {userInfo.signCount} 次</span>
          </span>
          {renewalDue(left) ? (
            <span className={`small warn-line ${expiryClass(expiryLevel(left))}`}>
              <TriangleAlert size={12} />
              {left! < 0 ? '账户已过期' : `账户剩余 ${left} 天`}
            </span>
          ) : null}
        </span>
      </>
    );
  } else if (activeAccount) {
    body = (
      <>
        <span className="badge-round">
          <KeyRound size={16} />
        </span>
        <span className="account-card-text">
          <span className="account-card-name">账户信息未就绪</span>
          <span className="text-muted small">{userLoading ? '正在加载…' : '点击进入用户中心'}</span>
        </span>
      </>
    );
  } else {
    body = (
      <>
        <span className="badge-round">
          <User size={16} />
        </span>
        <span className="account-card-text">
          <span className="account-card-name">未添加账户</span>
          <span className="text-muted small">点击添加或切换账户</span>
        </span>
      </>
    );
  }
  return (
    <button
      type="button"
      className={`account-card ${active ? 'active' : ''}`}
      title={userError ?? undefined}
      data-testid="account-card"
      onClick={onClick}
    >
      {body}
    </button>
  );
}
