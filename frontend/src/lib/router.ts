// The app's own routes, as paths under the base path, with history
// navigation. A reload on any route gets the same index page from the server.
import { useEffect, useState } from 'preact/hooks';
import { appBase } from './api';

export type ContainerTab = 'info' | 'logs' | 'stats' | 'terminal';

export type Route =
  | { page: 'overview' }
  | { page: 'containers' }
  | { page: 'container-new' }
  | { page: 'container'; id: string; tab: ContainerTab }
  | { page: 'images' }
  | { page: 'image'; id: string }
  | { page: 'networks' }
  | { page: 'volumes' }
  | { page: 'not-found'; path: string };

const TABS: ContainerTab[] = ['logs', 'stats', 'terminal'];

/** The route for a path relative to the base ("containers/abc/logs"). */
export function parseRoute(rel: string): Route {
  const parts = rel.split('/').filter((p) => p !== '');
  let segs: string[];
  try {
    segs = parts.map(decodeURIComponent);
  } catch {
    return { page: 'not-found', path: rel };
  }
  const [head, a, b] = segs;
  if (segs.length === 0) return { page: 'overview' };
  if (head === 'containers') {
    if (segs.length === 1) return { page: 'containers' };
    if (segs.length === 2 && a === 'new') return { page: 'container-new' };
    if (segs.length === 2) return { page: 'container', id: a, tab: 'info' };
    if (segs.length === 3 && TABS.includes(b as ContainerTab)) return { page: 'container', id: a, tab: b as ContainerTab };
  }
  if (head === 'images' && segs.length <= 2) return a ? { page: 'image', id: a } : { page: 'images' };
  if (head === 'networks' && segs.length === 1) return { page: 'networks' };
  if (head === 'volumes' && segs.length === 1) return { page: 'volumes' };
  return { page: 'not-found', path: rel };
}

/** The path of a route relative to the base. */
export function routePath(r: Route): string {
  switch (r.page) {
    case 'overview':
      return '';
    case 'containers':
      return 'containers';
    case 'container-new':
      return 'containers/new';
    case 'container':
      return `containers/${encodeURIComponent(r.id)}${r.tab === 'info' ? '' : '/' + r.tab}`;
    case 'images':
      return 'images';
    case 'image':
      return `images/${encodeURIComponent(r.id)}`;
    case 'networks':
      return 'networks';
    case 'volumes':
      return 'volumes';
    case 'not-found':
      return r.path;
  }
}

/** The absolute path (with the base) of a route, for links. */
export function href(r: Route): string {
  return appBase.pathname + routePath(r);
}

function currentRel(): string {
  const base = appBase.pathname;
  const path = location.pathname;
  return path.startsWith(base) ? path.slice(base.length) : '';
}

type Listener = (r: Route) => void;
const listeners = new Set<Listener>();
let current = parseRoute(currentRel());

window.addEventListener('popstate', () => {
  current = parseRoute(currentRel());
  listeners.forEach((l) => l(current));
});

export function navigate(r: Route | string, replace = false): void {
  const url = typeof r === 'string' ? r : href(r);
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  current = parseRoute(currentRel());
  listeners.forEach((l) => l(current));
  if (!replace) window.scrollTo(0, 0);
}

export function useRoute(): Route {
  const [route, setRoute] = useState(current);
  useEffect(() => {
    listeners.add(setRoute);
    setRoute(current);
    return () => void listeners.delete(setRoute);
  }, []);
  return route;
}

/** Click handler for in-app links: plain left clicks navigate without a reload. */
export function onLinkClick(e: MouseEvent): void {
  const a = e.currentTarget as HTMLAnchorElement;
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  if (a.target && a.target !== '_self') return;
  e.preventDefault();
  navigate(a.pathname + a.search);
}
