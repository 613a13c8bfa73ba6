// Certificate choice and the notices the service attaches to certificates.
import type { Cert, CertNotice } from '../bridge/types';

export type NoticeLevel = 'info' | 'warning' | 'danger';

export interface ShownNotice extends CertNotice {
  visible: boolean;
}

export interface LoadedCert extends Omit<Cert, 'notice'> {
  notice?: ShownNotice[];
}

export const LEVEL_TITLE: Record<NoticeLevel, string> = {
  info: '提示',
  warning: '证书提醒',
  danger: '重要提醒',
};

export function certLabel(cert: Pick<Cert, 'id' | 'fullName'>): string {
  const name = (cert.fullName ?? '').trim();
  return name || `证书 #${cert.id}`;
}

export function noticeLevel(level: unknown): NoticeLevel {
  const l = typeof level === 'string' ? level.trim().toLowerCase() : '';
  return l === 'warning' || l === 'danger' ? l : 'info';
}

/** Package formats that only a certificate of their own can sign. */
const PACKAGE_FORMATS = ['pkg', 'dmg'];

/** Choosing by file format makes sense only when package and other formats are both allowed. */
export function autoChoiceOffered(certs: Pick<Cert, 'allowFormats'>[]): boolean {
  let pkg = false;
  let other = false;
  for (const c of certs) {
    for (const raw of c.allowFormats ?? []) {
      const f = String(raw).trim().toLowerCase();
      if (f === '') continue;
      if (PACKAGE_FORMATS.includes(f)) pkg = true;
      else other = true;
    }
  }
  return pkg && other;
}

/** 0 stands for the automatic choice; null for no certificate at all. */
export function chooseCert(certs: Pick<Cert, 'id' | 'allowFormats'>[], stored: number | null): number | null {
  const auto = autoChoiceOffered(certs);
  if (stored !== null) {
    if (stored === 0 && auto) return 0;
    if (certs.some((c) => c.id === stored)) return stored;
  }
  if (auto) return 0;
  return certs.length ? certs[0].id : null;
}

/** One draw per notice: a probability of 100 always shows, 0 never, anything between by chance. */
export function drawVisible(probability: unknown, random: () => number): boolean {
  let p = typeof probability === 'number' && Number.isFinite(probability) ? probability : 100;
  p = Math.min(100, Math.max(0, p));
  if (p >= 100) return true;
  if (p <= 0) return false;
  return random() * 100 < p;
}

/** Notices with a probability of 0 or less never show, not even in the detail dialog. */
export function noticeListed(n: CertNotice): boolean {
  return n.probability === undefined || n.probability === null || n.probability > 0;
}

export function withDrawnNotices(certs: Cert[], random: () => number): LoadedCert[] {
  return certs.map((c) =>
    c.notice ? { ...c, notice: c.notice.map((n) => ({ ...n, visible: drawVisible(n.probability, random) })) } : { ...c, notice: undefined },
  );
}

/** The notice a certificate shows as a link in the bar: the first listed, drawn visible, with a title. */
export function linkedNotice(cert: LoadedCert | undefined): ShownNotice | null {
  return cert?.notice?.find((n) => noticeListed(n) && n.visible && (n.title ?? '').trim() !== '') ?? null;
}

export type NoticePiece = { text: string } | { link: string; label: string };

// A bracketed text directly followed by its URL in round brackets, or a bare URL that stops at
// white space and at the punctuation that commonly ends a Chinese sentence.
const LINKS = /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)|(https?:\/\/[^\s<>"'）】。，；！？]+)/g;

export function noticePieces(content: string): NoticePiece[] {
  const out: NoticePiece[] = [];
  let at = 0;
  for (const m of content.matchAll(LINKS)) {
    const start = m.index ?? 0;
    if (start > at) out.push({ text: content.slice(at, start) });
    if (m[2] !== undefined) out.push({ link: m[2], label: m[1] || m[2] });
    else out.push({ link: m[3], label: m[3] });
    at = start + m[0].length;
  }
  if (at < content.length) out.push({ text: content.slice(at) });
  return out;
}
