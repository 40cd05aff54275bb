// Short messages at the corner of the screen: results of actions and the
// server's error texts. Errors stay until dismissed; other notes fade.
import { useEffect, useState } from 'preact/hooks';

export interface Toast {
  id: number;
  kind: 'error' | 'ok' | 'info';
  text: string;
}

let next = 1;
let toasts: Toast[] = [];
const listeners = new Set<(t: Toast[]) => void>();

function publish(): void {
  listeners.forEach((l) => l(toasts));
}

export function dismiss(id: number): void {
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

export function toast(kind: Toast['kind'], text: string): void {
  const t = { id: next++, kind, text };
  toasts = [...toasts.slice(-4), t];
  publish();
  if (kind !== 'error') window.setTimeout(() => dismiss(t.id), 5000);
}

export function useToasts(): Toast[] {
  const [list, setList] = useState(toasts);
  useEffect(() => {
    listeners.add(setList);
    return () => void listeners.delete(setList);
  }, []);
  return list;
}
