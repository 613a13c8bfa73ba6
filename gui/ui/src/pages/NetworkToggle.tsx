// Switches the service connection between direct, the CDN relay and the local debugging service.
import { CircleAlert, Globe } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { errorText } from '../bridge/host';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { Tooltip } from '../components/Tooltip';
import { SWITCH_WAITING, useApp } from '../state/AppProvider';

export const LOCAL_ENDPOINT = 'http://127.0.0.1:5093/v1';

const LOOK: Record<string, { tip: string; name: string; className: string }> = {
  direct: { tip: '点击启用 CDN 转发', name: '启用 CDN 转发', className: 'net-direct' },
  cdn: { tip: 'CDN 转发已开启，点击关闭', name: '关闭 CDN 转发', className: 'net-cdn' },
  local: { tip: `本地调试模式（${LOCAL_ENDPOINT}），点击退出`, name: '退出本地调试', className: 'net-local' },
};

/** What a click does: set a mode at once, or ask first. */
export function networkClick(mode: string, ctrl: boolean): { set: string } | { confirm: 'cdn' | 'local' } {
  if (ctrl) return mode === 'local' ? { set: 'direct' } : { confirm: 'local' };
  if (mode === 'local' || mode === 'cdn') return { set: 'direct' };
  return { confirm: 'cdn' };
}

export function NetworkToggle() {
  const { network, setNetwork, holdNetworkDialog, accountSwitchWaiting } = useApp();
  const [busy, setBusy] = useState(false);
  const waiting = busy && accountSwitchWaiting;
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<'cdn' | 'local' | null>(null);
  const look = LOOK[network] ?? LOOK.direct;
  // A drop made while the user decides would be signed in the mode about to be left.
  useEffect(() => (confirm === null ? undefined : holdNetworkDialog()), [confirm, holdNetworkDialog]);

  const apply = async (mode: string): Promise<boolean> => {
    setError(null);
    setBusy(true);
    try {
      await setNetwork(mode);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const onClick = (e: MouseEvent) => {
    const action = networkClick(network, e.ctrlKey || e.metaKey);
    if ('set' in action) void apply(action.set);
    else {
      setError(null);
      setConfirm(action.confirm);
    }
  };

  const confirmed = async () => {
    if (confirm && (await apply(confirm))) setConfirm(null);
  };
  const closeConfirm = (open: boolean) => {
    if (!open && !busy) {
      setConfirm(null);
      setError(null);
    }
  };

  return (
    <>
      {/* A refused confirmed change stays in its dialog, where it is seen. */}
      {error && confirm === null ? (
        <span className="row small text-danger toolbar-error" role="alert">
          <CircleAlert size={14} />
          {error}
        </span>
      ) : null}
      {waiting && confirm === null ? (
        <span className="row small text-muted toolbar-error" role="status">
          {SWITCH_WAITING}
        </span>
      ) : null}
      <Tooltip text={look.tip}>
        <button
          type="button"
          className={`icon-btn net-toggle ${look.className}`}
          aria-label={look.name}
          disabled={busy}
          onClick={onClick}
        >
          <Globe size={16} fill={network === 'direct' ? 'none' : 'currentColor'} fillOpacity={0.25} />
        </button>
      </Tooltip>
      <Dialog
        open={confirm === 'cdn'}
        onOpenChange={closeConfirm}
        title="启用 CDN 转发"
        footer={<ConfirmButtons busy={busy} onCancel={() => closeConfirm(false)} onConfirm={confirmed} confirmText="确定启用" />}
      >
        <p>启用 CDN 并不一定可以加快签名。</p>
        <p>只有您在海外 或 签名高概率失败时，才考虑开启 CDN 转发。</p>
        <p>
          <strong>你确定启用 CDN 转发签名请求吗？</strong>
        </p>
        {waiting ? (
          <p className="small text-muted" role="status">
            {SWITCH_WAITING}
          </p>
        ) : null}
        <ErrorLine text={error} />
      </Dialog>
      <Dialog
        open={confirm === 'local'}
        onOpenChange={closeConfirm}
        title="启用本地调试"
        footer={<ConfirmButtons busy={busy} onCancel={() => closeConfirm(false)} onConfirm={confirmed} confirmText="确定启用" />}
      >
        <p>签名请求将发送到本地服务 {LOCAL_ENDPOINT}。</p>
        <p>如果你不是开发人员，请关闭本窗口。</p>
        <p>
          <strong>你确定启用本地调试吗？</strong>
        </p>
        {waiting ? (
          <p className="small text-muted" role="status">
            {SWITCH_WAITING}
          </p>
        ) : null}
        <ErrorLine text={error} />
      </Dialog>
    </>
  );
}
