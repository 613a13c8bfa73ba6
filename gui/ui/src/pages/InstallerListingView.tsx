// The files of a listed installer, searchable and selectable; only the rows near the scroll position exist.
import { Info } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import type { InstallerListing } from '../bridge/types';
import { Tooltip } from '../components/Tooltip';
import {
  distinctFileCount,
  otherWarnings,
  ROW_HEIGHT,
  summaryText,
  virtualWindow,
  visibleRows,
  type ListingRow,
} from '../lib/listing';
import { sizeText } from '../lib/software';

export interface InstallerListingViewProps {
  listing: InstallerListing;
  selected: ReadonlySet<string>;
  onSelectedChange: (selected: Set<string>) => void;
  height?: number;
  /** The list takes the room its container leaves, up to `height`, instead of always `height`. */
  fill?: boolean;
}

export function InstallerListingView({
  listing,
  selected,
  onSelectedChange,
  height = 360,
  fill = false,
}: InstallerListingViewProps) {
  const [search, setSearch] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const boxHeight = useBoxHeight(box, fill);

  const rows = useMemo(() => visibleRows(listing, search, showAll), [listing, search, showAll]);
  // Scrolling renders again on every event: what depends on the listing alone is worked out once per listing.
  const distinct = useMemo(() => distinctFileCount(listing), [listing]);
  const summary = useMemo(() => summaryText(listing), [listing]);
  const warnings = useMemo(() => otherWarnings(listing.warnings), [listing]);

  useEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [rows]);

  const toggle = (key: string) => {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    onSelectedChange(next);
  };
  const selectVisible = () => {
    const next = new Set(selected);
    for (const r of rows) if (r.file.extractable) next.add(r.key);
    onSelectedChange(next);
  };

  const win = virtualWindow(scrollTop, rows.length, boxHeight ?? height);
  const built = rows.slice(win.first, win.first + win.count);

  return (
    <div className="listing">
      <p className="text-muted small" data-testid="listing-summary">
        {summary}
      </p>
      {warnings.length > 0 ? (
        <div className="notice-box notice-warning">
          {warnings.map((w, i) => (
            <p key={i}>{w}</p>
          ))}
        </div>
      ) : null}
      <div className="row">
        <input
          className="input"
          type="search"
          aria-label="搜索文件路径"
          placeholder="搜索文件路径…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <label className="row nowrap">
          <button
            type="button"
            role="switch"
            aria-checked={showAll}
            aria-label="显示全部文件"
            className={`switch ${showAll ? 'on' : ''}`}
            onClick={() => setShowAll((v) => !v)}
          >
            <span className="switch-thumb" />
          </button>
          <span>显示全部文件</span>
        </label>
      </div>
      <div className="row between small">
        <span className="text-muted">
          当前显示 {rows.length} 个 / 共 {distinct} 个文件
        </span>
        <span className="row">
          <button type="button" className="btn small" onClick={selectVisible}>
            全选当前结果
          </button>
          <button type="button" className="btn small" disabled={selected.size === 0} onClick={() => onSelectedChange(new Set())}>
            清空
          </button>
        </span>
      </div>
      <div
        ref={box}
        className={`listing-box ${fill ? 'fill' : ''}`}
        style={fill ? { maxHeight: height } : { height }}
        data-testid="listing-box"
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      >
        {rows.length === 0 ? (
          <div className="listing-empty text-muted">
            <p>{listing.files.length === 0 ? '未发现可勾选的文件，可直接提交（只签名安装包本身）' : '没有匹配的文件'}</p>
            {!showAll && listing.files.length > 0 ? <p>试试勾选「显示全部文件」</p> : null}
          </div>
        ) : (
          <div style={{ height: win.total, position: 'relative' }}>
            {built.map((row, i) => (
              <Row
                key={row.key}
                row={row}
                top={(win.first + i) * ROW_HEIGHT}
                checked={selected.has(row.key)}
                onToggle={() => toggle(row.key)}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

/** The box's height as laid out, while it follows its container; null where nothing is laid out. */
function useBoxHeight(box: RefObject<HTMLDivElement | null>, follow: boolean): number | null {
  const [measured, setMeasured] = useState<number | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!follow || !el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setMeasured(el.clientHeight > 0 ? el.clientHeight : null));
    observer.observe(el);
    return () => observer.disconnect();
  }, [box, follow]);
  return follow ? measured : null;
}

function Row({ row, top, checked, onToggle }: { row: ListingRow; top: number; checked: boolean; onToggle: () => void }) {
  const f = row.file;
  const content = (
    <>
      <span className="listing-path truncate">
        {row.dir !== '' ? <span className="text-muted small">{row.dir}/</span> : null}
        <span className="strong">{row.name}</span>
      </span>
      {row.count > 1 ? <span className="pill">×{row.count}</span> : null}
      {f.runtimePath ? (
        <span className="pill pill-warning" title="路径来自 $R0 / $0 等安装时变量，已按安装根处理">
          运行时路径
        </span>
      ) : null}
      {!f.extractable ? <span className="pill">不可签名</span> : null}
      {f.note ? (
        <Tooltip text={f.note}>
          <Info size={14} className="text-muted" aria-label={f.note} />
        </Tooltip>
      ) : null}
      <span className="listing-size text-muted small">
        {f.sizeKind === 'stored' ? '≈ ' : ''}
        {sizeText(f.size)}
      </span>
    </>
  );
  const style = { top, height: ROW_HEIGHT };
  if (!f.extractable) {
    return (
      <div className="listing-row dim" style={style} data-testid="listing-row">
        <span className="listing-check" />
        {content}
      </div>
    );
  }
  return (
    <label className={`listing-row ${checked ? 'checked' : ''}`} style={style} data-testid="listing-row">
      <input type="checkbox" className="listing-check" aria-label={`选择 ${f.path}`} checked={checked} onChange={onToggle} />
      {content}
    </label>
  );
}
