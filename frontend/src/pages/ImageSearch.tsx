// Searching the registries for images: paged results with their badges,
// stars and pulls, which source answered (and why, when the Engine's own
// search had to), and a pull button on every result.
import { useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { PullProgress, usePull } from '../components/Pull';
import { pullReference } from '../lib/pull';
import { Alert, Badge, Button, Card, ErrorPanel, PageHeader, Spinner } from '../components/ui';
import { get } from '../lib/api';
import { dateTime, relative } from '../lib/format';
import { useResource } from '../lib/hooks';
import type { SearchPage, SearchResult } from '../lib/hosttypes';
import { ImageTabs } from './Images';

const PAGE_SIZE = 25;
const SOURCES: Record<string, string> = {
  ulvane: 'the Ulvane registry mirror',
  dockerhub: 'Docker Hub',
  'docker-client': "the Docker Engine's own registry search",
};
const compact = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 1 });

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
          {r.official && <Badge tone="ok">official</Badge>}
          {r.automated && <Badge tone="info">automated</Badge>}
        </div>
        {r.description && <p class="result-desc">{r.description}</p>}
        <div class="result-meta small muted">
          <span title={`${r.stars.toLocaleString()} stars`}>
            <Icon name="star" size={13} /> {compact.format(r.stars)}
          </span>
          {r.pulls > 0 && <span title={`${r.pulls.toLocaleString()} pulls`}>{compact.format(r.pulls)} pulls</span>}
          {r.lastUpdated && <span title={dateTime(r.lastUpdated)}>updated {relative(r.lastUpdated)}</span>}
        </div>
      </div>
      <Button small icon="download" busy={pulling} disabled={disabled && !pulling} onClick={onPull} aria-label={`Pull ${r.name}`}>
        Pull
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
      <PageHeader title="Images" sub="Search the registries and pull what you find" />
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
          <span class="sr-only">Search images</span>
          <input type="search" placeholder="Search images, for example nginx or postgres" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} autoFocus />
        </label>
        <Button type="submit" variant="primary" busy={res.loading && !!query.q.trim()}>
          Search
        </Button>
      </form>
      {pull.view && (
        <Card title={`Pull ${pull.image}`} class="search-pull">
          <PullProgress view={pull.view} title={pull.image} />
          {pull.busy && (
            <div class="card-foot">
              <div class="spacer" />
              <Button small onClick={pull.stop}>
                Stop watching
              </Button>
            </div>
          )}
        </Card>
      )}
      {!query.q.trim() && <p class="muted pad">Type a name and press Enter. Results come from the accelerator's mirror when this host uses one, else from Docker Hub.</p>}
      {query.q.trim() && res.error && <ErrorPanel error={res.error} retry={res.reload} />}
      {query.q.trim() && !data && !res.error && <Spinner label="Searching" />}
      {data && query.q.trim() && (
        <Card class="search-results">
          <div class="search-head" role="status">
            <span>
              <strong>{data.total.toLocaleString()}</strong> {data.total === 1 ? 'result' : 'results'} for “{query.q.trim()}”
            </span>
            <span class="muted small source" data-source={data.source}>
              from {SOURCES[data.source] ?? data.source}
            </span>
          </div>
          {data.message && (
            <Alert tone="warn" title="Fallback results.">
              <span class="server-message">{data.message}</span>
            </Alert>
          )}
          {data.results.length === 0 ? (
            <p class="muted pad">Nothing found.</p>
          ) : (
            <ol class="results" aria-label="Search results">
              {data.results.map((r) => (
                <ResultRow key={r.name} r={r} pulling={pull.busy && pull.image === pullReference(r.name)} disabled={pull.busy} onPull={() => pull.start(r.name)} />
              ))}
            </ol>
          )}
          {pages > 1 && (
            <div class="pager">
              <Button small icon="back" disabled={query.page <= 1 || res.loading} onClick={() => go(query.q, query.page - 1)}>
                Previous
              </Button>
              <span class="small muted">
                Page {data.page} of {pages.toLocaleString()}
              </span>
              <Button small disabled={query.page >= pages || res.loading} onClick={() => go(query.q, query.page + 1)}>
                Next
              </Button>
            </div>
          )}
        </Card>
      )}
    </>
  );
}
