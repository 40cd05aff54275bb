// Local images: list with sizes and tags, pull with per-layer progress, remove.
import { useMemo, useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { PullProgress, usePull } from '../components/Pull';
import { RemoveDialog } from '../components/RemoveDialog';
import { Button, Card, Link, ListTable, PageHeader, RowRemove } from '../components/ui';
import { del, get } from '../lib/api';
import { bytes, count, dateTime, relative, shortId } from '../lib/format';
import { useResource } from '../lib/hooks';
import { pullReference, tagOverruled } from '../lib/pull';
import type { Image } from '../lib/types';

function tagsOf(i: Image): string[] {
  return (i.repoTags ?? []).filter((t) => t !== '<none>:<none>');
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
    <Card title="Pull an image">
      <form class="pull-form" onSubmit={submit}>
        <label class="field grow">
          <span>Image</span>
          <input value={image} placeholder="alpine, nginx:1.27, registry.example.com:5000/app" onInput={(e) => setImage((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field tag-field">
          <span>Tag</span>
          <input value={tag} placeholder="latest" onInput={(e) => setTag((e.target as HTMLInputElement).value)} />
        </label>
        <Button data-write type="submit" variant="primary" icon="download" busy={pull.busy}>
          Pull
        </Button>
        {pull.busy && (
          <Button onClick={pull.stop} title="Stop watching; the Engine may finish the pull anyway">
            Stop watching
          </Button>
        )}
      </form>
      {image.trim() && (
        <p class="small pull-ref">
          Pulls <code class="mono">{pullReference(image, tag)}</code>
          {tagOverruled(image, tag) && <span class="text-warn"> (the image text names its own tag; the Tag field is not used)</span>}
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
      title={`Remove image ${label}?`}
      forceLabel="Force: also when containers use it or it has several tags"
      remove={(force) => del(`images/${encodeURIComponent(id)}`, { query: { force: force ? 'true' : undefined } })}
      done={`Removed ${label}`}
      onClose={onClose}
      onDone={onDone}
    >
      <p>
        {tags.length > 1 ? `Its ${tags.length} tags (${tags.join(', ')}) and the image are removed` : 'The image is removed'} from this host, with parent layers nothing else uses.
      </p>
    </RemoveDialog>
  );
}

/** The two views of images: those on this host, and the registries' search. */
export function ImageTabs({ search }: { search: boolean }) {
  return (
    <nav class="tabs" aria-label="Image views">
      <Link to={{ page: 'images' }} class={search ? undefined : 'active'} aria-current={search ? undefined : 'page'}>
        On this host
      </Link>
      <Link to={{ page: 'image-search' }} class={search ? 'active' : undefined} aria-current={search ? 'page' : undefined}>
        Search registries
      </Link>
    </nav>
  );
}

export function Images() {
  const list = useResource((signal) => get<Image[]>('images', { signal }), 'images', 30000);
  const [q, setQ] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [removing, setRemoving] = useState<Image | null>(null);
  const rows = useMemo(() => {
    const needle = q.trim().toLowerCase();
    return (list.data ?? [])
      .filter((i) => showAll || tagsOf(i).length > 0 || (i.repoDigests ?? []).length > 0)
      .filter((i) => !needle || i.id.includes(needle) || tagsOf(i).some((t) => t.toLowerCase().includes(needle)))
      .sort((a, b) => b.created - a.created);
  }, [list.data, q, showAll]);
  const total = (list.data ?? []).reduce((s, i) => s + i.size, 0);
  const hidden = (list.data?.length ?? 0) - (list.data ?? []).filter((i) => tagsOf(i).length > 0 || (i.repoDigests ?? []).length > 0).length;

  return (
    <>
      <PageHeader title="Images" sub={list.data ? `${count(list.data.length, 'image')} · ${bytes(total)}` : undefined} />
      <ImageTabs search={false} />
      <PullPanel onPulled={list.reload} />
      <div class="toolbar">
        <label class="search">
          <Icon name="search" />
          <span class="sr-only">Filter images</span>
          <input type="search" placeholder="Filter by tag or id" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
        {hidden > 0 && (
          <label class="check">
            <input type="checkbox" checked={showAll} onChange={(e) => setShowAll((e.target as HTMLInputElement).checked)} />
            <span>Show {hidden} untagged intermediate images</span>
          </label>
        )}
        <Button icon="refresh" iconOnly busy={list.loading && !!list.data} onClick={list.reload} title="Refresh">
          Refresh
        </Button>
      </div>
      <ListTable
        id="images-table"
        template="minmax(0, 3fr) 140px 100px 150px 64px"
        columns={['Tags', 'ID', { label: 'Size', class: 'num' }, 'Created']}
        loading="Loading images"
        error={list.error}
        retry={list.reload}
        empty={q ? `No image matches “${q}”.` : 'No images on this host yet. Pull one above.'}
      >
              {list.data &&
                rows.map((i) => {
                const tags = tagsOf(i);
                return (
                  <div role="row" class="lt-row" key={i.id}>
                    <div role="cell" data-label="Tags">
                      <Link to={{ page: 'image', id: i.id }}>{tags[0] ?? <span class="muted">untagged</span>}</Link>
                      {tags.slice(1).map((t) => (
                        <div class="small muted" key={t}>
                          {t}
                        </div>
                      ))}
                    </div>
                    <div role="cell" data-label="ID" class="mono" title={i.id}>
                      {shortId(i.id)}
                    </div>
                    <div role="cell" data-label="Size" class="num">
                      {bytes(i.size)}
                    </div>
                    <div role="cell" data-label="Created" title={dateTime(i.created)}>
                      {relative(i.created)}
                    </div>
                    <RowRemove label={`Remove ${tags[0] ?? shortId(i.id)}`} onClick={() => setRemoving(i)} />
                  </div>
                );
              })}
      </ListTable>
      {removing && <RemoveImage id={removing.id} tags={tagsOf(removing)} onDone={list.reload} onClose={() => setRemoving(null)} />}
    </>
  );
}
