// Offers a newer client once per page life, downloads it in the background and starts the installer.
import { useCallback, useEffect, useRef, useState } from 'react';
import { checkUpdate, downloadUpdate, installUpdate, openUrl, quitApp } from '../bridge/commands';
import { errorText, listen } from '../bridge/host';
import type { UpdateProgress, UpdateStatus } from '../bridge/types';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { Spinner } from '../components/Spinner';
import { downloadSizeText } from '../lib/format';
import { useApp } from '../state/AppProvider';
import { readIgnoredUpdateVersion, writeIgnoredUpdateVersion } from '../state/storeAccess';

export const UPDATE_PROGRESS_EVENT = 'update-download-progress';

export function bodyText(status: UpdateStatus): string {
  const d = status.info?.description?.trim();
  if (d) return d;
  return status.blocked ? '当前版本已停止支持，请下载最新版本。' : '建议更新到最新版本，以获得更好的使用体验。';
}

export function UpdateDialog() {
  const { remoteConfig } = useApp();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [open, setOpen] = useState(false);
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ignoreOpen, setIgnoreOpen] = useState(false);
  const checkDone = useRef(false);
  const running = useRef<Promise<void> | null>(null);
  const finished = useRef(false);
  const installWhenFinished = useRef(false);

  useEffect(
    () =>
      listen<UpdateProgress>(UPDATE_PROGRESS_EVENT, (p) => {
        setDownloaded(typeof p?.downloaded === 'number' ? p.downloaded : 0);
        setTotal(typeof p?.total === 'number' ? p.total : null);
      }),
    [],
  );

  const install = useCallback(async () => {
    setInstalling(true);
    setError(null);
    try {
      await installUpdate();
    } catch (e) {
      setInstalling(false);
      setDownloading(false);
      setError(errorText(e));
    }
  }, []);

  const startDownload = useCallback(
    (s: UpdateStatus) => {
      if (running.current) return;
      finished.current = false;
      setDownloaded(0);
      setTotal(null);
      setError(null);
      const info = s.info!;
      running.current = downloadUpdate(info.url ?? '', info.latest)
        .then(
          () => {
            finished.current = true;
            if (installWhenFinished.current) {
              installWhenFinished.current = false;
              void install();
            }
          },
          (e) => {
            installWhenFinished.current = false;
            setDownloading(false);
            setError(errorText(e));
          },
        )
        .finally(() => {
          running.current = null;
        });
    },
    [install],
  );

  useEffect(() => {
    if (!remoteConfig || checkDone.current) return;
    checkDone.current = true;
    void (async () => {
      let s: UpdateStatus;
      try {
        s = await checkUpdate();
      } catch {
        return;
      }
      const ignored = await readIgnoredUpdateVersion();
      if (!s.blocked && (!s.info || s.info.latest === ignored)) return;
      setStatus(s);
      setOpen(true);
      if (s.oneClick && s.info?.url) startDownload(s);
    })();
  }, [remoteConfig, startDownload]);

  if (!status) return null;

  const info = status.info;
  const blocked = status.blocked;
  const oneClick = status.oneClick && !!info?.url;
  const downloadPage = status.downloadPage || info?.website || null;
  const busy = downloading || installing;

  const upgrade = () => {
    if (!info?.url) {
      setError('缺少更新下载地址，请前往官网下载');
      return;
    }
    setError(null);
    if (finished.current) {
      void install();
      return;
    }
    setDownloading(true);
    installWhenFinished.current = true;
    startDownload(status);
  };

  const ignore = () => {
    if (blocked) setError('您的版本太旧已无法正常使用，请更新版本');
    else setIgnoreOpen(true);
  };

  const confirmIgnore = () => {
    setIgnoreOpen(false);
    setOpen(false);
    if (info?.latest) void writeIgnoredUpdateVersion(info.latest);
  };

  const ignoreButton = (
    <button type="button" className="btn" disabled={busy} onClick={ignore}>
      忽略此版本
    </button>
  );
  const laterButton = (
    <button type="button" className="btn" disabled={busy} onClick={() => setOpen(false)}>
      下次吧
    </button>
  );
  const quitButton = (
    <button type="button" className="btn" disabled={oneClick && busy} onClick={() => quitApp().catch(() => {})}>
      退出程序
    </button>
  );
  const upgradeButton = (
    <button type="button" className="btn btn-primary" disabled={busy} onClick={upgrade}>
      {busy ? <Spinner /> : null}
      {installing ? '正在安装…' : downloading ? '正在下载…' : '一键升级（1秒）'}
    </button>
  );
  const goButton = (
    <button
      type="button"
      className="btn btn-primary"
      disabled={!downloadPage}
      onClick={() => downloadPage && openUrl(downloadPage).catch(() => {})}
    >
      前往下载
    </button>
  );

  let buttons;
  if (oneClick) {
    buttons = blocked ? (
      <>
        {ignoreButton}
        {quitButton}
        {upgradeButton}
      </>
    ) : (
      <>
        {ignoreButton}
        {laterButton}
        {upgradeButton}
      </>
    );
  } else {
    buttons = blocked ? (
      <>
        {ignoreButton}
        {quitButton}
        {goButton}
      </>
    ) : (
      <>
        <button type="button" className="btn" onClick={() => setOpen(false)}>
          下次吧
        </button>
        {goButton}
      </>
    );
  }

  return (
    <>
      <Dialog
        open={open}
        onOpenChange={(next) => {
          if (next || (!blocked && !busy)) setOpen(next);
        }}
        dismissible={!blocked && !busy}
        closeOnOverlayClick={!busy}
        title={info ? `发现新版本 ${info.latest}` : '请更新客户端'}
        footer={buttons}
      >
        {info?.date ? <p className="text-muted small">发布时间：{info.date}</p> : null}
        <p className="pre-line">{bodyText(status)}</p>
        {downloading && !installing ? (
          <div className="progress-block">
            {total !== null && total > 0 ? (
              <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={total} aria-valuenow={downloaded}>
                <div className="progress-fill" style={{ width: `${Math.min(100, (downloaded / total) * 100)}%` }} />
              </div>
            ) : (
              <div className="progress indeterminate" role="progressbar">
                <div className="progress-fill" />
              </div>
            )}
            <p className="small text-muted">
              {total !== null
                ? `正在下载更新… ${downloadSizeText(downloaded)} / ${downloadSizeText(total)}`
                : '正在下载更新…'}
            </p>
          </div>
        ) : null}
        {installing ? <p className="small">正在安装，应用即将自动重启…</p> : null}
        <ErrorLine text={error} />
      </Dialog>
      <Dialog
        open={ignoreOpen}
        onOpenChange={setIgnoreOpen}
        title="忽略此版本？"
        description="旧客户端可能导致签名异常，确定要忽略此版本吗？"
        footer={<ConfirmButtons onCancel={() => setIgnoreOpen(false)} onConfirm={confirmIgnore} confirmText="确定忽略" />}
      />
    </>
  );
}
