// Local images: list with sizes and tags, pull with per-layer progress, remove.
import { useMemo, useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { PullProgress, usePull } from '../components/Pull';
import { RemoveDialog } from '../components/RemoveDialog';
import { ListTable, type Col } from '../components/ListTable';
import { PruneDialog } from '../components/PruneDialog';
import { Badge, Button, Card, Link, PageHeader, RowRemove } from '../components/ui';
import { matchesFilter, parseSort, sortText, useParam } from '../lib/listview';
import { del, get } from '../lib/api';
import { t, tx, type Key } from '../i18n';
import { bytes, dateTime, relative, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { pullReference, tagOverruled } from '../lib/pull';
import type { Container, Image } from '../lib/types';

function tagsOf(i: Image): string[] {
  return (i.repoTags ?? []).filter((tag) => tag !== '<none>:<none>');
}

function PullPanel({ onPulled }: { onPulled: () => void }) {
  const [image, setImage] = useState('');
  const [tag, setTag] = useState('');
  const pull = usePull(onPulled);

  function submit(e: Event) {
    e.preventDefault();
    pull.start(image, tag);
  }

  return (
    <Card title={t('images.pullTitle')}>
      <form class="pull-form" onSubmit={submit}>
        <label class="field grow">
          <span>{t('col.image')}</span>
          <input value={image} placeholder={t('images.imagePlaceholder')} onInput={(e) => setImage((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field tag-field">
          <span>{t('images.tag')}</span>
          <input value={tag} placeholder="latest" onInput={(e) => setTag((e.target as HTMLInputElement).value)} />
        </label>
        <Button data-write type="submit" variant="primary" icon="download" busy={pull.busy}>
          {t('images.pull')}
        </Button>
        {pull.busy && (
          <Button onClick={pull.stop} title={t('images.stopWatchingTitle')}>
            {t('images.stopWatching')}
          </Button>
        )}
      </form>
      {image.trim() && (
        <p class="small pull-ref">
          {tx('images.pulls', { ref: <code class="mono">{pullReference(image, tag)}</code> })}
          {tagOverruled(image, tag) && <span class="text-warn"> {t('images.tagOverruled')}</span>}
        </p>
      )}
      {pull.view && <PullProgress view={pull.view} />}
    </Card>
  );
}

/** Asks, then removes an image; `onDone` runs after a removal. */
export function RemoveImage({ id, tags, onDone, onClose }: { id: string; tags: string[]; onDone: () => void; onClose: () => void }) {
  const label = tags[0] ?? shortId(id);
  return (
    <RemoveDialog
      title={t('images.removeTitle', { name: label })}
      forceLabel={t('images.removeForce')}
      remove={(force) => del(`images/${encodeURIComponent(id)}`, { query: { force: force ? 'true' : undefined } })}
      done={t('images.removed', { name: label })}
      onClose={onClose}
      onDone={onDone}
    >
      <p>{tags.length > 1 ? t('images.removeTags', { count: tags.length, tags: tags.join(', ') }) : t('images.removeText')}</p>
    </RemoveDialog>
  );
}

/** The two views of images: those on this host, and the registries' search. */
export function ImageTabs({ search }: { search: boolean }) {
  return (
    <nav class="tabs" aria-label={t('images.views')}>
      <Link to={{ page: 'images' }} class={search ? undefined : 'active'} aria-current={search ? undefined : 'page'}>
        {t('images.onHost')}
      </Link>
      <Link to={{ page: 'image-search' }} class={search ? 'active' : undefined} aria-current={search ? 'page' : undefined}>
        {t('images.searchRegistries')}
      </Link>
    </nav>
  );
}

/** How an image is used: by a container, by none, or untagged and by none. */
export type ImageUse = 'in use' | 'unused' | 'dangling';

export function imageUse(i: Image, used: Set<string>): ImageUse {
  if (used.has(i.id)) return 'in use';
  return tagsOf(i).length === 0 ? 'dangling' : 'unused';
}
const USE_TONE: Record<ImageUse, string> = { 'in use': 'ok', unused: 'muted', dangling: 'warn' };
const USES: ImageUse[] = ['in use', 'unused', 'dangling'];
const USE_TEXT: Record<ImageUse, Key> = { 'in use': 'images.inUse', unused: 'images.unused', dangling: 'images.dangling' };
const USE_FILTER: Record<ImageUse, Key> = { 'in use': 'images.filterInUse', unused: 'images.filterUnused', dangling: 'images.filterDangling' };

interface ImageRow extends Image {
  use: ImageUse;
  users: string[];
}

async function loadImages(signal: AbortSignal): Promise<ImageRow[]> {
  const [images, containers] = await Promise.all([
    get<Image[]>('images', { signal }),
    get<Container[]>('containers', { signal, query: { all: 'true' } }).catch(() => [] as Container[]),
  ]);
  const users = new Map<string, string[]>();
  for (const c of containers) users.set(c.imageId, [...(users.get(c.imageId) ?? []), c.name]);
  const used = new Set(users.keys());
  return images.map((i) => ({ ...i, use: imageUse(i, used), users: users.get(i.id) ?? [] }));
}

const columns = (): Col<ImageRow>[] => [
  {
    key: 'tags',
    label: t('images.tags'),
    width: 'minmax(0, 3fr)',
    class: 'cell-name',
    sort: (i) => tagsOf(i)[0],
    cell: (i) => {
      const tags = tagsOf(i);
      return (
        <>
          <Link to={{ page: 'image', id: i.id }}>{tags[0] ?? <span class="muted">{t('images.untagged')}</span>}</Link>
          {tags.slice(1).map((tag) => (
            <div class="small muted" key={tag}>
              {tag}
            </div>
          ))}
        </>
      );
    },
  },
  {
    key: 'use',
    label: t('images.use'),
    width: '190px',
    sort: (i) => USES.indexOf(i.use),
    title: (i) => (i.users.length ? t('images.usedBy', { names: i.users.join(', ') }) : undefined),
    cell: (i) => (
      <>
        <Badge tone={USE_TONE[i.use]}>{t(USE_TEXT[i.use])}</Badge>
        {i.users.length > 0 && <span class="muted small"> {t('prune.removedContainers', { count: i.users.length })}</span>}
      </>
    ),
  },
  { key: 'id', label: t('container.id'), width: '130px', class: 'mono', sort: (i) => shortId(i.id), title: (i) => i.id, cell: (i) => shortId(i.id) },
  { key: 'size', label: t('images.size'), width: '100px', class: 'num', sort: (i) => i.size, descFirst: true, cell: (i) => bytes(i.size) },
  { key: 'created', label: t('col.created'), width: '150px', sort: (i) => i.created, descFirst: true, title: (i) => dateTime(i.created), cell: (i) => relative(i.created) },
];

export function Images() {
  const COLUMNS = useMemo(columns, []);
  const list = useResource(loadImages, 'images', 30000);
  const [q, setQ] = useParam('q');
  const [useFilter, setUseFilter] = useParam('use');
  const [sortParam, setSortParam] = useParam('sort');
  const [showAll, setShowAll] = useState(false);
  const [removing, setRemoving] = useState<Image | null>(null);
  const [pruning, setPruning] = useState(false);
  const sort = parseSort(sortParam, COLUMNS.map((c) => c.key), { key: 'created', desc: true });
  const listed = (i: ImageRow) => showAll || useFilter === 'dangling' || tagsOf(i).length > 0 || (i.repoDigests ?? []).length > 0 || i.use === 'in use';
  const rows = useMemo(
    () =>
      list.data
        ?.filter(listed)
        .filter((i) => !useFilter || i.use === useFilter)
        .filter((i) => matchesFilter([...tagsOf(i), i.id.replace(/^sha256:/, '').startsWith(q.trim()) ? i.id : ''], q)),
    [list.data, q, showAll, useFilter],
  );
  const hidden = (list.data ?? []).filter((i) => !listed(i)).length;
  const uses = (u: ImageUse) => (list.data ?? []).filter((i) => i.use === u).length;

  return (
    <>
      <PageHeader title={t('route.images')} sub={list.data ? t('images.count', { count: list.data.length }) : undefined}>
        <Button icon="broom" data-write collapse onClick={() => setPruning(true)}>
          {t('common.cleanUp')}
        </Button>
      </PageHeader>
      <ImageTabs search={false} />
      <PullPanel onPulled={list.reload} />
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">{t('images.filter')}</span>
          <input type="search" placeholder={t('images.filterPlaceholder')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
        <div class="segmented" role="group" aria-label={t('images.which')}>
          <button type="button" aria-pressed={!useFilter} onClick={() => setUseFilter('')}>
            {t('containers.all')}
          </button>
          {USES.map((u) => (
            <button type="button" key={u} aria-pressed={useFilter === u} onClick={() => setUseFilter(u)}>
              {t(USE_FILTER[u])} <span class="muted">{list.data ? uses(u) : ''}</span>
            </button>
          ))}
        </div>
        {hidden > 0 && (
          <label class="check">
            <input type="checkbox" checked={showAll} onChange={(e) => setShowAll((e.target as HTMLInputElement).checked)} />
            <span>{t('images.showHidden', { count: hidden })}</span>
          </label>
        )}
        <Button icon="refresh" iconOnly busy={list.loading && !!list.data} onClick={list.reload} title={t('common.refresh')}>
          {t('common.refresh')}
        </Button>
      </div>
      <ListTable
        id="images-table"
        columns={COLUMNS}
        rows={rows}
        rowKey={(i) => i.id}
        rowAttrs={(i) => ({ 'data-use': i.use, 'data-tag': tagsOf(i)[0] })}
        sort={sort}
        onSort={(s) => setSortParam(sortText(s) === '-created' ? '' : sortText(s))}
        actions={(i) => <RowRemove label={t('action.removeNamed', { name: tagsOf(i)[0] ?? shortId(i.id) })} onClick={() => setRemoving(i)} />}
        keyboard
        loading={t('images.loading')}
        error={list.error}
        retry={list.reload}
        empty={q || useFilter ? t('images.noMatch') : t('images.none')}
      />
      {list.data && list.data.length > 0 && (
        <p class="muted small table-note" id="shared-size">
          <Icon name="info" size={14} /> {t('images.sharedSize')}
        </p>
      )}
      {removing && <RemoveImage id={removing.id} tags={tagsOf(removing)} onDone={list.reload} onClose={() => setRemoving(null)} />}
      <PruneDialog open={pruning} kind="images" onClose={() => setPruning(false)} onDone={list.reload} />
    </>
  );
}
