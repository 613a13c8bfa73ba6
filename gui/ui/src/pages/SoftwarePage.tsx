// The software tab: recent reviews (polled while any waits) and the approved software with private notes.
import { ChevronDown, ChevronRight, LoaderCircle, Pencil, Plus } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { cancelMyReview, getMyReviews, getMySoftware, updateMySoftNote } from '../bridge/commands';
import { errorText } from '../bridge/host';
import type { UserSoft, UserSoftReview } from '../bridge/types';
import { ErrorLine } from '../components/ErrorLine';
import { pollIntervalMs, softwareTree } from '../lib/software';
import type { SoftwarePageProps } from '../screens';
import { useApp } from '../state/AppProvider';
import {
  CancelReviewDialog,
  NOTE_MAX,
  ReviewDetailDialog,
  SoftwareDetailDialog,
  StatusBadge,
  type NoteSave,
} from './SoftwareDialogs';

// The review card's folding outlives the tab, not the page.
let collapsedForPageLife = false;

interface InlineEdit {
  id: number | null;
  text: string;
  savingId: number | null;
  error: string | null;
}

const NO_EDIT: InlineEdit = { id: null, text: '', savingId: null, error: null };

export function SoftwarePage({ onAddSoftware, refreshKey }: SoftwarePageProps) {
  const { accountReady } = useApp();
  const [reviews, setReviews] = useState<UserSoftReview[]>([]);
  const [software, setSoftware] = useState<UserSoft[]>([]);
  const [collapsed, setCollapsed] = useState(collapsedForPageLife);
  const [inline, setInline] = useState<InlineEdit>(NO_EDIT);
  const [cancelTarget, setCancelTarget] = useState<UserSoftReview | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [cancelError, setCancelError] = useState<string | null>(null);
  const [reviewDetail, setReviewDetail] = useState<number | null>(null);
  const [softDetail, setSoftDetail] = useState<number | null>(null);
  // Read by the poll timer, which must not overwrite the lists while a change of the user's is in flight.
  const busy = useRef({ saving: false, cancelling: false, polling: false });

  const load = useCallback(async (polling: boolean) => {
    const [r, s] = await Promise.allSettled([getMyReviews(), getMySoftware()]);
    if (r.status === 'fulfilled') setReviews(Array.isArray(r.value) ? r.value : []);
    else if (!polling) setReviews([]);
    if (s.status === 'fulfilled') setSoftware(Array.isArray(s.value) ? s.value.filter((e) => e.status === 'pass') : []);
    else if (!polling) setSoftware([]);
  }, []);

  useEffect(() => {
    if (accountReady) void load(false);
  }, [accountReady, refreshKey, load]);

  const interval = pollIntervalMs(reviews);
  useEffect(() => {
    if (interval === null) return;
    const timer = setInterval(() => {
      const b = busy.current;
      if (document.visibilityState !== 'visible' || b.saving || b.cancelling || b.polling) return;
      b.polling = true;
      void load(true).finally(() => {
        b.polling = false;
      });
    }, interval);
    return () => clearInterval(timer);
  }, [interval, load]);

  /** Null when another save runs; otherwise resolves with null on success or the error text. */
  const saveNote: NoteSave = useCallback((id, text) => {
    if (busy.current.saving) return null;
    busy.current.saving = true;
    return (async () => {
      try {
        const updated = await updateMySoftNote(id, text.trim());
        setSoftware((list) => list.map((e) => (e.id === updated.id ? updated : e)));
        return null;
      } catch (e) {
        return errorText(e);
      } finally {
        busy.current.saving = false;
      }
    })();
  }, []);

  const saveInline = async () => {
    const id = inline.id;
    if (id === null) return;
    const pending = saveNote(id, inline.text);
    if (pending === null) return;
    setInline((s) => ({ ...s, savingId: id, error: null }));
    const failure = await pending;
    setInline((s) =>
      s.id !== id ? { ...s, savingId: null } : failure === null ? NO_EDIT : { ...s, savingId: null, error: failure },
    );
  };

  const confirmCancel = async () => {
    if (!cancelTarget || busy.current.cancelling) return;
    busy.current.cancelling = true;
    setCancelling(true);
    setCancelError(null);
    try {
      const updated = await cancelMyReview(cancelTarget.id);
      setReviews((list) => list.map((r) => (r.id === updated.id ? updated : r)));
      setCancelTarget(null);
    } catch (e) {
      setCancelError(errorText(e));
    } finally {
      busy.current.cancelling = false;
      setCancelling(false);
    }
  };

  const toggleCollapsed = () => {
    collapsedForPageLife = !collapsed;
    setCollapsed(collapsedForPageLife);
  };

  const openSoftDetail = (id: number) => {
    setInline((s) => ({ ...NO_EDIT, savingId: s.savingId }));
    setSoftDetail(id);
  };

  const softRow = (entry: UserSoft, child: boolean) => (
    <li key={entry.id} className={`soft-row ${child ? 'child' : ''}`} data-testid="soft-row">
      <span className="soft-name truncate" title={entry.fileName}>
        {entry.fileName}
      </span>
      <NoteCell
        entry={entry}
        edit={inline}
        onStart={() => setInline((s) => ({ id: entry.id, text: entry.userNote ?? '', savingId: s.savingId, error: null }))}
        onChange={(text) => setInline((s) => ({ ...s, text }))}
        onSave={() => void saveInline()}
        onCancel={() => setInline((s) => ({ ...NO_EDIT, savingId: s.savingId }))}
      />
      <button type="button" className="btn small hover-reveal" onClick={() => openSoftDetail(entry.id)}>
        详细
      </button>
    </li>
  );

  const tree = softwareTree(software);
  const detailReview = reviews.find((r) => r.id === reviewDetail) ?? null;
  const detailSoft = software.find((e) => e.id === softDetail) ?? null;

  return (
    <div className="page-stack">
      {reviews.length > 0 ? (
        <section className="card">
          <div className="row between">
            <div>
              <h2>最近提交的审核</h2>
              <p className="text-muted small">
                近 7 天的软件审核提交记录
                {interval !== null ? ` · 每 ${interval / 1000} 秒自动刷新` : null}
              </p>
            </div>
            <button type="button" className="link" onClick={toggleCollapsed}>
              {collapsed ? <ChevronRight size={14} /> : <ChevronDown size={14} />}
              {collapsed ? '展开' : '折叠'}
            </button>
          </div>
          {!collapsed ? (
            <ul className="soft-list">
              {reviews.map((r, i) => (
                <li key={`${r.id}-${i}`} data-testid="review-row">
                  <div className="soft-row">
                    <span className="review-name truncate grow">{r.fileName}</span>
                    {r.status === 'pending' ? (
                      <button
                        type="button"
                        className="btn small hover-reveal"
                        onClick={() => {
                          setCancelError(null);
                          setCancelTarget(r);
                        }}
                      >
                        取消审核
                      </button>
                    ) : null}
                    <button type="button" className="btn small" onClick={() => setReviewDetail(r.id)}>
                      详细
                    </button>
                    <StatusBadge status={r.status} rejectReason={r.rejectReason} />
                  </div>
                  {(r.innerFiles ?? []).map((p, j) => (
                    <div key={j} className="soft-row child inner">
                      <span className="mono small truncate grow">{p}</span>
                      <StatusBadge status={r.status} rejectReason={r.rejectReason} />
                    </div>
                  ))}
                </li>
              ))}
            </ul>
          ) : null}
        </section>
      ) : null}

      <section className="card">
        <div className="row between">
          <div>
            <h2>我的软件列表</h2>
            <p className="text-muted small">已审核通过的软件 可直接签名</p>
          </div>
          <button type="button" className="btn btn-primary" onClick={onAddSoftware}>
            <Plus size={16} />
            添加新软件
          </button>
        </div>
        {tree.length === 0 ? (
          <p className="text-muted">暂无软件</p>
        ) : (
          <ul className="soft-list">
            {tree.flatMap((n) => [softRow(n.entry, false), ...n.children.map((c) => softRow(c, true))])}
          </ul>
        )}
      </section>

      <CancelReviewDialog
        review={cancelTarget}
        busy={cancelling}
        error={cancelError}
        onClose={() => setCancelTarget(null)}
        onConfirm={() => void confirmCancel()}
      />
      <ReviewDetailDialog review={detailReview} onClose={() => setReviewDetail(null)} />
      {detailSoft ? (
        <SoftwareDetailDialog key={detailSoft.id} entry={detailSoft} onSave={saveNote} onClose={() => setSoftDetail(null)} />
      ) : null}
    </div>
  );
}

function NoteCell({
  entry,
  edit,
  onStart,
  onChange,
  onSave,
  onCancel,
}: {
  entry: UserSoft;
  edit: InlineEdit;
  onStart: () => void;
  onChange: (text: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const note = entry.userNote ?? '';
  if (edit.id !== entry.id) {
    return (
      <button type="button" className="note-btn" title="点击编辑备注" onClick={onStart}>
        {note.trim() !== '' ? <span className="truncate">{note}</span> : <span className="note-empty">添加备注</span>}
        <Pencil size={12} className="note-pencil" />
      </button>
    );
  }
  const saving = edit.savingId === entry.id;
  return (
    <div className="note-edit">
      <div className="row">
        <input
          className="input"
          autoFocus
          aria-label={`${entry.fileName} 的备注`}
          placeholder="给这个软件写个备注…"
          maxLength={NOTE_MAX}
          disabled={saving}
          value={edit.text}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onSave();
            else if (e.key === 'Escape') onCancel();
          }}
        />
        <button type="button" className="btn btn-primary small" disabled={saving} onClick={onSave}>
          {saving ? <LoaderCircle size={14} className="spin" /> : null}
          保存
        </button>
        <button type="button" className="btn small" onClick={onCancel}>
          取消
        </button>
      </div>
      <ErrorLine text={edit.error} />
    </div>
  );
}
