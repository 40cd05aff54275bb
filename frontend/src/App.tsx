// The app shell: navigation, the Engine banner, the toast area and the page
// of the current route.
import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon, type IconName } from './components/icons';
import { KeysSheet } from './components/KeysSheet';
import { Button, Link } from './components/ui';
import { hostLanguage, LANGUAGES, language, setLanguage, t, t as tr, tx, useLanguage, type Lang } from './i18n';
import logo from '../public/assets/icon.svg?raw';
import { checkEngine, useEngine } from './lib/engine';
import { lazy } from './lib/lazy';
import { useRoute } from './lib/router';
import { applyTheme, storedTheme, type Theme } from './lib/theme';
import { dismiss, useToasts } from './lib/toast';
import { loadRights } from './lib/session';
import { HOST_NAV, NAV, preloadPage, ROUTES, titleOf, type NavItem, type Route, type RouteDef } from './lib/routes';
import { Overview } from './pages/Overview';

// Each page's component, fetched the first time it is shown (or when a link
// to it is pointed at); the overview, the first page most people see, comes
// with the app.
const PRELOADED: Record<string, ComponentType<any>> = { overview: Overview };
const PAGES = new Map<string, ComponentType<any>>(
  (ROUTES as readonly RouteDef[]).map((r) => [r.page, lazy(r.load, () => t(r.label), PRELOADED[r.page])]),
);
const IN_TAB_BAR = 4;

function Page({ route }: { route: Route }) {
  if (route.page === 'not-found')
    return (
      <div class="empty">
        <h1>{t('app.notFound')}</h1>
        <p>
          {tx('app.notFoundText', { path: <code>{route.path}</code>, link: <Link to={{ page: 'overview' }}>{t('app.toOverview')}</Link> })}
        </p>
      </div>
    );
  const C = PAGES.get(route.page)!;
  // A tab's own chunk (the terminal's) comes with the page's, not after it.
  preloadPage(route);
  // A new route with the same page keeps the component (tabs of one container).
  return <C {...route} />;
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
      title={t('theme.title', { theme: t(`theme.${theme}`) })}
      onClick={() => {
        const next = THEME_NEXT[theme];
        applyTheme(next);
        setTheme(next);
      }}
    >
      {t('theme.label', { theme: t(`theme.${theme}`) })}
    </Button>
  );
}

/** The language of the page; the choice is kept in this browser. */
function LanguageSelect() {
  const lang = useLanguage();
  return (
    <label class="lang-select" title={t('lang.label')}>
      <span class="sr-only">{t('lang.label')}</span>
      <select value={lang} onChange={(e) => void setLanguage((e.target as HTMLSelectElement).value as Lang, true)}>
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code} lang={l.code}>
            {l.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function EngineBanner() {
  const engine = useEngine();
  if (engine.running !== false) return null;
  return (
    <div class="engine-banner" role="alert">
      <div>
        <strong>{t('engine.unreachable')}</strong>{' '}
        {engine.error ? (
          <span class="server-message">{engine.error}</span>
        ) : (
          <span>
            {tx('engine.unreachableText', {
              openwrt: <code>service dockerd start</code>,
              systemd: <code>systemctl start docker</code>,
              env: <code>DOCKER_HOST</code>,
            })}
          </span>
        )}
      </div>
      <Button small icon="refresh" onClick={() => checkEngine()}>
        {t('engine.checkNow')}
      </Button>
    </div>
  );
}

function EngineDot() {
  const engine = useEngine();
  const label = engine.running === undefined ? t('engine.checking') : engine.running ? t('engine.up') : t('engine.down');
  const tone = engine.running === undefined ? 'muted' : engine.running ? 'ok' : 'bad';
  return (
    <span class={`engine-dot engine-${tone}`} title={t('engine.dotTitle', { state: label })}>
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
          <button type="button" class="toast-close" onClick={() => dismiss(t.id)} aria-label={tr('toast.dismiss')}>
            <Icon name="x" size={16} />
          </button>
        </div>
      ))}
    </div>
  );
}

const sectionOf = (route: Route) => (ROUTES as readonly RouteDef[]).find((r) => r.page === route.page)?.section;

function NavLink({ n, route }: { n: NavItem; route: Route }) {
  const active = sectionOf(route) === n.page;
  return (
    <Link to={{ page: n.page } as Route} class={active ? 'active' : undefined} aria-current={active ? 'page' : undefined}>
      <Icon name={n.nav.icon} />
      <span>{t(n.nav.label)}</span>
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
  const extraActive = extra.some((n) => n.page === sectionOf(route));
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
    <nav class="sidenav" aria-label={t('nav.main')}>
      <ul>
        {NAV.map((n, i) => (
          <li key={n.page} class={i >= IN_TAB_BAR ? 'phone-hide' : undefined}>
            <NavLink n={n} route={route} />
          </li>
        ))}
        <li class="nav-group phone-hide" aria-hidden="true">
          {t('nav.host')}
        </li>
        {HOST_NAV.map((n) => (
          <li key={n.page} class="phone-hide">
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
            <span>{t('nav.more')}</span>
          </button>
        </li>
      </ul>
      {more && (
        <div class="more-sheet" id="more-sheet" ref={sheet}>
          {extra.map((n) => (
            <NavLink key={n.page} n={n} route={route} />
          ))}
        </div>
      )}
    </nav>
  );
}

/** The app in the active language: a new language draws it anew. */
export function App() {
  const lang = useLanguage();
  return <Shell key={lang} />;
}

function Shell() {
  const route = useRoute();
  useEffect(() => {
    void loadRights().then((s) => {
      // The host's interface language (LuCI's), when the user chose none here.
      const host = hostLanguage(s?.lang);
      if (host && host !== language()) void setLanguage(host);
    });
  }, []);
  useEffect(() => {
    document.title = `${titleOf(route.page)} · berth-keeper`;
  }, [route]);
  return (
    <div class="shell">
      <a class="skip-link" href="#main">
        {t('app.skip')}
      </a>
      <header class="topbar">
        <Link to={{ page: 'overview' }} class="brand">
          {/* The icon drawn in the page (the tab's icon is the same file): no second request for it. */}
          <span class="brand-logo" aria-hidden="true" dangerouslySetInnerHTML={{ __html: logo }} />
          <span>berth-keeper</span>
        </Link>
        <div class="topbar-right">
          <EngineDot />
          <LanguageSelect />
          <ThemeButton />
        </div>
      </header>
      <SideNav route={route} />
      <main id="main" class="main" tabIndex={-1}>
        <EngineBanner />
        <Page route={route} />
      </main>
      <Toasts />
      <KeysSheet />
    </div>
  );
}
