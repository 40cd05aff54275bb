// The app's own routes, as paths under the base path, with history
// navigation. A reload on any route gets the same index page from the server.
import { useEffect, useState } from 'preact/hooks';
import { appBase } from './api';

export type ContainerTab = 'info' | 'logs' | 'stats' | 'terminal';
export type ProjectTab = 'services' | 'files' | 'logs' | 'build';

export type Route =
  | { page: 'overview' }
  | { page: 'containers' }
  | { page: 'container-new' }
  | { page: 'container'; id: string; tab: ContainerTab }
  | { page: 'images' }
  | { page: 'image'; id: string }
  | { page: 'image-search' }
  | { page: 'networks' }
  | { page: 'volumes' }
  | { page: 'compose' }
  | { page: 'compose-new' }
  | { page: 'project'; name: string; tab: ProjectTab }
  | { page: 'service' }
  | { page: 'storage' }
  | { page: 'accelerator' }
  | { page: 'audit' }
  | { page: 'not-found'; path: string };

const TABS: ContainerTab[] = ['logs', 'stats', 'terminal'];
const PROJECT_TABS: ProjectTab[] = ['services', 'files', 'logs', 'build'];
const PLAIN = ['networks', 'volumes', 'service', 'storage', 'accelerator', 'audit'] as const;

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
  if (head === 'images' && segs.length === 2 && a === 'search') return { page: 'image-search' };
  if (head === 'images' && segs.length <= 2) return a ? { page: 'image', id: a } : { page: 'images' };
  if (head === 'compose') {
    if (segs.length === 1) return { page: 'compose' };
    // "new" is a valid project name too: that project's pages always name their tab.
    if (segs.length === 2 && a === 'new') return { page: 'compose-new' };
    if (segs.length === 2) return { page: 'project', name: a, tab: 'services' };
    if (segs.length === 3 && PROJECT_TABS.includes(b as ProjectTab)) return { page: 'project', name: a, tab: b as ProjectTab };
  }
  for (const p of PLAIN) if (head === p && segs.length === 1) return { page: p };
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
    case 'image-search':
      return 'images/search';
    case 'compose':
      return 'compose';
    case 'compose-new':
      return 'compose/new';
    case 'project':
      return `compose/${encodeURIComponent(r.name)}${r.tab === 'services' && r.name !== 'new' ? '' : '/' + r.tab}`;
    case 'networks':
    case 'volumes':
    case 'service':
    case 'storage':
    case 'accelerator':
    case 'audit':
      return r.page;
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
  if (!replace && !location.hash) window.scrollTo(0, 0);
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
  navigate(a.pathname + a.search + a.hash);
}

/** Scrolls to the part of the page the address's #fragment names, once it is drawn. */
export function scrollToHash(): void {
  const id = location.hash.slice(1);
  if (id) document.getElementById(id)?.scrollIntoView({ block: 'start' });
}
