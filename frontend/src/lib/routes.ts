// The one table of the app's pages: each page's address patterns, title,
// place in the navigation and component (a chunk of its own, fetched the
// first time the page is shown). The router, the navigation and the window
// titles derive from it; the inline loader of index.html knows the two
// pages whose data it asks for early, which loader.test.ts holds to it.
//
// A pattern is a path under the base path (see routepattern.ts); a page with
// several patterns takes the first that matches, and is written with the
// shortest that reads back as the same route.
import type { ComponentType } from 'preact';
import type { IconName } from '../components/icons';
import { t, type Key } from '../i18n';
import { fillPattern, matchPattern } from './routepattern';

export type ContainerTab = 'info' | 'logs' | 'stats' | 'terminal';
export type ProjectTab = 'services' | 'files' | 'logs' | 'build';

export interface NavEntry {
  /** The entry's text (a key of the catalogues). */
  label: Key;
  icon: IconName;
  group: 'main' | 'host';
}

export interface RouteDef {
  page: string;
  patterns: string[];
  /** Parameters a pattern may leave out, with the value they then have. */
  defaults?: Record<string, string>;
  /** The window title (a key of the catalogues). */
  title: Key;
  /** The page of the navigation entry this page belongs to (itself when it has one). */
  section: string;
  nav?: NavEntry;
  /** What the page is, for "Loading the …" and "Could not load the …" (a key of the catalogues). */
  label: Key;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  load: () => Promise<ComponentType<any>>;
  /** Code a route of the page needs beyond the page's own (a tab's chunk), fetched alongside it rather than after it. */
  alongside?: (route: { page: string; tab?: string }) => Promise<unknown> | undefined;
}

// The order of the main entries is the order of the navigation; on a phone
// the first four sit in the tab bar and the others behind "More".
export const ROUTES = [
  {
    page: 'overview',
    patterns: [''],
    title: 'route.overview',
    section: 'overview',
    nav: { label: 'nav.overview', icon: 'grid', group: 'main' },
    label: 'route.overview.what',
    load: () => import('../pages/Overview').then((m) => m.Overview),
  },
  {
    page: 'containers',
    patterns: ['containers'],
    title: 'route.containers',
    section: 'containers',
    nav: { label: 'nav.containers', icon: 'box', group: 'main' },
    label: 'route.containers.what',
    load: () => import('../pages/Containers').then((m) => m.Containers),
  },
  {
    page: 'container-new',
    patterns: ['containers/new'],
    title: 'route.container-new',
    section: 'containers',
    label: 'route.container-new.what',
    load: () => import('../pages/ContainerCreate').then((m) => m.ContainerCreate),
  },
  {
    page: 'container',
    patterns: ['containers/:id', 'containers/:id/:tab(logs|stats|terminal)'],
    defaults: { tab: 'info' },
    title: 'route.container',
    section: 'containers',
    label: 'route.container.what',
    load: () => import('../pages/ContainerDetail').then((m) => m.ContainerDetail),
    alongside: (r) => (r.tab === 'terminal' ? import('../pages/Terminal') : r.tab === 'stats' ? import('../pages/Stats') : r.tab === 'logs' ? import('../pages/Logs') : undefined),
  },
  {
    page: 'images',
    patterns: ['images'],
    title: 'route.images',
    section: 'images',
    nav: { label: 'nav.images', icon: 'layers', group: 'main' },
    label: 'route.images.what',
    load: () => import('../pages/Images').then((m) => m.Images),
  },
  {
    page: 'image-search',
    patterns: ['images/search'],
    title: 'route.image-search',
    section: 'images',
    label: 'route.image-search.what',
    load: () => import('../pages/ImageSearch').then((m) => m.ImageSearch),
  },
  {
    page: 'image',
    patterns: ['images/:id'],
    title: 'route.image',
    section: 'images',
    label: 'route.image.what',
    load: () => import('../pages/ImageDetail').then((m) => m.ImageDetailPage),
  },
  {
    page: 'compose',
    patterns: ['compose'],
    title: 'route.compose',
    section: 'compose',
    nav: { label: 'nav.compose', icon: 'stack', group: 'main' },
    label: 'route.compose.what',
    load: () => import('../pages/ComposeList').then((m) => m.ComposeList),
  },
  {
    // "new" is a valid project name too: that project's pages always name their tab.
    page: 'compose-new',
    patterns: ['compose/new'],
    title: 'route.compose-new',
    section: 'compose',
    label: 'route.compose-new.what',
    load: () => import('../pages/ComposeProject').then((m) => m.ComposeNew),
  },
  {
    page: 'project',
    patterns: ['compose/:name', 'compose/:name/:tab(services|files|logs|build)'],
    defaults: { tab: 'services' },
    title: 'route.project',
    section: 'compose',
    label: 'route.project.what',
    load: () => import('../pages/ComposeProject').then((m) => m.ComposeProject),
  },
  {
    page: 'networks',
    patterns: ['networks'],
    title: 'route.networks',
    section: 'networks',
    nav: { label: 'nav.networks', icon: 'network', group: 'main' },
    label: 'route.networks.what',
    load: () => import('../pages/Networks').then((m) => m.Networks),
  },
  {
    page: 'volumes',
    patterns: ['volumes'],
    title: 'route.volumes',
    section: 'volumes',
    nav: { label: 'nav.volumes', icon: 'disk', group: 'main' },
    label: 'route.volumes.what',
    load: () => import('../pages/Volumes').then((m) => m.Volumes),
  },
  {
    page: 'service',
    patterns: ['service'],
    title: 'route.service',
    section: 'service',
    nav: { label: 'nav.service', icon: 'power', group: 'host' },
    label: 'route.service.what',
    load: () => import('../pages/Service').then((m) => m.Service),
  },
  {
    page: 'storage',
    patterns: ['storage'],
    title: 'route.storage',
    section: 'storage',
    nav: { label: 'nav.storage', icon: 'drive', group: 'host' },
    label: 'route.storage.what',
    load: () => import('../pages/Storage').then((m) => m.Storage),
  },
  {
    page: 'accelerator',
    patterns: ['accelerator'],
    title: 'route.accelerator',
    section: 'accelerator',
    nav: { label: 'nav.accelerator', icon: 'bolt', group: 'host' },
    label: 'route.accelerator.what',
    load: () => import('../pages/Accelerator').then((m) => m.Accelerator),
  },
  {
    page: 'audit',
    patterns: ['audit'],
    title: 'route.audit',
    section: 'audit',
    nav: { label: 'nav.audit', icon: 'list', group: 'host' },
    label: 'route.audit.what',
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
  return t(routeDef(page)?.title ?? 'route.not-found');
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

/**
 * Fetches the code of a page before it is shown: a link's page when the
 * pointer or the focus comes to the link, a route's own tab with its page.
 * A failure is left for the page itself to show.
 */
export function preloadPage(route: Route): void {
  const def = (ROUTES as readonly RouteDef[]).find((r) => r.page === route.page);
  if (!def) return;
  void def.load().catch(() => undefined);
  void def.alongside?.(route)?.catch(() => undefined);
}
