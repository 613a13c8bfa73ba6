// Digests, time-stamp mode and the append switch of every signing run, edited on a working copy.
import { useEffect, useRef, useState } from 'react';
import { getTimestampServers } from '../bridge/commands';
import { errorText } from '../bridge/host';
import type { TimestampMode, TimestampServer } from '../bridge/types';
import { Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { Spinner } from '../components/Spinner';
import { defaultSignPrefs, type SignPrefs } from '../lib/settings';
import { useApp } from '../state/AppProvider';

const DIGESTS = [
  ['sha1', 'SHA1', '对很老系统支持较好，可不勾选'],
  ['sha256', 'SHA256', '目前主流的签名摘要，建议勾选'],
  ['sha384', 'SHA384', '面向未来的签名摘要，可不勾选'],
  ['sha512', 'SHA512', '面向未来的签名摘要，可不勾选'],
] as const;

const MODES = [
  ['auto', '智能时间戳', '推荐使用，多请求并发，取最快响应'],
  ['server', '指定时间戳', '不建议选择，除非你有特殊需求'],
  ['none', '不加时间戳', '千万不要选，除非你知道在做什么'],
  ['cloud', '云时间戳', '只有本地时间戳经常失败时选择'],
] as const;

export function copyPrefs(p: SignPrefs): SignPrefs {
  return { ...p, timestamp: { ...p.timestamp } };
}

/** The working copy's time-stamp after choosing `mode`. */
export function chooseMode(current: TimestampMode, mode: TimestampMode['mode'], servers: TimestampServer[]): TimestampMode {
  switch (mode) {
    case 'server':
      if (current.mode === 'server' && current.address) return { mode: 'server', address: current.address };
      return { mode: 'server', address: servers[0]?.address ?? '' };
    case 'cloud':
      return { mode: 'cloud', server: (current.mode === 'cloud' && current.server) || 'auto' };
    default:
      return { mode };
  }
}

export function SignPrefsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { signPrefs, setSignPrefs } = useApp();
  const [work, setWork] = useState<SignPrefs>(() => copyPrefs(signPrefs));
  const [error, setError] = useState<string | null>(null);
  const [servers, setServers] = useState<TimestampServer[] | null>(null);
  const [loadingServers, setLoadingServers] = useState(false);
  const wasOpen = useRef(false);
  const loading = useRef(false);
  const serversRef = useRef<TimestampServer[] | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const opening = open && !wasOpen.current;
    wasOpen.current = open;
    if (!opening) return;
    const copy = copyPrefs(signPrefs);
    setWork(copy);
    setError(null);
    const held = serversRef.current;
    if ((held === null || held.length === 0) && !loading.current) {
      loading.current = true;
      setLoadingServers(true);
      getTimestampServers().then(
        (list) => {
          loading.current = false;
          if (!mounted.current) return;
          const got = list ?? [];
          serversRef.current = got;
          setServers(got);
          setLoadingServers(false);
          setWork((w) =>
            w.timestamp.mode === 'server' && !w.timestamp.address && got.length
              ? { ...w, timestamp: { mode: 'server', address: got[0].address } }
              : w,
          );
        },
        (e) => {
          loading.current = false;
          if (!mounted.current) return;
          setLoadingServers(false);
          setError(`加载时间戳服务器失败：${errorText(e)}`);
        },
      );
    }
    // Only the opening matters; later changes of the stored preferences do not touch the copy.
  }, [open, signPrefs]);

  const list = servers ?? [];
  const ts = work.timestamp;

  const save = () => {
    if (!work.sha1 && !work.sha256 && !work.sha384 && !work.sha512) {
      setError('至少选择一个摘要算法');
      return;
    }
    if (ts.mode === 'server' && !ts.address) {
      setError('请选择时间戳服务器');
      return;
    }
    setSignPrefs(copyPrefs(work));
    onOpenChange(false);
  };

  const modeExtra = (mode: string, hint: string) => {
    if (mode === 'server' && ts.mode === 'server') {
      if (loadingServers) {
        return (
          <span className="row small text-muted">
            <Spinner size={14} /> 加载服务器...
          </span>
        );
      }
      const saved = ts.address !== '' && !list.some((s) => s.address === ts.address);
      return (
        <select
          className="input"
          aria-label="请指定时间戳服务器"
          value={ts.address}
          onChange={(e) => setWork({ ...work, timestamp: { mode: 'server', address: e.target.value } })}
        >
          {list.length === 0 && !saved ? <option value="">无可用服务器</option> : null}
          {saved ? <option value={ts.address}>已保存的服务器</option> : null}
          {list.map((s) => (
            <option key={s.address} value={s.address}>
              {s.name}
            </option>
          ))}
        </select>
      );
    }
    if (mode === 'cloud' && ts.mode === 'cloud') {
      const saved = ts.server !== 'auto' && !list.some((s) => s.name === ts.server);
      return (
        <select
          className="input"
          aria-label="选择云时间戳服务器"
          value={ts.server}
          onChange={(e) => setWork({ ...work, timestamp: { mode: 'cloud', server: e.target.value } })}
        >
          <option value="auto">auto（推荐）</option>
          {saved ? <option value={ts.server}>{ts.server}（已保存）</option> : null}
          {list.map((s) => (
            <option key={s.name} value={s.name}>
              {s.name}
            </option>
          ))}
        </select>
      );
    }
    return <span className="small text-muted">{hint}</span>;
  };

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="签名偏好"
      footer={
        <>
          <button
            type="button"
            className="btn prefs-restore"
            onClick={() => {
              setWork(defaultSignPrefs());
              setError(null);
            }}
          >
            恢复默认
          </button>
          <button type="button" className="btn" onClick={() => onOpenChange(false)}>
            取消
          </button>
          <button type="button" className="btn btn-primary" onClick={save}>
            保存
          </button>
        </>
      }
    >
      <ErrorLine text={error} />
      <section className="prefs-section">
        <h3>
          摘要算法 <span className="small text-muted">可多选</span>
        </h3>
        {DIGESTS.map(([key, label, hint]) => (
          <label key={key} className="prefs-row">
            <input type="checkbox" checked={work[key]} onChange={() => setWork({ ...work, [key]: !work[key] })} />
            <span className="prefs-label">{label}</span>
            <span className="small text-muted">{hint}</span>
          </label>
        ))}
      </section>
      <section className="prefs-section">
        <h3>
          时间戳 <span className="small text-muted">单选</span>
        </h3>
        {MODES.map(([mode, label, hint]) => (
          <div key={mode} className="prefs-row">
            <label className="row">
              <input
                type="radio"
                name="timestamp-mode"
                checked={ts.mode === mode}
                onChange={() => setWork({ ...work, timestamp: chooseMode(ts, mode, list) })}
              />
              <span className="prefs-label">{label}</span>
            </label>
            {modeExtra(mode, hint)}
          </div>
        ))}
      </section>
      <section className="prefs-section">
        <label className="prefs-row">
          <input type="checkbox" checked={work.append} onChange={() => setWork({ ...work, append: !work.append })} />
          <span className="prefs-label">追加签名</span>
          <span className="small text-muted">保留旧签名，附加新签名，不懂请勿勾选</span>
        </label>
      </section>
    </Dialog>
  );
}
