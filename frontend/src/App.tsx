// The app shell: navigation, the Engine banner, the toast area and the page
// of the current route.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon, type IconName } from './components/icons';
import { Button, Link } from './components/ui';
import { appBase } from './lib/api';
import { checkEngine, useEngine } from './lib/engine';
import { lazy } from './lib/lazy';
import { useRoute, type Route } from './lib/router';
import { applyTheme, storedTheme, type Theme } from './lib/theme';
import { dismiss, useToasts } from './lib/toast';
import { ContainerCreate } from './pages/ContainerCreate';
import { ContainerDetail } from './pages/ContainerDetail';
import { Containers } from './pages/Containers';
import { ImageDetailPage } from './pages/ImageDetail';
import { Images } from './pages/Images';
import { Networks } from './pages/Networks';
import { Overview } from './pages/Overview';
import { Volumes } from './pages/Volumes';
import { loadRights } from './lib/session';

// The pages of the host and of compose projects are chunks of their own,
// fetched the first time one is opened.
const ComposeList = lazy(() => import('./pages/ComposeList').then((m) => m.ComposeList), 'compose projects');
const ComposeProject = lazy(() => import('./pages/ComposeProject').then((m) => m.ComposeProject), 'compose project');
const ComposeNew = lazy(() => import('./pages/ComposeProject').then((m) => m.ComposeNew), 'compose editor');
const ImageSearch = lazy(() => import('./pages/ImageSearch').then((m) => m.ImageSearch), 'image search');
const Service = lazy(() => import('./pages/Service').then((m) => m.Service), 'Docker service page');
const Storage = lazy(() => import('./pages/Storage').then((m) => m.Storage), 'storage page');
const Accelerator = lazy(() => import('./pages/Accelerator').then((m) => m.Accelerator), 'accelerator page');
const Audit = lazy(() => import('./pages/Audit').then((m) => m.Audit), 'terminal audit');

interface NavItem {
  to: Route;
  label: string;
  icon: IconName;
  pages: Route['page'][];
}

// On a phone the first four sit in the tab bar and the others behind "More".
const NAV: NavItem[] = [
  { to: { page: 'overview' }, label: 'Overview', icon: 'grid', pages: ['overview'] },
  { to: { page: 'containers' }, label: 'Containers', icon: 'box', pages: ['containers', 'container', 'container-new'] },
  { to: { page: 'images' }, label: 'Images', icon: 'layers', pages: ['images', 'image', 'image-search'] },
  { to: { page: 'compose' }, label: 'Compose', icon: 'stack', pages: ['compose', 'compose-new', 'project'] },
  { to: { page: 'networks' }, label: 'Networks', icon: 'network', pages: ['networks'] },
  { to: { page: 'volumes' }, label: 'Volumes', icon: 'disk', pages: ['volumes'] },
];
const HOST_NAV: NavItem[] = [
  { to: { page: 'service' }, label: 'Docker service', icon: 'power', pages: ['service'] },
  { to: { page: 'storage' }, label: 'Storage', icon: 'drive', pages: ['storage'] },
  { to: { page: 'accelerator' }, label: 'Accelerator', icon: 'bolt', pages: ['accelerator'] },
  { to: { page: 'audit' }, label: 'Terminal audit', icon: 'list', pages: ['audit'] },
];
const IN_TAB_BAR = 4;

const TITLES: Record<Route['page'], string> = {
  overview: 'Overview',
  containers: 'Containers',
  'container-new': 'New container',
  container: 'Container',
  images: 'Images',
  image: 'Image',
  'image-search': 'Search images',
  networks: 'Networks',
  volumes: 'Volumes',
  compose: 'Compose projects',
  'compose-new': 'New compose project',
  project: 'Compose project',
  service: 'Docker service',
  storage: 'Storage',
  accelerator: 'Registry accelerator',
  audit: 'Terminal audit',
  'not-found': 'Not found',
};

function Page({ route }: { route: Route }) {
  switch (route.page) {
    case 'overview':
      return <Overview />;
    case 'containers':
      return <Containers />;
    case 'container-new':
      return <ContainerCreate />;
    case 'container':
      return <ContainerDetail id={route.id} tab={route.tab} />;
    case 'images':
      return <Images />;
    case 'image':
      return <ImageDetailPage id={route.id} />;
    case 'image-search':
      return <ImageSearch />;
    case 'networks':
      return <Networks />;
    case 'volumes':
      return <Volumes />;
    case 'compose':
      return <ComposeList />;
    case 'compose-new':
      return <ComposeNew />;
    case 'project':
      return <ComposeProject name={route.name} tab={route.tab} />;
    case 'service':
      return <Service />;
    case 'storage':
      return <Storage />;
    case 'accelerator':
      return <Accelerator />;
    case 'audit':
      return <Audit />;
    case 'not-found':
      return (
        <div class="empty">
          <h1>Page not found</h1>
          <p>
            There is no page at <code>{route.path}</code>. <Link to={{ page: 'overview' }}>Go to the overview</Link>.
          </p>
        </div>
      );
  }
}

const THEME_NEXT: Record<Theme, Theme> = { auto: 'light', light: 'dark', dark: 'auto' };
const THEME_ICON: Record<Theme, IconName> = { auto: 'auto', light: 'sun', dark: 'moon' };

function ThemeButton() {
  const [theme, setTheme] = useState<Theme>(storedTheme);
  return (
    <Button
      variant="ghost"
      iconOnly
      icon={THEME_ICON[theme]}
      title={`Theme: ${theme === 'auto' ? 'follows the system' : theme}. Click to change.`}
      onClick={() => {
        const t = THEME_NEXT[theme];
        applyTheme(t);
        setTheme(t);
      }}
    >
      {`Theme: ${theme}`}
    </Button>
  );
}

function EngineBanner() {
  const engine = useEngine();
  if (engine.running !== false) return null;
  return (
    <div class="engine-banner" role="alert">
      <div>
        <strong>The Docker Engine is not reachable.</strong>{' '}
        {engine.error ? (
          <span class="server-message">{engine.error}</span>
        ) : (
          <span>
            berth-keeper is running, but no Docker Engine answers at its configured address. Start the Docker service on
            this host (<code>service dockerd start</code> on OpenWrt, <code>systemctl start docker</code> elsewhere) or
            check <code>DOCKER_HOST</code>. This page checks again every few seconds.
          </span>
        )}
      </div>
      <Button small icon="refresh" onClick={() => checkEngine()}>
        Check now
      </Button>
    </div>
  );
}

function EngineDot() {
  const engine = useEngine();
  const label = engine.running === undefined ? 'checking' : engine.running ? 'Engine up' : 'Engine down';
  const tone = engine.running === undefined ? 'muted' : engine.running ? 'ok' : 'bad';
  return (
    <span class={`engine-dot engine-${tone}`} title={`Docker Engine: ${label}`}>
      <span class="dot" aria-hidden="true" />
      <span class="engine-label">{label}</span>
    </span>
  );
}

function Toasts() {
  const list = useToasts();
  return (
    <div class="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span class="server-message">{t.text}</span>
          <button type="button" class="toast-close" onClick={() => dismiss(t.id)} aria-label="Dismiss">
            <Icon name="x" size={16} />
          </button>
        </div>
      ))}
    </div>
  );
}

function NavLink({ n, route }: { n: NavItem; route: Route }) {
  const active = n.pages.includes(route.page);
  return (
    <Link to={n.to} class={active ? 'active' : undefined} aria-current={active ? 'page' : undefined}>
      <Icon name={n.icon} />
      <span>{n.label}</span>
    </Link>
  );
}

/**
 * The navigation: a side bar of two groups; on a phone a tab bar of the
 * first items and "More", which opens a sheet with the rest.
 */
function SideNav({ route }: { route: Route }) {
  const [more, setMore] = useState(false);
  const sheet = useRef<HTMLDivElement>(null);
  const extra = [...NAV.slice(IN_TAB_BAR), ...HOST_NAV];
  const extraActive = extra.some((n) => n.pages.includes(route.page));
  useEffect(() => setMore(false), [route]);
  useEffect(() => {
    if (!more) return;
    sheet.current?.querySelector<HTMLAnchorElement>('a')?.focus();
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !(e.target as Element).closest('.more-sheet, .more-toggle')) setMore(false);
    };
    document.addEventListener('keydown', close);
    document.addEventListener('pointerdown', close);
    return () => {
      document.removeEventListener('keydown', close);
      document.removeEventListener('pointerdown', close);
    };
  }, [more]);
  return (
    <nav class="sidenav" aria-label="Main">
      <ul>
        {NAV.map((n, i) => (
          <li key={n.label} class={i >= IN_TAB_BAR ? 'phone-hide' : undefined}>
            <NavLink n={n} route={route} />
          </li>
        ))}
        <li class="nav-group phone-hide" aria-hidden="true">
          Host
        </li>
        {HOST_NAV.map((n) => (
          <li key={n.label} class="phone-hide">
            <NavLink n={n} route={route} />
          </li>
        ))}
        <li class="phone-only">
          <button
            type="button"
            class={`more-toggle ${extraActive ? 'active' : ''}`}
            aria-expanded={more}
            aria-controls="more-sheet"
            onClick={() => setMore(!more)}
          >
            <Icon name="more" />
            <span>More</span>
          </button>
        </li>
      </ul>
      {more && (
        <div class="more-sheet" id="more-sheet" ref={sheet}>
          {extra.map((n) => (
            <NavLink key={n.label} n={n} route={route} />
          ))}
        </div>
      )}
    </nav>
  );
}

export function App() {
  const route = useRoute();
  useEffect(() => {
    void loadRights();
  }, []);
  useEffect(() => {
    document.title = `${TITLES[route.page]} · berth-keeper`;
  }, [route]);
  return (
    <div class="shell">
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <header class="topbar">
        <Link to={{ page: 'overview' }} class="brand">
          <img src={new URL('assets/icon.svg', appBase).href} alt="" width={28} height={28} />
          <span>berth-keeper</span>
        </Link>
        <div class="topbar-right">
          <EngineDot />
          <ThemeButton />
        </div>
      </header>
      <SideNav route={route} />
      <main id="main" class="main" tabIndex={-1}>
        <EngineBanner />
        <Page route={route} />
      </main>
      <Toasts />
    </div>
  );
}
