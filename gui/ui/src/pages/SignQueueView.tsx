// One entry of the sign queue, and the clickable summary of the sign preferences.
import { X } from 'lucide-react';
import { StatusMark } from '../components/StatusMark';
import { Tooltip } from '../components/Tooltip';
import type { SignPrefs } from '../lib/settings';
import {
  RENEW_CODE,
  REVIEW_CODES,
  STATUS_TEXT,
  TIMINGS_SEPARATOR,
  prefsSummary,
  stageBar,
  timingsParts,
  type QueueItem,
} from '../lib/signQueue';
import type { SignTimings } from '../bridge/types';
import { Fragment, memo, type ReactNode } from 'react';

export function PrefsSummary({ prefs, onOpen }: { prefs: SignPrefs; onOpen: () => void }) {
  return (
    <p className="small text-muted">
      当前偏好：
      <Tooltip text="点击修改签名偏好">
        <button type="button" className="link small" onClick={onOpen}>
          {prefsSummary(prefs)}
        </button>
      </Tooltip>
    </p>
  );
}

function TimingsLine({ timings }: { timings: SignTimings }) {
  return timingsParts(timings).map((part, i) => (
    <Fragment key={i}>
      {i > 0 ? TIMINGS_SEPARATOR : null}
      <span className="nowrap">{part}</span>
    </Fragment>
  ));
}

function secondLine(q: QueueItem): { text: ReactNode; className: string } {
  if (q.status === 'fail' && q.error) return { text: q.error, className: 'text-danger clamp-2' };
  if (q.status === 'success' && q.notarizeError) return { text: `公证失败：${q.notarizeError}`, className: 'text-warning' };
  if (q.status === 'success' && q.timings) return { text: <TimingsLine timings={q.timings} />, className: 'text-muted pre-wrap' };
  if (q.status === 'signing') {
    const label = q.stageLabel || '等待签名…';
    return { text: q.stageDetail ? `${label} · ${q.stageDetail}` : label, className: 'text-muted' };
  }
  return { text: q.path, className: 'text-muted truncate' };
}

export interface QueueRowProps {
  item: QueueItem;
  onRemove: (id: string) => void;
  onReview: (item: QueueItem) => void;
  onRenew: () => void;
}

/** A row is drawn again only when its entry or a handler changes, not for every change of the queue. */
export const QueueRow = memo(function QueueRow({ item: q, onRemove, onReview, onRenew }: QueueRowProps) {
  const line = secondLine(q);
  const bar = q.status === 'signing' ? stageBar(q.stage) : null;
  const action =
    q.status === 'fail' && q.failCode && REVIEW_CODES.includes(q.failCode)
      ? { text: '提交审核', run: () => onReview(q) }
      : q.status === 'fail' && q.failCode === RENEW_CODE
        ? { text: '立即续费', run: onRenew }
        : null;
  return (
    <li className={`sign-row status-${q.status}`} data-testid="sign-row" data-path={q.path}>
      {bar !== null ? <div className="sign-row-bar" style={{ width: `${bar}%` }} data-testid="sign-bar" data-width={bar} /> : null}
      <StatusMark status={q.status} />
      <div className="sign-row-text">
        <Tooltip text={q.path}>
          <span className="sign-row-name truncate">{q.name}</span>
        </Tooltip>
        <span className={`small ${line.className}`} data-testid="sign-row-line">
          {line.text}
        </span>
      </div>
      <div className="row sign-row-side">
        {action ? (
          <button type="button" className="btn small btn-primary" onClick={action.run}>
            {action.text}
          </button>
        ) : null}
        <span className="small sign-row-status">{STATUS_TEXT[q.status]}</span>
        {q.status === 'success' && q.notarizeError ? <span className="pill">未公证</span> : null}
        {q.status === 'success' ? (
          <Tooltip text="签名已直接写入源文件，未生成新文件">
            <span className="pill">已覆盖源文件</span>
          </Tooltip>
        ) : null}
        {q.status !== 'signing' ? (
          <button type="button" className="icon-btn" aria-label="移除" onClick={() => onRemove(q.id)}>
            <X size={14} />
          </button>
        ) : null}
      </div>
    </li>
  );
});
