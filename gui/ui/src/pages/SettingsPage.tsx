// Verbose logging, the log folder and removal of the earlier client's configuration folder.
import { FolderOpen, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { deleteLegacyConfig, getLegacyConfig, openLogDir } from '../bridge/commands';
import { errorText } from '../bridge/host';
import type { LegacyConfigInfo } from '../bridge/types';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { folderSizeText } from '../lib/format';
import { useApp } from '../state/AppProvider';

const NOTICE_MS = 2000;

export function SettingsPage() {
  const { logLevel, setLogLevel } = useApp();
  const [levelError, setLevelError] = useState<string | null>(null);
  const [logDirError, setLogDirError] = useState<string | null>(null);
  const [legacy, setLegacy] = useState<LegacyConfigInfo | null>(null);
  const [legacyError, setLegacyError] = useState<string | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    getLegacyConfig().then(
      (info) => mounted.current && setLegacy(info ?? null),
      (e) => mounted.current && setLegacyError(errorText(e)),
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(t);
  }, [notice]);

  const verbose = logLevel === 'debug';
  const toggleVerbose = async () => {
    try {
      await setLogLevel(verbose ? 'info' : 'debug');
      if (mounted.current) setLevelError(null);
    } catch (e) {
      if (mounted.current) setLevelError(errorText(e));
    }
  };

  const confirmDelete = async () => {
    setDeleting(true);
    setLegacyError(null);
    try {
      await deleteLegacyConfig();
      if (!mounted.current) return;
      setLegacy(null);
      setConfirmOpen(false);
      setNotice('删除成功');
    } catch (e) {
      if (!mounted.current) return;
      setConfirmOpen(false);
      setLegacyError(errorText(e));
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  return (
    <div className="page-stack">
      <section className="card">
        <div className="row between">
          <label className="row" htmlFor="verbose-log">
            <button
              id="verbose-log"
              type="button"
              role="switch"
              aria-checked={verbose}
              aria-label="启用详细日志"
              className={`switch ${verbose ? 'on' : ''}`}
              onClick={() => void toggleVerbose()}
            >
              <span className="switch-thumb" />
            </button>
            <span>启用详细日志</span>
          </label>
          <button
            type="button"
            className="link"
            onClick={() =>
              openLogDir().then(
                () => mounted.current && setLogDirError(null),
                (e) => mounted.current && setLogDirError(errorText(e)),
              )
            }
          >
            <FolderOpen size={14} />
            打开日志目录
          </button>
        </div>
      </section>
      <ErrorLine text={levelError} />
      <ErrorLine text={logDirError} />

      {legacy ? (
        <section className="card">
          <div className="row between">
            <div>
              <h3>删除旧版软件配置文件</h3>
              <p className="text-muted small">占用 {folderSizeText(legacy.size)}</p>
            </div>
            <button type="button" className="btn btn-danger" onClick={() => setConfirmOpen(true)}>
              <Trash2 size={14} />
              删除
            </button>
          </div>
        </section>
      ) : null}
      <ErrorLine text={legacyError} />

      <Dialog
        open={confirmOpen}
        onOpenChange={(open) => {
          if (!deleting) setConfirmOpen(open);
        }}
        dismissible={!deleting}
        title="确认删除旧版软件配置？"
        description="将删除以下目录及其中的全部文件，此操作不可恢复。"
        footer={
          <ConfirmButtons
            busy={deleting}
            danger
            onCancel={() => setConfirmOpen(false)}
            onConfirm={() => void confirmDelete()}
            confirmText="确认删除"
          />
        }
      >
        {legacy ? (
          <>
            <pre className="mono-box">{legacy.path}</pre>
            <p>当前占用 {folderSizeText(legacy.size)}</p>
          </>
        ) : null}
        <p className="text-muted">你确定不再使用 v3.0.0 以前的客户端便可以放心删除。</p>
      </Dialog>

      {notice ? (
        <div className="toast" role="status">
          {notice}
        </div>
      ) : null}
    </div>
  );
}
