// Light, dark, or following the system (prefers-color-scheme), remembered in
// this browser. The page's colours follow the data-theme attribute of the
// root element, which is always "light" or "dark" (the inline loader sets it
// first, before the style sheet applies, so the page never flashes).
export type Theme = 'auto' | 'light' | 'dark';
const KEY = 'berth-keeper.theme';
const systemDark = window.matchMedia('(prefers-color-scheme: dark)');
let chosen: Theme = 'auto';

export function storedTheme(): Theme {
  try {
    const t = localStorage.getItem(KEY);
    return t === 'light' || t === 'dark' ? t : 'auto';
  } catch {
    return 'auto';
  }
}

function paint(): void {
  const dark = chosen === 'dark' || (chosen === 'auto' && systemDark.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

systemDark.addEventListener('change', paint);

export function applyTheme(t: Theme): void {
  chosen = t;
  paint();
  try {
    if (t === 'auto') localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, t);
  } catch {
    // storage may be off; the choice then lasts for this page only
  }
}

/** Whether the page is drawn dark right now. */
export function isDark(): boolean {
  return document.documentElement.dataset.theme === 'dark';
}
