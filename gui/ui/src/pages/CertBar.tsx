// Top row of the sign page: the certificate that signs, its details and the service's notices.
import { CircleAlert, Info, RotateCw, ShieldAlert, TriangleAlert } from 'lucide-react';
import { Fragment, useCallback, useEffect, useImperativeHandle, useRef, useState, type ReactNode, type Ref } from 'react';
import { getMyCerts, openUrl } from '../bridge/commands';
import { errorText } from '../bridge/host';
import { Dialog } from '../components/Dialog';
import { Spinner } from '../components/Spinner';
import { Tooltip } from '../components/Tooltip';
import {
  LEVEL_TITLE,
  autoChoiceOffered,
  certLabel,
  chooseCert,
  linkedNotice,
  noticeLevel,
  noticeListed,
  noticePieces,
  withDrawnNotices,
  type LoadedCert,
  type NoticeLevel,
  type ShownNotice,
} from '../lib/certs';
import { formatDate } from '../lib/format';
import { useApp } from '../state/AppProvider';

export interface CertBarHandle {
  /**
   * The certificate id to sign with (0: by file format) for the account active when it answers, or
   * null when none is available. A choice made for an account that is no longer active is never given.
   */
  ensureCertId: () => Promise<number | null>;
}

export interface CertBarProps {
  visible: boolean;
  toolbar?: ReactNode;
  handle?: Ref<CertBarHandle>;
  /** Uniform in [0, 1); decides which notices show in this load. */
  random?: () => number;
}

const LEVEL_CLASS: Record<NoticeLevel, string> = {
  info: 'notice-info',
  warning: 'notice-warning',
  danger: 'notice-danger',
};

function LevelIcon({ level }: { level: NoticeLevel }) {
  if (level === 'danger') return <ShieldAlert size={16} />;
  if (level === 'warning') return <TriangleAlert size={16} />;
  return <Info size={16} />;
}

function NoticeText({ content }: { content: string | undefined }) {
  const text = (content ?? '').trim();
  if (!text) return null;
  return (
    <p className="pre-line notice-text">
      {noticePieces(text).map((p, i) =>
        'link' in p ? (
          <Tooltip key={i} text={p.link}>
            <button
              type="button"
              className="link"
              onClick={(e) => {
                e.preventDefault();
                e.stopPropagation();
                openUrl(p.link).catch(() => {});
              }}
            >
              {p.label}
            </button>
          </Tooltip>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </p>
  );
}

export function NoticeBox({ notice }: { notice: ShownNotice }) {
  const level = noticeLevel(notice.level);
  return (
    <div className={`notice-box ${LEVEL_CLASS[level]}`} data-level={level}>
      <div className="row notice-title">
        <LevelIcon level={level} />
        <span>{(notice.title ?? '').trim() || LEVEL_TITLE[level]}</span>
      </div>
      <NoticeText content={notice.content} />
    </div>
  );
}

export function CertBar({ visible, toolbar, handle, random = Math.random }: CertBarProps) {
  const { accountReady, activeAccount, defaultCertId, setDefaultCertId } = useApp();
  const [certs, setCerts] = useState<LoadedCert[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosenState] = useState<number | null>(null);
  const [noticeShown, setNoticeShown] = useState<ShownNotice | null>(null);
  const [detailOpen, setDetailOpen] = useState(false);
  const chosenRef = useRef<number | null>(null);
  /** The account whose list gave `chosenRef`. */
  const chosenFor = useRef<string | null>(null);
  const accountRef = useRef(activeAccount);
  accountRef.current = activeAccount;
  const seenAccount = useRef<string | null>(null);
  const defaultRef = useRef(defaultCertId);
  defaultRef.current = defaultCertId;
  const randomRef = useRef(random);
  randomRef.current = random;
  const seq = useRef(0);

  const setChosen = (id: number | null) => {
    chosenRef.current = id;
    setChosenState(id);
  };

  /** The newest fetch; a fetch that a newer one overtook answers with the newest one's choice. */
  const latest = useRef<Promise<number | null> | null>(null);

  /** Fetches the list; only the latest call applies its reply. */
  const fetchCerts = useCallback((): Promise<number | null> => {
    const n = ++seq.current;
    const account = accountRef.current;
    const fetched = (async (): Promise<number | null> => {
      let list;
      try {
        list = await getMyCerts();
      } catch (e) {
        if (n !== seq.current) return latest.current!;
        throw e;
      }
      if (n !== seq.current) return latest.current!;
      const drawn = withDrawnNotices(list ?? [], randomRef.current);
      const id = chooseCert(drawn, defaultRef.current);
      setCerts(drawn);
      setChosen(id);
      chosenFor.current = account;
      return id;
    })();
    latest.current = fetched;
    return fetched;
  }, []);

  const load = useCallback(async () => {
    if (seenAccount.current !== activeAccount) {
      seenAccount.current = activeAccount;
      setChosen(null);
      setNoticeShown(null);
    }
    setLoading(true);
    setError(null);
    try {
      await fetchCerts();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [activeAccount, fetchCerts]);

  useEffect(() => {
    if (accountReady && visible) void load();
  }, [accountReady, visible, activeAccount, defaultCertId, load]);

  useImperativeHandle(
    handle,
    () => ({
      ensureCertId: async () => {
        try {
          // The list may still be the last account's: the page was hidden, or a switch overtook a fetch.
          for (;;) {
            const account = accountRef.current;
            const id =
              chosenRef.current !== null && chosenFor.current === account ? chosenRef.current : await fetchCerts();
            if (accountRef.current !== account) continue;
            setError(null);
            return id;
          }
        } catch (e) {
          setError(errorText(e));
          return null;
        }
      },
    }),
    [fetchCerts],
  );

  const selected = chosen !== null && chosen !== 0 ? certs.find((c) => c.id === chosen) : undefined;
  const auto = autoChoiceOffered(certs);
  const link = linkedNotice(selected);
  const listedNotices = selected?.notice?.filter(noticeListed) ?? [];

  let select: ReactNode;
  if (loading) {
    select = (
      <span className="row text-muted">
        <Spinner /> 加载证书...
      </span>
    );
  } else if (error !== null) {
    select = (
      <Tooltip text={`${error}（点击重试）`}>
        <button type="button" className="btn small text-danger" onClick={() => void load()}>
          <RotateCw size={14} />
          证书加载失败，点击重试
        </button>
      </Tooltip>
    );
  } else {
    select = (
      <select
        className="input cert-select"
        aria-label="证书"
        disabled={certs.length === 0}
        value={chosen === null ? '' : String(chosen)}
        onChange={(e) => {
          const id = Number(e.target.value);
          if (e.target.value === '' || !Number.isFinite(id)) return;
          setChosen(id);
          setDefaultCertId(id);
        }}
      >
        {certs.length === 0 ? <option value="">无可用证书</option> : null}
        {auto ? <option value="0">自动选择（按文件格式）</option> : null}
        {certs.map((c) => (
          <option key={c.id} value={String(c.id)}>
            {certLabel(c)}
          </option>
        ))}
      </select>
    );
  }

  const rows: [string, ReactNode, boolean?][] = selected
    ? [
        ['名称', selected.fullName],
        ['品牌', selected.brand],
        ['证书 ID', selected.id],
        ['状态', selected.status],
        ['登录邮箱', selected.loginEmail],
        ['起始日期', selected.notBefore ? formatDate(selected.notBefore) : ''],
        ['有效期至', selected.notAfter ? formatDate(selected.notAfter) : ''],
        ['指纹', selected.thumbprint, true],
      ]
    : [];

  return (
    <div className="cert-bar">
      <span className="cert-bar-label">证书</span>
      {select}
      <Tooltip text="查看证书详情">
        <button
          type="button"
          className="icon-btn"
          aria-label="查看证书详情"
          disabled={!selected}
          onClick={() => setDetailOpen(true)}
        >
          <CircleAlert size={16} />
        </button>
      </Tooltip>
      {link ? (
        <Tooltip text="点击查看通知" className="cert-notice">
          <button
            type="button"
            className={`link small notice-link ${LEVEL_CLASS[noticeLevel(link.level)]}`}
            onClick={() => setNoticeShown(link)}
          >
            {(link.title ?? '').trim()}
          </button>
        </Tooltip>
      ) : null}
      {toolbar ? <div className="cert-bar-toolbar">{toolbar}</div> : null}

      <Dialog
        open={detailOpen}
        onOpenChange={setDetailOpen}
        title="证书详情"
        description={selected ? certLabel(selected) : '未选择证书'}
        footer={
          <button type="button" className="btn" onClick={() => setDetailOpen(false)}>
            关闭
          </button>
        }
      >
        {listedNotices.map((n, i) => (
          <NoticeBox key={i} notice={n} />
        ))}
        <dl className="kv">
          {rows.map(([k, v, mono]) => (
            <Fragment key={k}>
              <dt>{k}</dt>
              <dd className={mono ? 'mono' : undefined}>{v === undefined || v === null || v === '' ? '—' : v}</dd>
            </Fragment>
          ))}
        </dl>
      </Dialog>

      <Dialog
        open={noticeShown !== null}
        onOpenChange={(open) => {
          if (!open) setNoticeShown(null);
        }}
        title="证书通知"
        description={selected ? certLabel(selected) : '未选择证书'}
        footer={
          <button type="button" className="btn" onClick={() => setNoticeShown(null)}>
            关闭
          </button>
        }
      >
        {noticeShown ? <NoticeBox notice={noticeShown} /> : null}
      </Dialog>
    </div>
  );
}
