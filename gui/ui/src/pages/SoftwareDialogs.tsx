// Dialogs and the status badge of the software page.
import { LoaderCircle } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import type { UserSoft, UserSoftReview } from '../bridge/types';
import { ConfirmButtons, Dialog } from '../components/Dialog';
import { ErrorLine } from '../components/ErrorLine';
import { Tooltip } from '../components/Tooltip';
import {
  dateTimeText,
  fileDetectionText,
  reviewTypeText,
  sizeText,
  statusText,
  statusTone,
  vtText,
} from '../lib/software';

export const NOTE_MAX = 255;

export function StatusBadge({ status, rejectReason }: { status: string; rejectReason?: string | null }) {
  const badge = <span className={`status-badge tone-${statusTone(status)}`}>{statusText(status)}</span>;
  if (status.trim() === 'rejected' && rejectReason) {
    return (
      <Tooltip text={rejectReason} bubbleClassName="tooltip-narrow">
        <span tabIndex={0}>{badge}</span>
      </Tooltip>
    );
  }
  return badge;
}

function Rows({ rows }: { rows: [string, ReactNode, string?][] }) {
  return (
    <dl className="kv detail-kv">
      {rows.map(([label, value, cls]) => (
        <div key={label} className="kv-row">
          <dt>{label}</dt>
          <dd className={cls}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function CancelReviewDialog({
  review,
  busy,
  error,
  onClose,
  onConfirm,
}: {
  review: UserSoftReview | null;
  busy: boolean;
  error: string | null;
  onClose: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog
      open={review !== null}
      onOpenChange={(open) => {
        if (!open && !busy) onClose();
      }}
      dismissible={!busy}
      title="取消审核"
      description="取消后需要重新提交审核"
      footer={<ConfirmButtons busy={busy} onCancel={onClose} onConfirm={onConfirm} cancelText="保留" confirmText="确认取消" danger />}
    >
      <p>确定取消 {review?.fileName} 的审核吗？</p>
      <p className="text-muted small">取消后状态将变为「已取消」，如需继续请重新提交。</p>
      <ErrorLine text={error} />
    </Dialog>
  );
}

export function ReviewDetailDialog({ review, onClose }: { review: UserSoftReview | null; onClose: () => void }) {
  if (!review) return null;
  const dash = (v: string) => (v === '' ? '—' : v);
  const id = (v: number) => (v === 0 ? '—' : String(v));
  const rows: [string, ReactNode, string?][] = [
    ['状态', <StatusBadge status={review.status} rejectReason={review.rejectReason} />],
    ['提交时间', dateTimeText(review.createdAt)],
    ['文件名', review.fileName],
    ['文件大小', sizeText(review.fileSize)],
    ['文件格式', dash(review.fileFormat)],
    ['审核类型', reviewTypeText(review.reviewType)],
    ['识别方式', fileDetectionText(review.fileDetection)],
    ['目标 ID', id(review.targetId)],
    ['父条目 ID', id(review.parentId)],
    ['描述', <span className="pre-line">{dash(review.description)}</span>],
    ['网站', dash(review.website)],
  ];
  if (review.rejectReason) rows.push(['拒绝原因', review.rejectReason, 'text-danger']);
  const inner = review.innerFiles ?? [];
  return (
    <Dialog
      open
      onOpenChange={(open) => !open && onClose()}
      title={review.fileName}
      description="审核记录详情"
      className="dialog-wide"
      footer={
        <button type="button" className="btn" onClick={onClose}>
          关闭
        </button>
      }
    >
      <Rows rows={rows} />
      <div className="note-box">
        <div className="strong">
          内部文件{inner.length > 0 ? <span className="text-muted">（{inner.length} 项）</span> : null}
        </div>
        {inner.length > 0 ? (
          <ul className="inner-list mono">
            {inner.map((p, i) => (
              <li key={i}>{p}</li>
            ))}
          </ul>
        ) : (
          <p className="text-muted">无</p>
        )}
      </div>
    </Dialog>
  );
}

export type NoteSave = (id: number, text: string) => Promise<string | null> | null;

/** Detail of an approved entry with its own note editor; `onSave` answers null (saved) or the error. */
export function SoftwareDetailDialog({
  entry,
  onSave,
  onClose,
}: {
  entry: UserSoft | null;
  onSave: NoteSave;
  onClose: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!entry) return null;

  const save = async () => {
    const pending = onSave(entry.id, text);
    if (pending === null) return;
    setSaving(true);
    setError(null);
    const failure = await pending;
    setSaving(false);
    if (failure === null) setEditing(false);
    else setError(failure);
  };
  const close = () => {
    if (!saving) onClose();
  };
  const note = entry.userNote ?? '';

  return (
    <Dialog
      open
      onOpenChange={(open) => !open && close()}
      dismissible={!saving}
      closeOnOverlayClick={!editing}
      onEscapeKeyDown={(e) => {
        if (editing) {
          e.preventDefault();
          if (!saving) setEditing(false);
        }
      }}
      title={entry.fileName}
      description="软件条目详情"
      className="dialog-wide"
      footer={
        <button type="button" className="btn" disabled={saving} onClick={close}>
          关闭
        </button>
      }
    >
      <Rows
        rows={[
          ['状态', statusText(entry.status), entry.status.trim() === 'pass' ? 'text-success' : undefined],
          ['创建时间', dateTimeText(entry.createAt)],
          ['文件大小', sizeText(entry.fileSize)],
          ['文件名', entry.fileName],
          ['VT 误报', vtText(entry.vtResult)],
          ['签名次数', `${entry.signCount} 次`],
          ['最后签名时间', dateTimeText(entry.lastSignTime)],
          ['文件格式', entry.fileFormat === '' ? '—' : entry.fileFormat],
          ['免上传', entry.freeUpload ? '是' : '否'],
        ]}
      />
      <div className="note-box">
        <div className="row between">
          <span className="strong">用户备注</span>
          {!editing ? (
            <button
              type="button"
              className="link"
              onClick={() => {
                setText(note);
                setError(null);
                setEditing(true);
              }}
            >
              编辑
            </button>
          ) : null}
        </div>
        {editing ? (
          <>
            <input
              className="input"
              autoFocus
              aria-label="用户备注"
              placeholder="给自己看的备注，例如客户 / 渠道 / 版本说明"
              maxLength={NOTE_MAX}
              disabled={saving}
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
              }}
            />
            <div className="row between">
              <span className="text-muted small">最多 255 字，留空可清除</span>
              <span className="row">
                <button type="button" className="btn small" disabled={saving} onClick={() => setEditing(false)}>
                  取消
                </button>
                <button type="button" className="btn btn-primary small" disabled={saving} onClick={() => void save()}>
                  {saving ? <LoaderCircle size={14} className="spin" /> : null}
                  保存
                </button>
              </span>
            </div>
          </>
        ) : note.trim() !== '' ? (
          <p className="pre-line">{note}</p>
        ) : (
          <p className="text-muted">未填写</p>
        )}
        <ErrorLine text={error} />
      </div>
    </Dialog>
  );
}
