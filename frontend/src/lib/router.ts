// The app's own routes, as paths under the base path, with history
// navigation. A reload on any route gets the same index page from the server.
import { useEffect, useState } from 'preact/hooks';
import { appBase } from './api';
import { parseRoute, preloadPage, routePath, type Route } from './routes';

export type { ContainerTab, ProjectTab, Route } from './routes';
export { parseRoute, routePath };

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
// The code of the page the app opens on is asked for as soon as the app's
// own code runs, not after its first render.
preloadPage(current);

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
