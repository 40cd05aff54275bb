// The registry accelerator (the calverin package's local registry cache on
// OpenWrt): its state with every issue and its advice, the daemon's version
// and its upstream mirrors, and enable, disable, refresh and cache clean-up.
import { useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { ListTable } from '../components/ListTable';
import { Badge, Button, Card, ConfirmDialog, ErrorPanel, FormDialog, KV, Link, Mono, PageHeader, Spinner } from '../components/ui';
import { t, tx } from '../i18n';
import { ApiError, get, post } from '../lib/api';
import { useResource, useSubmit } from '../lib/hooks';
import type { AccelIssue, AccelStatus, CleanupResult, MirrorProfile } from '../lib/hosttypes';
import { toast } from '../lib/toast';

/** Why a cache path would be refused (the same rule the server applies), or undefined. */
export function unsafeCachePath(path: string): string | undefined {
  let p = path.trim();
  if (!p) return undefined;
  p = p.replace(/\/+$/, '');
  if (p === '') return t('accel.unsafe.root');
  if (p === '/tmp' || p.startsWith('/tmp/') || p === '/run' || p.startsWith('/run/') || p === '/var/run' || p.startsWith('/var/run/'))
    return t('accel.unsafe.tmpfs');
  if (p === '/overlay' || p.startsWith('/overlay/')) return t('accel.unsafe.overlay');
  if (p === '/var' || p === '/var/lib') return t('accel.unsafe.system');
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
    <ol class="issues" aria-label={t('accel.issuesLabel')}>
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
        <section class="profile" key={name} aria-label={t('accel.profile', { name })}>
          <div class="profile-head">
            <strong>{name}</strong>
            <Badge tone={p.online === 0 ? 'bad' : p.online < p.total ? 'warn' : 'ok'}>
              {t('accel.online', { online: p.online, total: p.total })}
            </Badge>
            {p.servedSpeed && <span class="muted small">{t('accel.serving', { speed: p.servedSpeed })}</span>}
            {p.servedDownload && <span class="muted small">{t('accel.served', { size: p.servedDownload })}</span>}
          </div>
          {(p.nodes ?? []).length > 0 && (
            <ListTable
              plain
              rows={p.nodes ?? []}
              rowKey={(n) => `${n.name ?? ''}|${n.status ?? ''}|${n.errorInfo ?? ''}`}
              columns={[
                { key: 'upstream', label: t('accel.upstream'), width: 'minmax(0, 2fr)', class: 'mono', cell: (n) => n.name || '–' },
                { key: 'status', label: t('accel.status'), width: '100px', cell: (n) => (n.status ? <Badge tone={n.status === 'online' ? 'ok' : 'bad'}>{n.status}</Badge> : '') },
                { key: 'current', label: t('accel.currentSpeed'), width: 'minmax(0, 1fr)', cell: (n) => n.currentSpeed },
                { key: 'tested', label: t('accel.testedSpeed'), width: 'minmax(0, 1fr)', cell: (n) => n.testSpeed },
                { key: 'error', label: t('accel.error'), width: 'minmax(0, 1.5fr)', class: 'text-bad small', cell: (n) => n.errorInfo },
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
        <strong>{missing ? t('accel.mirrorMissing') : t('accel.didNotWork', { action: r.action, message: r.message })}</strong>
        {missing ? (
          <p>
            {tx('accel.mirrorMissingText', { url: <Mono>{mirrorUrl}</Mono>, message: <span class="server-message">{r.message}</span> })}
          </p>
        ) : null}
        {r.details && (
          <p>
            <span class="server-message">{r.details}</span>
          </p>
        )}
        {missing && (
          <p>
            {tx('accel.checkLog', { link: <Link to={{ page: 'service' }}>{t('route.service')}</Link> })}
          </p>
        )}
        <div class="muted small mono">
          HTTP {r.status} · {r.code}
        </div>
      </div>
      <Button small iconOnly variant="ghost" icon="x" onClick={onClose} title={t('toast.dismiss')}>
        {t('toast.dismiss')}
      </Button>
    </div>
  );
}

function EnableDialog({ current, onClose, onDone }: { current: string; onClose: () => void; onDone: (s: AccelStatus | undefined, e?: ApiError) => void }) {
  const [path, setPath] = useState(current);
  const { busy, error, setError, submit } = useSubmit();
  const unsafe = unsafeCachePath(path);
  async function enable() {
    if (unsafe) return setError(t('accel.unsafeChoose', { path: path.trim(), why: unsafe }));
    if (!path.trim()) return setError(t('accel.needPath'));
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
    <FormDialog title={t('accel.enableTitle')} onClose={onClose} onSubmit={enable} busy={busy} error={error} submitLabel={busy ? t('accel.enabling') : t('accel.enable')}>
      <label class="field">
        <span>{t('accel.cacheDir')}</span>
        <input class="mono" value={path} placeholder="/mnt/sda1/ulvane" autoFocus onInput={(e) => { setPath((e.target as HTMLInputElement).value); setError(undefined); }} />
        {unsafe && <span class="hint text-bad">{t('accel.unsafeRefused', { path: path.trim(), why: unsafe })}</span>}
      </label>
      <p class="small muted">
        {tx('accel.cacheText', {
          mnt: <Mono>/mnt</Mono>,
          opt: <Mono>/opt</Mono>,
          tmp: <Mono>/tmp</Mono>,
          run: <Mono>/run</Mono>,
          overlay: <Mono>/overlay</Mono>,
        })}
      </p>
      {busy && <p class="small">{t('accel.starting')}</p>}
    </FormDialog>
  );
}

/**
 * A host where the accelerator cannot run: one explanation (the distinct
 * reasons the server gives), without addresses or actions that cannot work.
 */
function Unsupported({ s }: { s: AccelStatus }) {
  const reasons: string[] = [];
  for (const r of [s.message, ...(s.issues ?? []).flatMap((i) => [i.message, i.details])]) {
    const text = r?.trim();
    if (text && !reasons.includes(text)) reasons.push(text);
  }
  return (
    <Card title={<>{t('accel.state')} <Badge>{t('health.notAvailable')}</Badge></>} class="accel-state accel-unsupported">
      <div class="pad">
        <p>
          <strong>{t('accel.cannotRun')}</strong> {t('accel.cannotRunText')}
        </p>
        {reasons.length > 0 && (
          <p class="muted small server-message">
            {t('accel.serverSays', { reasons: reasons.join(' · ') })}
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
        toast('ok', t('accel.cleaned'));
      } else {
        setShown(await post<AccelStatus>(`acceleration/${a}`));
        toast('ok', a === 'disable' ? t('accel.disabled') : t('accel.refreshed'));
      }
    } catch (e) {
      fail(a === 'disable' ? t('accel.disabling') : a === 'refresh' ? t('accel.refreshing') : t('accel.cleaning'), e);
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
      <PageHeader title={t('route.accelerator')} sub={t('accel.sub')}>
        <Button icon="refresh" iconOnly busy={res.loading && !!res.data} onClick={reload} title={t('accel.readAgain')}>
          {t('accel.readAgain')}
        </Button>
      </PageHeader>
      {res.error && !s && <ErrorPanel error={res.error} retry={reload} />}
      {!s && !res.error && <Spinner label={t('accel.asking')} />}
      {refusal && s && <RefusalView r={refusal} mirrorUrl={s.mirrorUrl} onClose={() => setRefusal(undefined)} />}
      {s && !s.supported && <Unsupported s={s} />}
      {s && s.supported && (
        <>
          <Card
            title={
              <>
                {t('accel.state')}{' '}
                {s.active && s.ready ? (
                  <Badge tone="ok">{t('accel.active')}</Badge>
                ) : s.ready ? (
                  <Badge tone="ok">{t('accel.ready')}</Badge>
                ) : !s.supported ? (
                  <Badge>{t('health.notAvailable')}</Badge>
                ) : (
                  <Badge tone="warn">{t('storage.notReady')}</Badge>
                )}
              </>
            }
            class="accel-state"
          >
            {s.message && <p class="accel-message server-message">{s.message}</p>}
            <ul class="flags" aria-label={t('accel.stateLabel')}>
              <Flag on={s.supported} label={t('accel.package')} bad />
              <Flag on={s.installed} label={t('accel.installed')} bad />
              <Flag on={s.enabled} label={t('accel.enabled')} />
              <Flag on={s.running} label={t('containers.running')} />
              <Flag on={s.dockerMirrorConfigured} label={t('accel.uses')} />
            </ul>
            <KV
              items={[
                [t('accel.cacheDir'), s.cachePath ? <Mono>{s.cachePath}</Mono> : <span class="muted">{t('accel.notSet')}</span>],
                [t('accel.mirror'), <Mono>{s.mirrorUrl}</Mono>],
                [t('accel.admin'), <Mono>{s.adminUrl}</Mono>],
                [
                  t('accel.daemon'),
                  s.summary ? (
                    <span>
                      {t('accel.version', { version: s.summary.version || '?' })}
                      {s.summary.commit && <span class="muted"> · {t('accel.commit', { commit: s.summary.commit })}</span>}
                      {s.summary.buildNumber && <span class="muted"> · {t('accel.build', { build: s.summary.buildNumber })}</span>}
                    </span>
                  ) : (
                    <span class="muted">{s.running ? t('accel.noAnswer') : t('bulk.notRunning')}</span>
                  ),
                ],
              ]}
            />
            <div class="button-row">
              <Button data-write variant="primary" icon="play" disabled={!s.supported || busy !== null} onClick={() => setEnabling(true)}>
                {s.enabled && s.running ? t('accel.enableAgain') : t('accel.enableEllipsis')}
              </Button>
              <Button icon="stop" busy={busy === 'disable'} disabled={!s.supported || (busy !== null && busy !== 'disable')} onClick={() => act('disable')}>
                {t('accel.disable')}
              </Button>
              <Button icon="refresh" busy={busy === 'refresh'} disabled={!s.running || (busy !== null && busy !== 'refresh')} onClick={() => act('refresh')} title={s.running ? t('accel.testAgain') : t('accel.onlyRunning')}>
                {t('accel.refresh')}
              </Button>
              <Button icon="broom" busy={busy === 'cleanup'} disabled={!s.running || (busy !== null && busy !== 'cleanup')} onClick={() => setConfirmCleanup(true)} title={s.running ? t('accel.removeLayers') : t('accel.onlyRunning')}>
                {t('accel.cleanEllipsis')}
              </Button>
            </div>
          </Card>
          {(s.issues ?? []).length > 0 && (
            <Card title={t('accel.issues', { n: s.issues!.length })} class="accel-issues">
              <Issues issues={s.issues!} />
            </Card>
          )}
          {cleanup !== undefined && (
            <Card
              title={t('accel.cleanup')}
              actions={
                <Button small variant="ghost" icon="x" iconOnly onClick={() => setCleanup(undefined)} title={t('toast.dismiss')}>
                  {t('toast.dismiss')}
                </Button>
              }
            >
              <p class="pad-x small muted">{t('accel.answered')}</p>
              <pre class="json cleanup-result">{cleanup === null ? t('accel.nothing') : JSON.stringify(cleanup, null, 2)}</pre>
            </Card>
          )}
          {s.mirrors && Object.keys(s.mirrors).length > 0 && (
            <Card title={t('accel.upstreams')}>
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
            if (refused) fail(t('accel.enablingAction'), refused);
            else {
              setRefusal(undefined);
              toast('ok', t('accel.enabledToast'));
            }
          }}
        />
      )}
      {confirmCleanup && (
        <ConfirmDialog title={t('accel.cleanTitle')} confirmLabel={t('accel.clean')} busy={busy === 'cleanup'} onClose={() => setConfirmCleanup(false)} onConfirm={() => act('cleanup')}>
          <p>{t('accel.cleanText')}</p>
        </ConfirmDialog>
      )}
    </>
  );
}
