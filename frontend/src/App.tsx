// The app shell: navigation, the Engine banner, the toast area and the page
// of the current route.
import { useEffect, useState } from 'preact/hooks';
import { Icon, type IconName } from './components/icons';
import { Button, Link } from './components/ui';
import { appBase } from './lib/api';
import { checkEngine, useEngine } from './lib/engine';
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

const NAV: { to: Route; label: string; icon: IconName; pages: Route['page'][] }[] = [
  { to: { page: 'overview' }, label: 'Overview', icon: 'grid', pages: ['overview'] },
  { to: { page: 'containers' }, label: 'Containers', icon: 'box', pages: ['containers', 'container', 'container-new'] },
  { to: { page: 'images' }, label: 'Images', icon: 'layers', pages: ['images', 'image'] },
  { to: { page: 'networks' }, label: 'Networks', icon: 'network', pages: ['networks'] },
  { to: { page: 'volumes' }, label: 'Volumes', icon: 'disk', pages: ['volumes'] },
];

const TITLES: Record<Route['page'], string> = {
  overview: 'Overview',
  containers: 'Containers',
  'container-new': 'New container',
  container: 'Container',
  images: 'Images',
  image: 'Image',
  networks: 'Networks',
  volumes: 'Volumes',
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
    case 'networks':
      return <Networks />;
    case 'volumes':
      return <Volumes />;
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

export function App() {
  const route = useRoute();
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
      <nav class="sidenav" aria-label="Main">
        <ul>
          {NAV.map((n) => {
            const active = n.pages.includes(route.page);
            return (
              <li key={n.label}>
                <Link to={n.to} class={active ? 'active' : undefined} aria-current={active ? 'page' : undefined}>
                  <Icon name={n.icon} />
                  <span>{n.label}</span>
                </Link>
              </li>
            );
          })}
        </ul>
      </nav>
      <main id="main" class="main" tabIndex={-1}>
        <EngineBanner />
        <Page route={route} />
      </main>
      <Toasts />
    </div>
  );
}
