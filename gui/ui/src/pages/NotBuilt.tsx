// Stands in for a screen whose work has not landed yet.
import { Construction } from 'lucide-react';

export function NotBuilt({ title }: { title: string }) {
  return (
    <div className="center-card card">
      <Construction size={28} className="text-muted" />
      <h2>{title}</h2>
      <p className="text-muted">此页面尚未构建。</p>
    </div>
  );
}
