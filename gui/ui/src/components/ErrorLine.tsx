import { CircleAlert } from 'lucide-react';

/** A service or native text, always rendered as plain text. */
export function ErrorLine({ text, icon = true }: { text: string | null | undefined; icon?: boolean }) {
  if (!text) return null;
  return (
    <p className="error-line text-danger" role="alert">
      {icon ? <CircleAlert size={16} /> : null}
      <span>{text}</span>
    </p>
  );
}
