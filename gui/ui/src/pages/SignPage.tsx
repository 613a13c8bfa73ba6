// The main screen: dropped files are checked, queued, signed with live progress and reported per file.
import { RotateCw, Trash2, TriangleAlert, X } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useLatest } from '../hooks/useLatest';
import {
  expandPaths,
  getCachedPassword,
  getPwdStatus,
  setSignPassword,
  signFilesCmd,
  signRuns,
  verifyPassword,
} from '../bridge/commands';
import { errorText, listen } from '../bridge/host';
import { focusWindow, takeDrops } from '../bridge/shell';
import type { InputFile, SignProgressPayload, SignRunEnded, UserInfo } from '../bridge/types';
import { maskKey } from '../lib/accountKey';
import { useFileDrop } from '../hooks/useFileDrop';
import { eventBatch, type EventBatch } from '../lib/eventBatch';
import {
  adoptRuns,
  applyProgressBatch,
  applyResults,
  applyRunEnd,
  failEntries,
  addEarlier,
  earlierText,
  finishedBeyond,
  headerText,
  NO_EARLIER,
  type EarlierCounts,
  newFilesOfDrop,
  newQueueItem,
  newRunId,
  normalisePwdStatus,
  retryableIds,
  queueCounts,
  reviewGate,
  startRun,
  sumEarlier,
  validateSetupPassword,
  type QueueItem,
} from '../lib/signQueue';
import { readNeverShowSignOkHint, setNeverShowSignOkHint } from '../state/storeAccess';
import { useApp } from '../state/AppProvider';
import type { SignPageProps } from '../screens';
import { CertBar, type CertBarHandle } from './CertBar';
import { PasswordPrompts, ReviewWaitDialog, SignTipsDialog } from './SignDialogs';
import { PrefsSummary, QueueRow } from './SignQueueView';

const NO_CERT = '没有可用证书，请检查账户状态是否正常';
/** How long progress waits for more before the list is drawn again. */
export const PROGRESS_DELAY_MS = 200;

/** The account as the user knows it: its name once read, and its masked key. */
function accountLabel(key: string, info: UserInfo | null): string {
  const name = info && info.key === key ? info.name.trim() : '';
  return name === '' ? maskKey(key) : `${name}（${maskKey(key)}）`;
}

export function SignPage({ visible, onRequestReview, onOpenSupport, dropDisabled, onPrefsOpenChange, certToolbar }: SignPageProps) {
  const {
    accountReady,
    accountError,
    activeAccount,
    mySoftware,
    myReviews,
    refreshUser,
    refreshSoftware,
    refreshReviews,
    signPrefs,
    booted,
    networkDialogOpen,
    userInfo,
  } = useApp();
  const [queue, setQueue, queueRef] = useLatest<QueueItem[]>([]);
  const [earlier, setEarlier] = useState<EarlierCounts>(NO_EARLIER);
  const [banner, setBanner] = useState<string | null>(null);
  const [hover, setHover] = useState(false);
  const held = useRef<string[]>([]);
  const [verifyOpen, setVerifyOpen, verifyOpenRef] = useLatest(false);
  const [setupOpen, setSetupOpen, setupOpenRef] = useLatest(false);
  const [waitName, setWaitName] = useState<string | null>(null);
  const [tipsOpen, setTipsOpen] = useState(false);
  const [tipsTick, setTipsTick] = useState(false);
  const tipsConsidered = useRef(false);
  /** Successes the program kept from before this page started: the page before it had them for the tips. */
  const keptSuccesses = useRef(new Set<string>());
  const cert = useRef<CertBarHandle>(null);
  const prefsRef = useRef(signPrefs);
  prefsRef.current = signPrefs;
  const accountRef = useRef({ key: activeAccount, ready: accountReady });
  accountRef.current = { key: activeAccount, ready: accountReady };

  // Progress and ends of every run, for as long as the page lives. A run sends several events per
  // file, so they reach the queue a batch at a time. A page that starts again (its web
  // process ended) first takes the runs the program kept, and the count of the files of those it
  // let go; what arrives meanwhile is applied again on top of them.
  const progress = useRef<EventBatch<SignProgressPayload> | null>(null);
  useEffect(() => {
    let live = true;
    let early: Array<(q: QueueItem[]) => QueueItem[]> | null = [];
    const apply = (step: (q: QueueItem[]) => QueueItem[]) => {
      early?.push(step);
      setQueue(step);
    };
    const batch = eventBatch<SignProgressPayload>((events) => apply((q) => applyProgressBatch(q, events)), PROGRESS_DELAY_MS);
    progress.current = batch;
    const offProgress = listen<SignProgressPayload>('sign-progress', (p) => batch.push(p));
    const offEnded = listen<SignRunEnded>('sign-run-ended', (e) => {
      batch.flush();
      apply((q) => applyRunEnd(q, e));
    });
    signRuns().then(
      (kept) => {
        // What came before the answer goes on top of it, like all that came before.
        batch.flush();
        const steps = early ?? [];
        early = null;
        if (!live || !kept || !Array.isArray(kept.runs)) return;
        for (const q of adoptRuns([], kept.runs)) if (q.status === 'success') keptSuccesses.current.add(q.id);
        setEarlier((e) => sumEarlier(e, kept.earlier));
        setQueue((q) => steps.reduce((acc, step) => step(acc), adoptRuns(q, kept.runs)));
      },
      () => {
        early = null;
      },
    );
    return () => {
      live = false;
      early = null;
      batch.cancel();
      if (progress.current === batch) progress.current = null;
      offProgress();
      offEnded();
    };
  }, [setQueue]);

  // Finished rows past the bound leave the list; the header still counts them.
  useEffect(() => {
    const gone = finishedBeyond(queue);
    if (gone.length === 0) return;
    const ids = new Set(gone.map((q) => q.id));
    setEarlier((e) => addEarlier(e, gone));
    setQueue((q) => q.filter((x) => !ids.has(x.id)));
  }, [queue, setQueue]);

  // The review gate works on current lists.
  useEffect(() => {
    if (visible && accountReady) {
      void refreshSoftware();
      void refreshReviews();
    }
  }, [visible, accountReady, activeAccount, refreshSoftware, refreshReviews]);

  /** The certificate of the account active when it answers, with that account. */
  const takeCert = useCallback(async (): Promise<{ certId: number; account: string } | null> => {
    const certId = (await cert.current?.ensureCertId()) ?? null;
    return certId === null ? null : { certId, account: accountRef.current.key };
  }, []);

  const run = useCallback(
    async (ids: string[], taken: { certId: number; account: string }, password: string) => {
      const idSet = new Set(ids);
      // A switch since the certificate was taken: the run goes with the new account's certificate.
      if (accountRef.current.key !== taken.account) {
        const fresh = await takeCert();
        if (fresh === null) {
          setBanner(NO_CERT);
          setQueue((q) => failEntries(q, idSet, NO_CERT));
          return;
        }
        taken = fresh;
      }
      const runId = newRunId();
      setQueue((q) => startRun(q, idSet, runId));
      const paths = queueRef.current.filter((q) => q.runId === runId).map((q) => q.path);
      if (paths.length === 0) return;
      const p = prefsRef.current;
      try {
        const results = await signFilesCmd(
          paths,
          { sha1: p.sha1, sha256: p.sha256, sha384: p.sha384, sha512: p.sha512, append: p.append },
          password,
          taken.certId,
          p.timestamp,
          runId,
        );
        progress.current?.flush();
        setQueue((q) => applyResults(q, idSet, runId, Array.isArray(results) ? results : []));
      } catch (e) {
        progress.current?.flush();
        setQueue((q) => failEntries(q, idSet, errorText(e), runId));
      }
      void refreshUser();
    },
    [queueRef, setQueue, refreshUser, takeCert],
  );

  const fail = (ids: string[], text: string) => {
    setBanner(text);
    setQueue((q) => failEntries(q, new Set(ids), text));
  };

  const start = async (ids: string[]) => {
    setBanner(null);
    const certId = await takeCert();
    if (certId === null) {
      fail(ids, NO_CERT);
      return;
    }
    let status;
    try {
      status = normalisePwdStatus(await getPwdStatus());
    } catch (e) {
      fail(ids, `检查密码状态失败：${errorText(e)}`);
      return;
    }
    if (status === 'set_ok') {
      let cached: string | null = null;
      try {
        cached = await getCachedPassword();
      } catch {
        // No usable cache: ask for the password.
      }
      if (typeof cached === 'string' && cached !== '') {
        void run(ids, certId, cached);
        return;
      }
      held.current = [...held.current, ...ids];
      if (!verifyOpenRef.current) setVerifyOpen(true);
      return;
    }
    if (status === 'need_set') {
      held.current = [...held.current, ...ids];
      if (!setupOpenRef.current) setSetupOpen(true);
      return;
    }
    void run(ids, certId, '');
  };

  const onDrop = async (dropped: InputFile[]) => {
    if (!visible || !accountReady || dropDisabled || networkDialogOpen() || dropped.length === 0) return;
    let files: InputFile[];
    try {
      files = (await expandPaths(dropped.map((f) => f.path))) ?? [];
    } catch (e) {
      setBanner(`展开文件夹失败：${errorText(e)}`);
      return;
    }
    // The run belongs to the account current now; none ready, no run.
    if (files.length === 0 || !accountRef.current.ready) return;
    const software = mySoftware ?? (await refreshSoftware());
    if (software !== null && !software.some((s) => s.status === 'pass')) {
      const reviews = myReviews ?? (await refreshReviews());
      const gate = reviewGate(files, software, reviews);
      if (gate.kind === 'wait') setWaitName(gate.fileName);
      else if (gate.kind === 'review') onRequestReview(gate.file);
      return;
    }
    const fresh = newFilesOfDrop(queueRef.current, files);
    if (fresh.length === 0) return;
    const items = fresh.map((f) => newQueueItem(f));
    setQueue((q) => [...q, ...items]);
    await start(items.map((i) => i.id));
  };

  useFileDrop(
    (files) => void onDrop(files),
    () => setHover(true),
    () => setHover(false),
  );
  // Files dropped while the page started were held by the window: they come once the account is
  // settled, so that they are signed, or the page says why not, instead of being passed over.
  useEffect(() => {
    if (booted) takeDrops().catch(() => {});
  }, [booted]);

  const takeHeld = () => {
    const ids = held.current;
    held.current = [];
    return ids;
  };

  // Stable, so that a row is drawn again only when its own entry changes.
  const removeRow = useCallback(
    (id: string) => setQueue((list) => list.filter((x) => x.id !== id || x.status === 'signing')),
    [setQueue],
  );
  const reviewRow = useCallback(
    (q: QueueItem) => onRequestReview({ name: q.name, path: q.path }, true),
    [onRequestReview],
  );

  const cancelPrompt = () => {
    const ids = new Set(takeHeld());
    setQueue((q) => q.filter((x) => !ids.has(x.id)));
  };

  // First success: the tips, at most once per page life, once no run is under way, so that failed
  // rows are seen before them. A success is the tips' only once: one the page took from the program
  // after starting again was the page's before it.
  const anySuccess = queue.some((q) => q.status === 'success' && !keptSuccesses.current.has(q.id));
  const underWay = queue.some((q) => q.status === 'signing' || q.status === 'pending');
  useEffect(() => {
    if (!visible || !anySuccess || underWay || verifyOpen || tipsConsidered.current) return;
    tipsConsidered.current = true;
    readNeverShowSignOkHint().then(
      (never) => {
        if (never) return;
        setTipsTick(false);
        setTipsOpen(true);
      },
      () => {},
    );
  }, [visible, anySuccess, underWay, verifyOpen]);

  const closeTips = () => {
    setTipsOpen(false);
    if (tipsTick) void setNeverShowSignOkHint();
  };

  const retryFailed = () => {
    const ids = retryableIds(queueRef.current);
    if (ids.length === 0) return;
    const idSet = new Set(ids);
    setQueue((q) =>
      q.map((x) => (idSet.has(x.id) ? { ...x, status: 'pending', error: undefined, failCode: undefined } : x)),
    );
    void start(ids);
  };

  if (!accountReady) {
    // Nothing of it is drawn while another tab shows; the page itself stays mounted.
    if (!visible) return null;
    return <NotReadyCard activeAccount={activeAccount} reason={accountError} toolbar={certToolbar} />;
  }

  const counts = queueCounts(queue);
  const openPrefs = () => onPrefsOpenChange(true);

  return (
    <div hidden={!visible} className="sign-page">
      <CertBar visible={visible} toolbar={certToolbar} handle={cert} />
      {banner ? (
        <div className="banner text-danger" role="alert">
          <TriangleAlert size={16} />
          <span className="banner-text">{banner}</span>
          <button type="button" className="icon-btn" aria-label="关闭提示" onClick={() => setBanner(null)}>
            <X size={14} />
          </button>
        </div>
      ) : null}
      <section
        className={`sign-queue ${queue.length ? 'filled' : 'empty'} ${hover ? 'hover' : ''}`}
        data-testid="sign-queue"
      >
        {queue.length === 0 ? (
          <div className="center sign-empty">
            <h2>拖入文件 立即签名</h2>
            <p className="text-muted">支持 单文件 · 多文件 · 文件夹</p>
            <PrefsSummary prefs={signPrefs} onOpen={openPrefs} />
          </div>
        ) : (
          <>
            <div className="row between sign-queue-head">
              <div className="row">
                <h3>签名队列</h3>
                <span className="text-muted small">{headerText(queue, earlier)}</span>
              </div>
              <div className="row">
                {counts.fail > 0 ? (
                  // Failed entries whose path is signing again are counted but have nothing to retry.
                  <button type="button" className="btn small" disabled={retryableIds(queue).length === 0} onClick={retryFailed}>
                    <RotateCw size={14} />
                    重试失败（{counts.fail}）
                  </button>
                ) : null}
                <button
                  type="button"
                  className="btn small"
                  disabled={counts.success + counts.fail + earlier.success + earlier.fail === 0}
                  onClick={() => {
                    setEarlier(NO_EARLIER);
                    setQueue((q) => q.filter((x) => x.status === 'signing' || x.status === 'pending'));
                  }}
                >
                  <Trash2 size={14} />
                  清空
                </button>
              </div>
            </div>
            {earlierText(earlier) ? (
              <p className="text-muted small sign-earlier" data-testid="sign-earlier">
                {earlierText(earlier)}
              </p>
            ) : null}
            <ul className="sign-list">
              {queue.map((q) => (
                <QueueRow key={q.id} item={q} onRemove={removeRow} onReview={reviewRow} onRenew={onOpenSupport} />
              ))}
            </ul>
            <div className="center sign-queue-foot">
              <p className="text-muted small">拖入更多文件，立即签名</p>
              <PrefsSummary prefs={signPrefs} onOpen={openPrefs} />
            </div>
          </>
        )}
        {hover ? (
          <div className="sign-hover center">
            <h2>松开即可签名</h2>
            <PrefsSummary prefs={signPrefs} onOpen={openPrefs} />
          </div>
        ) : null}
      </section>

      <ReviewWaitDialog fileName={waitName} onClose={() => setWaitName(null)} />
      <PasswordPrompts
        verifyOpen={verifyOpen}
        setupOpen={setupOpen}
        account={accountLabel(activeAccount, userInfo)}
        hasHeld={() => held.current.length > 0}
        verify={async (password) => {
          const ok = await verifyPassword(password);
          if (ok !== true) return '密码验证失败';
          const certId = await takeCert();
          if (certId === null) return '没有可用证书';
          setVerifyOpen(false);
          void run(takeHeld(), certId, password);
          return null;
        }}
        setup={async (first, second) => {
          const checked = validateSetupPassword(first, second);
          if ('error' in checked) return checked.error;
          const certId = await takeCert();
          if (certId === null) return '没有可用证书';
          await setSignPassword(checked.password);
          setSetupOpen(false);
          void run(takeHeld(), certId, checked.password);
          return null;
        }}
        onCancel={(which) => {
          cancelPrompt();
          if (which === 'verify') setVerifyOpen(false);
          else setSetupOpen(false);
        }}
        focus={() => focusWindow().catch(() => {})}
      />
      <SignTipsDialog open={tipsOpen} tick={tipsTick} onTick={setTipsTick} onClose={closeTips} />
    </div>
  );
}

/** The native side's text for a service call made before the remote configuration was loaded. */
const CONFIG_NOT_LOADED = 'config not loaded';

/**
 * Without a saved account the user is sent to the user centre (or to the settings notice while the
 * file cannot be read); with one, the card says why it is not
 * ready and keeps the network toggle at hand, since the account may work in the other mode. Without
 * the remote configuration no mode helps: it is loaded only at start, so the card asks for a restart.
 */
function NotReadyCard({ activeAccount, reason, toolbar }: { activeAccount: string; reason: string | null; toolbar: ReactNode }) {
  const { initError, readError } = useApp();
  const noConfig = initError !== null || reason === CONFIG_NOT_LOADED;
  return (
    <div className="center-card card" data-testid="not-ready">
      <TriangleAlert size={28} className="text-warning" />
      <h2>账户未就绪</h2>
      {activeAccount === '' && readError !== null ? (
        // The file may hold accounts the page cannot see yet.
        <p className="text-muted">设置文件无法读取，其中保存的账户暂不可用；请按窗口上方的提示修复设置文件</p>
      ) : activeAccount === '' ? (
        <p className="text-muted">请先在「用户中心」添加账户再使用签名功能</p>
      ) : reason === null ? (
        <p className="text-muted">正在连接账户…</p>
      ) : noConfig ? (
        <>
          <p className="text-danger">
            账户连接失败：{reason === CONFIG_NOT_LOADED ? '远端配置未能加载' : reason}
          </p>
          <p className="text-muted small">远端配置只在启动时加载，请检查网络连接后重启程序</p>
        </>
      ) : (
        <>
          <p className="text-danger">账户连接失败：{reason}</p>
          <p className="text-muted small">可切换网络模式后重试，或在「用户中心」切换账户</p>
        </>
      )}
      {activeAccount !== '' && toolbar ? <div className="not-ready-toolbar">{toolbar}</div> : null}
    </div>
  );
}
