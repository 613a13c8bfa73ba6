// The step contents of the review wizard; the wizard itself holds the state and moves between them.
import { CircleCheck, CircleCheckBig, FileUp, LoaderCircle, RotateCw, Trash2, TriangleAlert } from 'lucide-react';
import type { UploadReviewResult, UserSoft } from '../bridge/types';
import { sizeText, softwareTree } from '../lib/software';

export type WizardUpload = { path: string; name: string } & (
  | { status: 'uploading' }
  | { status: 'success'; result: UploadReviewResult }
  | { status: 'error'; error: string }
);

function extensionBadge(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '?' : name.slice(dot + 1).toUpperCase();
}

export function FileStep({
  upload,
  dragging,
  guide,
  description,
  website,
  onDescription,
  onWebsite,
  onRetry,
  onRemove,
}: {
  upload: WizardUpload | null;
  dragging: boolean;
  guide: boolean;
  description: string;
  website: string;
  onDescription: (text: string) => void;
  onWebsite: (text: string) => void;
  onRetry: () => void;
  onRemove: () => void;
}) {
  return (
    <div className="wizard-stack">
      {guide ? (
        <div className="guide-banner">
          <strong>首次签名要审核哦</strong>
          <span>更新版本 · 不用审核 · 自动秒签</span>
        </div>
      ) : null}
      {upload === null ? (
        <div className={`drop-zone ${dragging ? 'hover' : ''}`} data-testid="wizard-drop-zone">
          <FileUp size={28} />
          <strong>请拖放文件到这里</strong>
          <span className="text-muted small">只需审一次 · 更新版本无需审核，自助秒签</span>
        </div>
      ) : (
        <div className="upload-card" data-testid="upload-card">
          <div className="row">
            <span className="ext-badge">{extensionBadge(upload.name)}</span>
            <div className="upload-text">
              <span className="strong truncate">{upload.name}</span>
              <span className="text-muted small">
                {upload.status === 'success'
                  ? sizeText(upload.result.fileSize)
                  : upload.status === 'uploading'
                    ? '上传中…'
                    : '上传失败'}
              </span>
            </div>
            <span className={`upload-state state-${upload.status}`}>
              {upload.status === 'success' ? (
                <>
                  <CircleCheck size={14} /> 已上传
                </>
              ) : upload.status === 'uploading' ? (
                <>
                  <LoaderCircle size={14} className="spin" /> 上传中
                </>
              ) : (
                <>
                  <TriangleAlert size={14} /> 失败
                </>
              )}
            </span>
            <button type="button" className="btn small" disabled={upload.status === 'uploading'} onClick={onRetry}>
              <RotateCw size={14} /> 重试
            </button>
            <button type="button" className="btn small" onClick={onRemove}>
              <Trash2 size={14} /> 删除
            </button>
          </div>
          {upload.status === 'uploading' ? (
            <div className="progress indeterminate">
              <div className="progress-fill" />
            </div>
          ) : null}
          {upload.status === 'error' ? <p className="text-danger small">{upload.error}</p> : null}
        </div>
      )}
      <label className="field">
        <span className="strong">软件描述</span>
        <textarea
          className="input"
          rows={3}
          placeholder="请简单描述软件功能..."
          value={description}
          onChange={(e) => onDescription(e.target.value)}
        />
      </label>
      <input
        className="input"
        aria-label="官网链接"
        placeholder="请输入官网链接，有官网会大大加快审核速度"
        value={website}
        onChange={(e) => onWebsite(e.target.value)}
      />
    </div>
  );
}

export interface Choice<K extends string> {
  key: K;
  label: string;
  explanation: string;
}

export function ChoiceList<K extends string>({
  choices,
  disabled,
  onChoose,
}: {
  choices: Choice<K>[];
  disabled: boolean;
  onChoose: (key: K) => void;
}) {
  return (
    <div className="choice-list">
      {choices.map((c) => (
        <button key={c.key} type="button" className="choice" disabled={disabled} onClick={() => onChoose(c.key)}>
          <span className="strong">{c.label}</span>
          <span className="text-muted small">{c.explanation}</span>
        </button>
      ))}
    </div>
  );
}

export function Submitting() {
  return (
    <p className="row text-primary" role="status">
      <LoaderCircle size={16} className="spin" /> 正在提交审核…
    </p>
  );
}

export function DetectStep() {
  return (
    <div className="center detect-step">
      <LoaderCircle size={32} className="spin text-primary" />
      <strong>正在解析安装包内部文件…</strong>
      <span className="text-muted small">NSIS 固实包可能需要几秒，请稍候</span>
    </div>
  );
}

export function UnrecognizedNotes({ detail }: { detail: string | null }) {
  return (
    <>
      <p className="notice-box notice-warning">没有识别出 NSIS / Inno Setup 结构</p>
      {detail ? (
        <details className="tech-detail">
          <summary>技术详情</summary>
          <pre className="mono-box">{detail}</pre>
        </details>
      ) : null}
    </>
  );
}

export type EntryMode = 'parent' | 'target';

export function EntryStep({
  mode,
  entries,
  chosen,
  dontKnow,
  onChoose,
  onToggleDontKnow,
}: {
  mode: EntryMode;
  entries: UserSoft[];
  chosen: string;
  dontKnow: boolean;
  onChoose: (id: string) => void;
  onToggleDontKnow: () => void;
}) {
  const parent = mode === 'parent';
  const tree = softwareTree(parent ? entries.filter((e) => e.parentId === 0) : entries);
  const option = (e: UserSoft, child: boolean) => {
    const id = String(e.id);
    const note = (e.userNote ?? '').trim();
    return (
      <button
        key={id}
        type="button"
        role="radio"
        aria-checked={chosen === id}
        className={`entry-row ${child ? 'child' : ''} ${chosen === id ? 'chosen' : ''}`}
        onClick={() => onChoose(id)}
      >
        <span className={`radio-mark ${chosen === id ? 'on' : ''}`} />
        <span className="entry-text">
          <span className="truncate">{e.fileName}</span>
          {note !== '' ? <span className="text-muted small truncate">{note}</span> : null}
        </span>
        <span className="text-muted small">{sizeText(e.fileSize)}</span>
      </button>
    );
  };
  return (
    <div className="wizard-stack">
      <div>
        <h3>{parent ? '这是从哪个安装包释放的？' : '这个文件对应哪个已有条目？'}</h3>
        <p className="text-muted small">{parent ? '选择一个作为父条目' : '审核后更新指定条目'}</p>
      </div>
      <div className="entry-box" role="radiogroup" aria-label="条目">
        {dontKnow ? (
          <p className="center entry-empty text-success">
            <CircleCheckBig size={24} />
            {parent ? '不在此列表，无需选择' : '无需选择，系统自动判断'}
          </p>
        ) : tree.length === 0 ? (
          <p className="entry-empty text-muted">暂无可选条目，可点击下方按钮让系统协助</p>
        ) : (
          tree.flatMap((n) => [option(n.entry, false), ...n.children.map((c) => option(c, true))])
        )}
      </div>
      <button type="button" className={`btn ${dontKnow ? 'btn-primary' : ''}`} aria-pressed={dontKnow} onClick={onToggleDontKnow}>
        {dontKnow
          ? parent
            ? '已选择：安装包不在此列表'
            : '已选择：请求技术员帮我处理'
          : parent
            ? '找不到安装包？请技术支持人工处理'
            : '不确定哪个条目？请技术支持人工处理'}
      </button>
    </div>
  );
}

export function SuccessStep() {
  return (
    <div className="center success-step">
      <CircleCheckBig size={56} className="text-success" />
      <strong>提交成功，请等待审核</strong>
      <span className="text-muted">初次审核大约 3-10 分钟</span>
      <span className="text-muted">审核结果可在「最近提交的审核」查看</span>
    </div>
  );
}
