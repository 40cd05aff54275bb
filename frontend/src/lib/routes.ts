// The one table of the app's pages: each page's address patterns, title,
// place in the navigation and component (a chunk of its own, fetched the
// first time the page is shown). The router, the navigation, the window
// titles and the inline loader of index.html (through vite.config.ts, which
// reads the patterns from this file's text) all derive from it.
//
// A pattern is a path under the base path (see routepattern.ts); a page with
// several patterns takes the first that matches, and is written with the
// shortest that reads back as the same route.
import type { ComponentType } from 'preact';
import type { IconName } from '../components/icons';
import { fillPattern, matchPattern } from './routepattern';

export type ContainerTab = 'info' | 'logs' | 'stats' | 'terminal';
export type ProjectTab = 'services' | 'files' | 'logs' | 'build';

export interface NavEntry {
  label: string;
  icon: IconName;
  group: 'main' | 'host';
}

export interface RouteDef {
  page: string;
  patterns: string[];
  /** Parameters a pattern may leave out, with the value they then have. */
  defaults?: Record<string, string>;
  title: string;
  /** The page of the navigation entry this page belongs to (itself when it has one). */
  section: string;
  nav?: NavEntry;
  /** What the page is, for "Loading the …" and "Could not load the …". */
  label: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  load: () => Promise<ComponentType<any>>;
}

// The order of the main entries is the order of the navigation; on a phone
// the first four sit in the tab bar and the others behind "More".
export const ROUTES = [
  {
    page: 'overview',
    patterns: [''],
    title: 'Overview',
    section: 'overview',
    nav: { label: 'Overview', icon: 'grid', group: 'main' },
    label: 'overview',
    load: () => import('../pages/Overview').then((m) => m.Overview),
  },
  {
    page: 'containers',
    patterns: ['containers'],
    title: 'Containers',
    section: 'containers',
    nav: { label: 'Containers', icon: 'box', group: 'main' },
    label: 'container list',
    load: () => import('../pages/Containers').then((m) => m.Containers),
  },
  {
    page: 'container-new',
    patterns: ['containers/new'],
    title: 'New container',
    section: 'containers',
    label: 'container form',
    load: () => import('../pages/ContainerCreate').then((m) => m.ContainerCreate),
  },
  {
    page: 'container',
    patterns: ['containers/:id', 'containers/:id/:tab(logs|stats|terminal)'],
    defaults: { tab: 'info' },
    title: 'Container',
    section: 'containers',
    label: 'container page',
    load: () => import('../pages/ContainerDetail').then((m) => m.ContainerDetail),
  },
  {
    page: 'images',
    patterns: ['images'],
    title: 'Images',
    section: 'images',
    nav: { label: 'Images', icon: 'layers', group: 'main' },
    label: 'image list',
    load: () => import('../pages/Images').then((m) => m.Images),
  },
  {
    page: 'image-search',
    patterns: ['images/search'],
    title: 'Search images',
    section: 'images',
    label: 'image search',
    load: () => import('../pages/ImageSearch').then((m) => m.ImageSearch),
  },
  {
    page: 'image',
    patterns: ['images/:id'],
    title: 'Image',
    section: 'images',
    label: 'image page',
    load: () => import('../pages/ImageDetail').then((m) => m.ImageDetailPage),
  },
  {
    page: 'compose',
    patterns: ['compose'],
    title: 'Compose projects',
    section: 'compose',
    nav: { label: 'Compose', icon: 'stack', group: 'main' },
    label: 'compose projects',
    load: () => import('../pages/ComposeList').then((m) => m.ComposeList),
  },
  {
    // "new" is a valid project name too: that project's pages always name their tab.
    page: 'compose-new',
    patterns: ['compose/new'],
    title: 'New compose project',
    section: 'compose',
    label: 'compose editor',
    load: () => import('../pages/ComposeProject').then((m) => m.ComposeNew),
  },
  {
    page: 'project',
    patterns: ['compose/:name', 'compose/:name/:tab(services|files|logs|build)'],
    defaults: { tab: 'services' },
    title: 'Compose project',
    section: 'compose',
    label: 'compose project',
    load: () => import('../pages/ComposeProject').then((m) => m.ComposeProject),
  },
  {
    page: 'networks',
    patterns: ['networks'],
    title: 'Networks',
    section: 'networks',
    nav: { label: 'Networks', icon: 'network', group: 'main' },
    label: 'network list',
    load: () => import('../pages/Networks').then((m) => m.Networks),
  },
  {
    page: 'volumes',
    patterns: ['volumes'],
    title: 'Volumes',
    section: 'volumes',
    nav: { label: 'Volumes', icon: 'disk', group: 'main' },
    label: 'volume list',
    load: () => import('../pages/Volumes').then((m) => m.Volumes),
  },
  {
    page: 'service',
    patterns: ['service'],
    title: 'Docker service',
    section: 'service',
    nav: { label: 'Docker service', icon: 'power', group: 'host' },
    label: 'Docker service page',
    load: () => import('../pages/Service').then((m) => m.Service),
  },
  {
    page: 'storage',
    patterns: ['storage'],
    title: 'Storage',
    section: 'storage',
    nav: { label: 'Storage', icon: 'drive', group: 'host' },
    label: 'storage page',
    load: () => import('../pages/Storage').then((m) => m.Storage),
  },
  {
    page: 'accelerator',
    patterns: ['accelerator'],
    title: 'Registry accelerator',
    section: 'accelerator',
    nav: { label: 'Accelerator', icon: 'bolt', group: 'host' },
    label: 'accelerator page',
    load: () => import('../pages/Accelerator').then((m) => m.Accelerator),
  },
  {
    page: 'audit',
    patterns: ['audit'],
    title: 'Terminal audit',
    section: 'audit',
    nav: { label: 'Terminal audit', icon: 'list', group: 'host' },
    label: 'terminal audit',
    load: () => import('../pages/Audit').then((m) => m.Audit),
  },
] as const satisfies readonly RouteDef[];

/** Every page of the table, and "not-found" for an address none takes. */
export type Page = (typeof ROUTES)[number]['page'] | 'not-found';

export type Route =
  | { page: Exclude<Page, 'container' | 'image' | 'project' | 'not-found'> }
  | { page: 'container'; id: string; tab: ContainerTab }
  | { page: 'image'; id: string }
  | { page: 'project'; name: string; tab: ProjectTab }
  | { page: 'not-found'; path: string };

const BY_PAGE = new Map<string, RouteDef>(ROUTES.map((r) => [r.page, r]));

export function routeDef(page: Page): RouteDef | undefined {
  return BY_PAGE.get(page);
}

export function titleOf(page: Page): string {
  return routeDef(page)?.title ?? 'Not found';
}

export type NavItem = RouteDef & { nav: NavEntry };
const navItems = (group: NavEntry['group']) => (ROUTES as readonly RouteDef[]).filter((r): r is NavItem => r.nav?.group === group);
export const NAV: NavItem[] = navItems('main');
export const HOST_NAV: NavItem[] = navItems('host');

/** The route for a path relative to the base ("containers/abc/logs"). */
export function parseRoute(rel: string): Route {
  const parts = rel.split('/').filter((p) => p !== '');
  let segs: string[];
  try {
    segs = parts.map(decodeURIComponent);
  } catch {
    return { page: 'not-found', path: rel };
  }
  for (const r of ROUTES as readonly RouteDef[]) {
    for (const pattern of r.patterns) {
      const params = matchPattern(pattern, segs);
      if (params) return { ...r.defaults, ...params, page: r.page } as Route;
    }
  }
  return { page: 'not-found', path: rel };
}

/** The path of a route relative to the base: the shortest of its patterns that reads back as the same route. */
export function routePath(r: Route): string {
  if (r.page === 'not-found') return r.path;
  const def = routeDef(r.page)!;
  const params = Object.fromEntries(Object.entries(r).filter(([k]) => k !== 'page').map(([k, v]) => [k, String(v)]));
  const candidates = [...def.patterns].sort((a, b) => a.split('/').length - b.split('/').length);
  let fallback = '';
  for (const pattern of candidates) {
    const path = fillPattern(pattern, params);
    if (path === null) continue;
    fallback = path;
    if (sameRoute(parseRoute(path), r)) return path;
  }
  return fallback;
}

function sameRoute(a: Route, b: Route): boolean {
  const ka = Object.entries(a).sort();
  const kb = Object.entries(b).sort();
  return ka.length === kb.length && ka.every(([k, v], i) => kb[i][0] === k && kb[i][1] === v);
}

