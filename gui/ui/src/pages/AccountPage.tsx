// Account centre: saved accounts, switching, adding, removing, renaming and copying the key.
import {
  Check,
  Copy,
  KeyRound,
  Pencil,
  Plus,
  RefreshCw,
  Trash2,
  TriangleAlert,
  User,
} from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { probeAccount, updateUserName } from '../bridge/commands';
import { errorText } from '../bridge/host';
import type { UserInfo } from '../bridge/types';
import { initialOf } from '../components/AccountCard';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { Spinner } from '../components/Spinner';
import { isDemoKey, maskKey, newKeyError } from '../lib/accountKey';
import {
  daysLeft,
  daysLeftText,
  daysSince,
  expiryClass,
  expiryLevel,
  formatDate,
  renewalDue,
  userNumber,
} from '../lib/format';
import type { AccountPageProps } from '../screens';
import { SWITCH_WAITING, useApp } from '../state/AppProvider';
import { copyText } from './accountClipboard';

interface Probe {
  loading: boolean;
  user?: UserInfo;
  error?: string;
}

const COPIED_MS = 1500;

export function AccountPage({ onOpenSupport }: AccountPageProps) {
  const {
    accounts,
    activeAccount,
    userInfo,
    userLoading,
    userError,
    network,
    applyAccount,
    clearActiveAccount,
    refreshUser,
    setAccounts,
    unsavedAccounts,
    accountSwitchWaiting,
  } = useApp();

  const [probes, setProbes] = useState<Record<string, Probe>>({});
  const [refreshing, setRefreshing] = useState(false);
  const [switchingKey, setSwitchingKey] = useState<string | null>(null);
  const [pageError, setPageError] = useState<string | null>(null);
  const [add, setAdd] = useState({ open: false, input: '', adding: false, error: null as string | null });
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const [rename, setRename] = useState({ open: false, input: '', saving: false, error: null as string | null });
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const probeStarted = useRef(new Set<string>());

  const probe = useCallback(
    async (key: string) => {
      probeStarted.current.add(key);
      setProbes((p) => ({ ...p, [key]: { loading: true } }));
      let record: Probe;
      try {
        record = { loading: false, user: await probeAccount(key, network) };
      } catch (e) {
        record = { loading: false, error: errorText(e) };
      }
      // A key removed while its probe ran stays removed.
      setProbes((p) => (key in p ? { ...p, [key]: record } : p));
    },
    [network],
  );

  useEffect(() => {
    if (activeAccount) void refreshUser();
  }, [activeAccount, refreshUser]);

  const lastActive = useRef(activeAccount);
  useEffect(() => {
    // A key that leaves the active place without a probe record (the demonstration account) is probed now.
    if (lastActive.current !== activeAccount) {
      probeStarted.current.delete(lastActive.current);
      lastActive.current = activeAccount;
    }
    for (const key of accounts) {
      if (key !== activeAccount && !(key in probes) && !probeStarted.current.has(key)) void probe(key);
    }
  }, [accounts, activeAccount, probes, probe]);

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const shownUser = userInfo ?? probes[activeAccount]?.user ?? null;
  const shownKey = shownUser?.key ? shownUser.key : activeAccount;

  const refresh = async () => {
    setPageError(null);
    setRefreshing(true);
    await Promise.all([refreshUser(), ...accounts.filter((k) => k !== activeAccount).map((k) => probe(k))]);
    setRefreshing(false);
  };

  const copy = async () => {
    if (!shownKey) return;
    setPageError(null);
    const key = shownKey;
    try {
      await copyText(key);
      setCopiedKey(key);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopiedKey(null), COPIED_MS);
    } catch (e) {
      setPageError(`复制失败：${errorText(e)}`);
    }
  };

  const submitAdd = async () => {
    if (add.adding) return;
    const key = add.input.trim();
    setPageError(null);
    const invalid = newKeyError(key, accounts);
    if (invalid) {
      setAdd((a) => ({ ...a, error: invalid }));
      return;
    }
    setAdd((a) => ({ ...a, error: null, adding: true }));
    try {
      if (!isDemoKey(key)) {
        try {
          const user = await probeAccount(key, network);
          setProbes((p) => ({ ...p, [key]: { loading: false, user } }));
        } catch (e) {
          setAdd((a) => ({ ...a, error: `验证失败：${errorText(e)}` }));
          return;
        }
      }
      // Checked already, or the demonstration account: no probe while it is being switched to.
      probeStarted.current.add(key);
      setAccounts((current) => (current.includes(key) ? current : [...current, key]));
      try {
        await applyAccount(key, network);
      } catch (e) {
        setPageError(`已添加账户，但切换失败：${errorText(e)}`);
      }
      setAdd({ open: false, input: '', adding: false, error: null });
    } finally {
      setAdd((a) => ({ ...a, adding: false }));
    }
  };

  const switchTo = async (key: string) => {
    if (key === activeAccount || switchingKey === key) return;
    setSwitchingKey(key);
    setPageError(null);
    try {
      await applyAccount(key, network);
    } catch (e) {
      setPageError(`切换失败：${errorText(e)}`);
    } finally {
      setSwitchingKey(null);
    }
  };

  const remove = async (key: string) => {
    const remaining = accounts.filter((k) => k !== key);
    setAccounts((current) => current.filter((k) => k !== key));
    probeStarted.current.delete(key);
    setProbes((p) => {
      const rest = { ...p };
      delete rest[key];
      return rest;
    });
    if (key !== activeAccount) return;
    setSwitchingKey(key);
    setPageError(null);
    try {
      if (remaining.length > 0) await applyAccount(remaining[0], network);
      else await clearActiveAccount(key);
    } catch (e) {
      await clearActiveAccount(key).catch(() => {});
      setPageError(`已删除，但切换账户失败：${errorText(e)}`);
    } finally {
      setSwitchingKey(null);
    }
  };

  const saveName = async () => {
    if (rename.saving) return;
    const name = rename.input.trim();
    if (name === '') {
      setRename((r) => ({ ...r, error: '名称不能为空' }));
      return;
    }
    setRename((r) => ({ ...r, saving: true, error: null }));
    try {
      await updateUserName(name);
      setRename({ open: false, input: '', saving: false, error: null });
      void refreshUser();
    } catch (e) {
      setRename((r) => ({ ...r, saving: false, error: errorText(e) }));
    }
  };

  const left = daysLeft(shownUser?.accountEnd);
  const since = daysSince(shownUser?.accountFrom);
  const level = expiryLevel(left);
  const due = renewalDue(left);

  return (
    <div className="page-stack">
      <ErrorLine text={pageError} />

      {activeAccount ? (
        <section className="card" data-testid="active-account">
          <div className="row between">
            <div className="row">
              <span className="badge-round large">
                {shownUser && shownUser.name.trim() ? initialOf(shownUser.name, '') : <KeyRound size={20} />}
              </span>
              <div>
                <div className="row">
                  <h2 className="account-name">{shownUser ? shownUser.name : '账户信息未加载'}</h2>
                  {shownUser ? (
                    <button
                      type="button"
                      className="icon-btn"
                      aria-label="修改名称"
                      title="修改名称"
                      onClick={() => setRename({ open: true, input: shownUser.name ?? '', saving: false, error: null })}
                    >
                      <Pencil size={14} />
                    </button>
                  ) : null}
                </div>
                <p className="text-muted small">
                  {shownUser
                    ? `用户编号 ID ${userNumber(shownUser.id)}`
                    : userLoading || !userError
                      ? '正在读取账户信息…'
                      : '无法读取账户信息'}
                </p>
                {userError ? <p className="text-danger small">{userError}</p> : null}
              </div>
            </div>
            <button
              type="button"
              className="btn"
              title="刷新账户信息"
              disabled={refreshing}
              onClick={() => void refresh()}
            >
              <RefreshCw size={14} className={refreshing ? 'spin' : undefined} />
              刷新
            </button>
          </div>

          <div className="tiles">
            <div className="tile">
              <span className="text-muted small">签名次数</span>
              <strong>{shownUser ? `${shownUser.signCount} 次` : '—'}</strong>
            </div>
            <div className="tile">
              <span className="text-muted small">剩余天数</span>
              <strong className={due ? expiryClass(level) : undefined}>{daysLeftText(left)}</strong>
              {due ? (
                <button type="button" className="btn btn-primary small" onClick={onOpenSupport}>
                  立即续费
                </button>
              ) : null}
            </div>
          </div>

          <dl className="kv">
            <dt>账户密钥</dt>
            <dd className="row">
              <code className="mono">{maskKey(shownKey)}</code>
              <button type="button" className="btn small" disabled={!shownKey} onClick={() => void copy()}>
                {copiedKey !== null && copiedKey === shownKey ? (
                  <>
                    <Check size={14} />
                    已复制
                  </>
                ) : (
                  <>
                    <Copy size={14} />
                    复制
                  </>
                )}
              </button>
            </dd>
            <dt>起始时间</dt>
            <dd>
              {formatDate(shownUser?.accountFrom)}
              {since !== null ? <span className="text-muted small"> 已为您稳定服务 {since} 天</span> : null}
            </dd>
            <dt>有效期至</dt>
            <dd>
              {formatDate(shownUser?.accountEnd)}
              {left !== null ? (
                <span className={`small ${due ? expiryClass(level) : 'text-muted'}`}>
                  {' '}
                  {left < 0 ? '账户已过期' : `账户剩余天数 ${left} 天`}
                </span>
              ) : null}
            </dd>
          </dl>
        </section>
      ) : (
        <section className="card center">
          <User size={28} className="text-muted" />
          <h2>尚未添加账户</h2>
          <p className="text-muted">请先添加账户，添加后即可使用</p>
        </section>
      )}

      <section className="card">
        <div className="row between">
          <div>
            <h3 className="row">
              <KeyRound size={16} />
              我的账户
            </h3>
            <p className="text-muted small">可保存多个账户，随时切换。</p>
          </div>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => setAdd({ open: true, input: '', adding: false, error: null })}
          >
            <Plus size={14} />
            添加新账户
          </button>
        </div>
        {accounts.length === 0 ? (
          <p className="text-muted">还没有账户，先添加一个吧。</p>
        ) : (
          <ul className="account-list">
            {accounts.map((key) => (
              <AccountRow
                key={key}
                accountKey={key}
                active={key === activeAccount}
                switching={switchingKey === key}
                waiting={switchingKey === key && accountSwitchWaiting}
                unsaved={unsavedAccounts.includes(key)}
                user={key === activeAccount ? shownUser : (probes[key]?.user ?? null)}
                probe={probes[key]}
                onSwitch={() => void switchTo(key)}
                onRemove={() => void remove(key)}
              />
            ))}
          </ul>
        )}
      </section>

      <Dialog
        open={add.open}
        onOpenChange={(open) => {
          if (!add.adding) setAdd((a) => ({ ...a, open }));
        }}
        dismissible={!add.adding}
        title="添加新账户"
        footer={
          <ConfirmButtons
            busy={add.adding}
            onCancel={() => setAdd((a) => ({ ...a, open: false }))}
            onConfirm={() => void submitAdd()}
            confirmText="添加"
          />
        }
      >
        <input
          className="input mono"
          aria-label="账户密钥"
          placeholder="XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
          autoFocus
          disabled={add.adding}
          value={add.input}
          onChange={(e) => setAdd((a) => ({ ...a, input: e.target.value }))}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submitAdd();
          }}
        />
        <ErrorLine text={add.error} />
      </Dialog>

      <Dialog
        open={rename.open}
        onOpenChange={(open) => {
          if (!rename.saving) setRename((r) => ({ ...r, open }));
        }}
        dismissible={!rename.saving}
        title="修改用户名称"
        description="名称会显示在主界面侧边栏和签名记录中"
        footer={
          <ConfirmButtons
            busy={rename.saving}
            onCancel={() => setRename((r) => ({ ...r, open: false }))}
            onConfirm={() => void saveName()}
            confirmText="保存"
          />
        }
      >
        <label className="field">
          <span>名称</span>
          <input
            className="input"
            maxLength={32}
            autoFocus
            value={rename.input}
            onChange={(e) => setRename((r) => ({ ...r, input: e.target.value }))}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void saveName();
            }}
          />
        </label>
        <ErrorLine text={rename.error} />
      </Dialog>
    </div>
  );
}

interface AccountRowProps {
  accountKey: string;
  active: boolean;
  switching: boolean;
  /** The switch to this row waits for the previous account's requests to end. */
  waiting: boolean;
  /** The key is in the list but not in the settings file: it is gone after a restart. */
  unsaved: boolean;
  user: UserInfo | null;
  probe: Probe | undefined;
  onSwitch: () => void;
  onRemove: () => void;
}

function AccountRow({ accountKey, active, switching, waiting, unsaved, user, probe, onSwitch, onRemove }: AccountRowProps) {
  const left = daysLeft(user?.accountEnd);
  const clickable = !active && !switching;
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (clickable && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      onSwitch();
    }
  };
  return (
    <li
      className={`account-row ${active ? 'active' : ''} ${switching ? 'dim' : ''}`}
      role={active ? undefined : 'button'}
      tabIndex={active ? undefined : 0}
      title={active ? undefined : '点击切换到该账户'}
      data-testid={`account-row-${accountKey}`}
      onClick={() => clickable && onSwitch()}
      onKeyDown={onKeyDown}
    >
      <div className="account-row-text">
        <div className="row">
          <strong>{user ? user.name : probe?.loading ? '读取中…' : '无法读取账户'}</strong>
          {user ? <span className="text-muted small">ID {userNumber(user.id)}</span> : null}
          {active ? (
            <span className="pill pill-primary">
              <Check size={12} />
              当前
            </span>
          ) : null}
          {isDemoKey(accountKey) ? <span className="pill">Demo</span> : null}
          {unsaved ? (
            <span className="pill pill-warning" title="设置无法保存，重启后不再保留此账户">
              未保存
            </span>
          ) : null}
          {user && renewalDue(left) ? (
            <span className={`small row ${expiryClass(expiryLevel(left))}`}>
              <TriangleAlert size={12} />
              {left! < 0 ? '已过期' : `剩余 ${left} 天`}
            </span>
          ) : null}
          {switching ? <Spinner size={14} /> : null}
        </div>
        <code className="mono small">{maskKey(accountKey)}</code>
        {waiting ? (
          <span className="small text-muted" role="status">
            {SWITCH_WAITING}
          </span>
        ) : null}
        <span className="text-muted small">
          {user ? (
            <>
              <span className="nowrap">已签名 {user.signCount} 次</span>
              {` · 有效期 ${formatDate(user.accountFrom)} → ${formatDate(user.accountEnd)}`}
            </>
          ) : probe?.error
              ? probe.error
              : probe?.loading
                ? '正在读取账户信息…'
                : '—'}
        </span>
      </div>
      <button
        type="button"
        className="icon-btn"
        aria-label="删除账户"
        title="删除账户"
        disabled={switching}
        onClick={(e) => {
          e.stopPropagation();
          onRemove();
        }}
      >
        <Trash2 size={14} />
      </button>
    </li>
  );
}
