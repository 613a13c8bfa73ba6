import { LoaderCircle } from 'lucide-react';

export function Spinner({ size = 16, label }: { size?: number; label?: string }) {
  return <LoaderCircle size={size} className="spin" role={label ? 'status' : undefined} aria-label={label} />;
}
