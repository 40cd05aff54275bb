// The registry accelerator (the calverin package's local registry cache on
// OpenWrt): its state with every issue and its advice, the daemon's version
// and its upstream mirrors, and enable, disable, refresh and cache clean-up.
import { useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { ListTable } from '../components/ListTable';
import { Badge, Button, Card, ConfirmDialog, ErrorPanel, FormDialog, KV, Link, Mono, PageHeader, Spinner } from '../components/ui';
import { ApiError, get, post } from '../lib/api';
import { useResource, useSubmit } from '../lib/hooks';
import type { AccelIssue, AccelStatus, CleanupResult, MirrorProfile } from '../lib/hosttypes';
import { toast } from '../lib/toast';

/** Why a cache path would be refused (the same rule the server applies), or undefined. */
export function unsafeCachePath(path: string): string | undefined {
  let p = path.trim();
  if (!p) return undefined;
  p = p.replace(/\/+$/, '');
  if (p === '') return 'the root directory';
  if (p === '/tmp' || p.startsWith('/tmp/') || p === '/run' || p.startsWith('/run/') || p === '/var/run' || p.startsWith('/var/run/'))
    return 'memory (tmpfs): it is emptied at every boot';
  if (p === '/overlay' || p.startsWith('/overlay/')) return "the router's own flash (the overlay): small, and worn out by a cache";
  if (p === '/var' || p === '/var/lib') return 'a system directory';
  return undefined;
}

function Flag({ on, label, bad }: { on: boolean; label: string; bad?: boolean }) {
  return (
    <li class={`flag ${on ? 'flag-on' : bad ? 'flag-bad' : 'flag-off'}`}>
      <Icon name={on ? 'check' : 'x'} size={14} />
      <span>{label}</span>
    </li>
  );
}

function Issues({ issues }: { issues: AccelIssue[] }) {
  return (
    <ol class="issues" aria-label="Issues">
      {issues.map((i) => (
        <li key={i.code} class="issue" data-code={i.code}>
          <Icon name="alert" size={18} />
          <div>
            <strong>{i.message}</strong>
            {i.details && <div class="issue-advice server-message">{i.details}</div>}
            <div class="muted small mono">{i.code}</div>
          </div>
        </li>
      ))}
    </ol>
  );
}

function Profiles({ mirrors }: { mirrors: Record<string, MirrorProfile> }) {
  return (
    <div class="profiles">
      {Object.entries(mirrors).map(([name, p]) => (
        <section class="profile" key={name} aria-label={`Profile ${name}`}>
          <div class="profile-head">
            <strong>{name}</strong>
            <Badge tone={p.online === 0 ? 'bad' : p.online < p.total ? 'warn' : 'ok'}>
              {p.online}/{p.total} online
            </Badge>
            {p.servedSpeed && <span class="muted small">serving at {p.servedSpeed}</span>}
            {p.servedDownload && <span class="muted small">{p.servedDownload} served</span>}
          </div>
          {(p.nodes ?? []).length > 0 && (
            <ListTable
              plain
              rows={p.nodes ?? []}
              rowKey={(n) => `${n.name ?? ''}|${n.status ?? ''}|${n.errorInfo ?? ''}`}
              columns={[
                { key: 'upstream', label: 'Upstream', width: 'minmax(0, 2fr)', class: 'mono', cell: (n) => n.name || '–' },
                { key: 'status', label: 'Status', width: '100px', cell: (n) => (n.status ? <Badge tone={n.status === 'online' ? 'ok' : 'bad'}>{n.status}</Badge> : '') },
                { key: 'current', label: 'Current speed', width: 'minmax(0, 1fr)', cell: (n) => n.currentSpeed },
                { key: 'tested', label: 'Tested speed', width: 'minmax(0, 1fr)', cell: (n) => n.testSpeed },
                { key: 'error', label: 'Error', width: 'minmax(0, 1.5fr)', class: 'text-bad small', cell: (n) => n.errorInfo },
              ]}
            />
          )}
        </section>
      ))}
    </div>
  );
}

/** A refused action: the accelerator's own code, message and advice, and what it means. */
interface Refusal {
  action: string;
  status: number;
  code: string;
  message: string;
  details?: string;
}

function RefusalView({ r, mirrorUrl, onClose }: { r: Refusal; mirrorUrl: string; onClose: () => void }) {
  const missing = r.code === 'docker_mirror_missing';
  return (
    <div class={`alert ${missing ? 'alert-warn' : 'alert-error'} refusal`} role="alert" data-code={r.code}>
      <div>
        <strong>{missing ? 'The accelerator started, but Docker did not pick up its mirror.' : `${r.action} did not work: ${r.message}`}</strong>
        {missing ? (
          <p>
            The accelerator is enabled and its service runs, yet Docker's registry mirrors still do not list <Mono>{mirrorUrl}</Mono> after
            waiting for it. Until they do, Docker pulls past the cache. The accelerator answered: <span class="server-message">{r.message}</span>.
          </p>
        ) : null}
        {r.details && (
          <p>
            <span class="server-message">{r.details}</span>
          </p>
        )}
        {missing && (
          <p>
            Check the accelerator's log, then reload or restart Docker on the <Link to={{ page: 'service' }}>Docker service</Link> page
            and refresh this one. The state below is the one the accelerator reported with this answer.
          </p>
        )}
        <div class="muted small mono">
          HTTP {r.status} · {r.code}
        </div>
      </div>
      <Button small iconOnly variant="ghost" icon="x" onClick={onClose} title="Dismiss">
        Dismiss
      </Button>
    </div>
  );
}

function EnableDialog({ current, onClose, onDone }: { current: string; onClose: () => void; onDone: (s: AccelStatus | undefined, e?: ApiError) => void }) {
  const [path, setPath] = useState(current);
  const { busy, error, setError, submit } = useSubmit();
  const unsafe = unsafeCachePath(path);
  async function enable() {
    if (unsafe) return setError(`${path.trim()} is ${unsafe}. Choose a directory on a disk under /mnt or /opt.`);
    if (!path.trim()) return setError('Enter the directory of the cache.');
    let result: AccelStatus | undefined;
    let refusal: ApiError | undefined;
    const ok = await submit(async () => {
      try {
        result = await post<AccelStatus>('acceleration/enable', path.trim() !== current ? { cachePath: path.trim() } : {});
      } catch (e) {
        // The 409 is an answer to show on the page, with the state it carries.
        if (e instanceof ApiError && e.body && e.body.data !== undefined && e.status === 409) refusal = e;
        else if (e instanceof ApiError && e.body?.details) throw new Error(`${e.message}. ${e.body.details}`);
        else throw e;
      }
    });
    if (ok) {
      onClose();
      onDone(result ?? (refusal?.body?.data as AccelStatus), refusal);
    }
  }
  return (
    <FormDialog title="Enable the accelerator" onClose={onClose} onSubmit={enable} busy={busy} error={error} submitLabel={busy ? 'Enabling…' : 'Enable'}>
      <label class="field">
        <span>Cache directory</span>
        <input class="mono" value={path} placeholder="/mnt/sda1/ulvane" autoFocus onInput={(e) => { setPath((e.target as HTMLInputElement).value); setError(undefined); }} />
        {unsafe && <span class="hint text-bad">{path.trim()} is {unsafe}: the accelerator refuses it.</span>}
      </label>
      <p class="small muted">
        The cache holds every layer Docker pulls through the accelerator, so it belongs on a persistent disk, under <Mono>/mnt</Mono> or{' '}
        <Mono>/opt</Mono>. <Mono>/tmp</Mono> and <Mono>/run</Mono> are memory, emptied at every boot; the overlay (<Mono>/overlay</Mono>) is
        the router's small flash, which a cache fills and wears out. Both are refused.
      </p>
      {busy && <p class="small">Starting the accelerator and waiting for Docker to list its mirror (up to 12 seconds)…</p>}
    </FormDialog>
  );
}

/**
 * A host where the accelerator cannot run: one explanation (the distinct
 * reasons the server gives), without addresses or actions that cannot work.
 */
function Unsupported({ s }: { s: AccelStatus }) {
  const reasons: string[] = [];
  for (const t of [s.message, ...(s.issues ?? []).flatMap((i) => [i.message, i.details])]) {
    const text = t?.trim();
    if (text && !reasons.includes(text)) reasons.push(text);
  }
  return (
    <Card title={<>State <Badge>not available</Badge></>} class="accel-state accel-unsupported">
      <div class="pad">
        <p>
          <strong>The registry accelerator cannot run on this host.</strong> It needs OpenWrt with the calverin package (its daemon and its
          init script); nothing on this page can be used until it is installed.
        </p>
        {reasons.length > 0 && (
          <p class="muted small server-message">
            The server says: {reasons.join(' · ')}
          </p>
        )}
      </div>
    </Card>
  );
}

type Busy = 'disable' | 'refresh' | 'cleanup' | null;

export function Accelerator() {
  const res = useResource((signal) => get<AccelStatus>('acceleration/status', { signal }), 'accel', 30000);
  const [shown, setShown] = useState<AccelStatus>();
  const [refusal, setRefusal] = useState<Refusal>();
  const [busy, setBusy] = useState<Busy>(null);
  const [enabling, setEnabling] = useState(false);
  const [confirmCleanup, setConfirmCleanup] = useState(false);
  const [cleanup, setCleanup] = useState<unknown>();
  // The state an action answered with stands until the next load.
  const s = shown ?? res.data;

  function fail(action: string, e: unknown) {
    if (e instanceof ApiError) {
      const b = e.body ?? {};
      setRefusal({ action, status: e.status, code: typeof b.code === 'string' ? b.code : 'error', message: e.message, details: b.details });
      if (b.data && typeof b.data === 'object' && 'supported' in (b.data as object)) setShown(b.data as AccelStatus);
    } else {
      setRefusal({ action, status: 0, code: 'error', message: (e as Error).message });
    }
  }

  async function act(a: Exclude<Busy, null>) {
    if (busy) return;
    setBusy(a);
    setRefusal(undefined);
    try {
      if (a === 'cleanup') {
        const r = await post<CleanupResult>('acceleration/cache/cleanup');
        setShown(r.status);
        setCleanup(r.result ?? null);
        toast('ok', 'Cache cleaned');
      } else {
        setShown(await post<AccelStatus>(`acceleration/${a}`));
        toast('ok', a === 'disable' ? 'Accelerator disabled' : 'Mirror tests refreshed');
      }
    } catch (e) {
      fail(a === 'disable' ? 'Disabling' : a === 'refresh' ? 'Refreshing the mirror tests' : 'Cleaning the cache', e);
    } finally {
      setBusy(null);
      setConfirmCleanup(false);
    }
  }

  const reload = async () => {
    setShown(undefined);
    await res.reload();
  };

  return (
    <>
      <PageHeader title="Registry accelerator" sub="Ulvane: a local registry cache that Docker uses as its mirror">
        <Button icon="refresh" iconOnly busy={res.loading && !!res.data} onClick={reload} title="Read the state again">
          Read the state again
        </Button>
      </PageHeader>
      {res.error && !s && <ErrorPanel error={res.error} retry={reload} />}
      {!s && !res.error && <Spinner label="Asking the accelerator" />}
      {refusal && s && <RefusalView r={refusal} mirrorUrl={s.mirrorUrl} onClose={() => setRefusal(undefined)} />}
      {s && !s.supported && <Unsupported s={s} />}
      {s && s.supported && (
        <>
          <Card
            title={
              <>
                State{' '}
                {s.active && s.ready ? <Badge tone="ok">active</Badge> : s.ready ? <Badge tone="ok">ready</Badge> : !s.supported ? <Badge>not available</Badge> : <Badge tone="warn">not ready</Badge>}
              </>
            }
            class="accel-state"
          >
            {s.message && <p class="accel-message server-message">{s.message}</p>}
            <ul class="flags" aria-label="Accelerator state">
              <Flag on={s.supported} label="Package present" bad />
              <Flag on={s.installed} label="Daemon installed" bad />
              <Flag on={s.enabled} label="Enabled" />
              <Flag on={s.running} label="Running" />
              <Flag on={s.dockerMirrorConfigured} label="Docker uses its mirror" />
            </ul>
            <KV
              items={[
                ['Cache directory', s.cachePath ? <Mono>{s.cachePath}</Mono> : <span class="muted">not set</span>],
                ['Registry mirror', <Mono>{s.mirrorUrl}</Mono>],
                ['Admin API', <Mono>{s.adminUrl}</Mono>],
                [
                  'Daemon',
                  s.summary ? (
                    <span>
                      version {s.summary.version || '?'}
                      {s.summary.commit && <span class="muted"> · commit {s.summary.commit}</span>}
                      {s.summary.buildNumber && <span class="muted"> · build {s.summary.buildNumber}</span>}
                    </span>
                  ) : (
                    <span class="muted">{s.running ? 'no answer from the admin API' : 'not running'}</span>
                  ),
                ],
              ]}
            />
            <div class="button-row">
              <Button data-write variant="primary" icon="play" disabled={!s.supported || busy !== null} onClick={() => setEnabling(true)}>
                {s.enabled && s.running ? 'Enable again…' : 'Enable…'}
              </Button>
              <Button icon="stop" busy={busy === 'disable'} disabled={!s.supported || (busy !== null && busy !== 'disable')} onClick={() => act('disable')}>
                Disable
              </Button>
              <Button icon="refresh" busy={busy === 'refresh'} disabled={!s.running || (busy !== null && busy !== 'refresh')} onClick={() => act('refresh')} title={s.running ? 'Test the upstream mirrors again' : 'Only while the accelerator runs'}>
                Refresh mirror tests
              </Button>
              <Button icon="broom" busy={busy === 'cleanup'} disabled={!s.running || (busy !== null && busy !== 'cleanup')} onClick={() => setConfirmCleanup(true)} title={s.running ? 'Remove cached layers' : 'Only while the accelerator runs'}>
                Clean cache…
              </Button>
            </div>
          </Card>
          {(s.issues ?? []).length > 0 && (
            <Card title={`Issues (${s.issues!.length})`} class="accel-issues">
              <Issues issues={s.issues!} />
            </Card>
          )}
          {cleanup !== undefined && (
            <Card title="Cache clean-up" actions={<Button small variant="ghost" icon="x" iconOnly onClick={() => setCleanup(undefined)} title="Dismiss">Dismiss</Button>}>
              <p class="pad-x small muted">The accelerator answered:</p>
              <pre class="json cleanup-result">{cleanup === null ? 'nothing' : JSON.stringify(cleanup, null, 2)}</pre>
            </Card>
          )}
          {s.mirrors && Object.keys(s.mirrors).length > 0 && (
            <Card title="Upstream mirrors">
              <Profiles mirrors={s.mirrors} />
            </Card>
          )}
        </>
      )}
      {enabling && s && (
        <EnableDialog
          current={s.cachePath ?? ''}
          onClose={() => setEnabling(false)}
          onDone={(next, refused) => {
            if (next) setShown(next);
            if (refused) fail('Enabling', refused);
            else {
              setRefusal(undefined);
              toast('ok', 'Accelerator enabled');
            }
          }}
        />
      )}
      {confirmCleanup && (
        <ConfirmDialog title="Clean the accelerator's cache?" confirmLabel="Clean cache" busy={busy === 'cleanup'} onClose={() => setConfirmCleanup(false)} onConfirm={() => act('cleanup')}>
          <p>The accelerator removes layers from its cache; they are fetched from the upstream mirrors again the next time Docker pulls them.</p>
        </ConfirmDialog>
      )}
    </>
  );
}
