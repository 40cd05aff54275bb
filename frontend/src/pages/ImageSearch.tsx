// Searching the registries for images: paged results with their badges,
// stars and pulls, which source answered (and why, when the Engine's own
// search had to), and a pull button on every result.
import { useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { PullProgress, usePull } from '../components/Pull';
import { pullReference } from '../lib/pull';
import { Alert, Badge, Button, Card, ErrorPanel, PageHeader, Spinner } from '../components/ui';
import { t, tx, language, type Key } from '../i18n';
import { get } from '../lib/api';
import { dateTime, number, relative } from '../lib/format';
import { useResource } from '../lib/hooks';
import type { SearchPage, SearchResult } from '../lib/hosttypes';
import { ImageTabs } from './Images';

const PAGE_SIZE = 25;
const SOURCES: Record<string, Key> = {
  ulvane: 'search.source.ulvane',
  dockerhub: 'search.source.dockerhub',
  'docker-client': 'search.source.client',
};
const compact = (n: number) => new Intl.NumberFormat(language(), { notation: 'compact', maximumFractionDigits: 1 }).format(n);

function readQuery(): { q: string; page: number } {
  const p = new URLSearchParams(location.search);
  return { q: p.get('q') ?? '', page: Math.max(1, Number(p.get('page')) || 1) };
}

function writeQuery(q: string, page: number): void {
  const p = new URLSearchParams();
  if (q) p.set('q', q);
  if (page > 1) p.set('page', String(page));
  const search = p.toString();
  history.replaceState(null, '', location.pathname + (search ? `?${search}` : ''));
}

function ResultRow({ r, onPull, pulling, disabled }: { r: SearchResult; onPull: () => void; pulling: boolean; disabled: boolean }) {
  return (
    <li class="result" data-name={r.name}>
      <div class="result-main">
        <div class="result-name">
          <strong class="mono break">{r.name}</strong>
          {r.official && <Badge tone="ok">{t('search.official')}</Badge>}
          {r.automated && <Badge tone="info">{t('search.automated')}</Badge>}
        </div>
        {r.description && <p class="result-desc">{r.description}</p>}
        <div class="result-meta small muted">
          <span title={t('search.stars', { count: r.stars })}>
            <Icon name="star" size={13} /> {compact(r.stars)}
          </span>
          {r.pulls > 0 && <span title={t('search.pulls', { count: r.pulls, n: number(r.pulls) })}>{t('search.pulls', { count: r.pulls, n: compact(r.pulls) })}</span>}
          {r.lastUpdated && <span title={dateTime(r.lastUpdated)}>{t('overview.updated', { time: relative(r.lastUpdated) })}</span>}
        </div>
      </div>
      <Button small icon="download" busy={pulling} disabled={disabled && !pulling} onClick={onPull} aria-label={t('search.pullNamed', { name: r.name })}>
        {t('images.pull')}
      </Button>
    </li>
  );
}

export function ImageSearch() {
  const initial = readQuery();
  const [text, setText] = useState(initial.q);
  const [query, setQuery] = useState(initial);
  const pull = usePull();
  const res = useResource(
    (signal) => (query.q.trim() ? get<SearchPage>('registry/search', { signal, query: { term: query.q.trim(), page: query.page, page_size: PAGE_SIZE } }) : Promise.resolve(undefined)),
    `search:${query.q}:${query.page}`,
  );
  const go = (q: string, page: number) => {
    setQuery({ q, page });
    writeQuery(q, page);
  };
  const data = res.data;
  const pages = data ? Math.max(1, Math.ceil(data.total / (data.pageSize || PAGE_SIZE))) : 1;
  return (
    <>
      <PageHeader title={t('route.images')} sub={t('search.sub')} />
      <ImageTabs search />
      <form
        class="toolbar search-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          go(text.trim(), 1);
        }}
      >
        <label class="search grow">
          <Icon name="search" />
          <span class="sr-only">{t('route.image-search')}</span>
          <input type="search" placeholder={t('search.placeholder')} value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} autoFocus />
        </label>
        <Button type="submit" variant="primary" busy={res.loading && !!query.q.trim()}>
          {t('search.search')}
        </Button>
      </form>
      {pull.view && (
        <Card title={t('search.pullNamed', { name: pull.image })} class="search-pull">
          <PullProgress view={pull.view} title={pull.image} />
          {pull.busy && (
            <div class="card-foot">
              <div class="spacer" />
              <Button small onClick={pull.stop}>
                {t('images.stopWatching')}
              </Button>
            </div>
          )}
        </Card>
      )}
      {!query.q.trim() && <p class="muted pad">{t('search.hint')}</p>}
      {query.q.trim() && res.error && <ErrorPanel error={res.error} retry={res.reload} />}
      {query.q.trim() && !data && !res.error && <Spinner label={t('search.searching')} />}
      {data && query.q.trim() && (
        <Card class="search-results">
          <div class="search-head" role="status">
            <span>{tx('search.results', { count: <strong>{number(data.total)}</strong>, q: query.q.trim() }, data.total)}</span>
            <span class="muted small source" data-source={data.source}>
              {t('search.from', { source: SOURCES[data.source] ? t(SOURCES[data.source]) : data.source })}
            </span>
          </div>
          {data.message && (
            <Alert tone="warn" title={t('search.fallback')}>
              <span class="server-message">{data.message}</span>
            </Alert>
          )}
          {data.results.length === 0 ? (
            <p class="muted pad">{t('search.nothing')}</p>
          ) : (
            <ol class="results" aria-label={t('search.resultsLabel')}>
              {data.results.map((r) => (
                <ResultRow key={r.name} r={r} pulling={pull.busy && pull.image === pullReference(r.name)} disabled={pull.busy} onPull={() => pull.start(r.name)} />
              ))}
            </ol>
          )}
          {pages > 1 && (
            <div class="pager">
              <Button small icon="back" disabled={query.page <= 1 || res.loading} onClick={() => go(query.q, query.page - 1)}>
                {t('search.previous')}
              </Button>
              <span class="small muted">{t('search.page', { page: data.page, pages })}</span>
              <Button small disabled={query.page >= pages || res.loading} onClick={() => go(query.q, query.page + 1)}>
                {t('search.next')}
              </Button>
            </div>
          )}
        </Card>
      )}
    </>
  );
}
