// The host's Docker service: its state and control, the registry mirrors and
// insecure registries, and the settings (data-root, start at boot). On a host
// whose adapter cannot do something, the controls are off and the adapter's
// own explanation says why.
import { useEffect, useState } from 'preact/hooks';
import { ListEditor } from '../components/ListEditor';
import { Alert, Badge, Button, Card, ConfirmDialog, ErrorPanel, Link, Mono, PageHeader, Spinner } from '../components/ui';
import { t, tx, type Key } from '../i18n';
import { get, post, put } from '../lib/api';
import { checkEngine } from '../lib/engine';
import { useResource, useSubmit } from '../lib/hooks';
import type { MirrorConfig, PresetMirror, ServiceStatus, Settings } from '../lib/hosttypes';
import { scrollToHash } from '../lib/router';
import { toast } from '../lib/toast';

const ADAPTERS: Record<string, Key> = {
  systemd: 'service.adapter.systemd',
  openwrt: 'service.adapter.openwrt',
  noop: 'service.adapter.noop',
};

type Action = 'start' | 'stop' | 'restart' | 'reload';

const ACTION_DONE: Record<Action, Key> = {
  start: 'service.started',
  stop: 'service.stopped',
  restart: 'service.restarted',
  reload: 'service.reloaded',
};

/** Runs a service action; restart is a stop followed by a start. */
async function runAction(a: Action): Promise<void> {
  if (a === 'reload') await post('config/reload');
  else if (a === 'restart') {
    await post('service/stop');
    await post('service/start');
  } else await post(`service/${a}`);
}

/** Service control: start, stop, restart, reload; destructive ones ask first. */
export function ServiceControl({ status, onChanged, compact }: { status: ServiceStatus; onChanged: () => void; compact?: boolean }) {
  const [running, setRunning] = useState<Action | null>(null);
  const [confirm, setConfirm] = useState<Action | null>(null);
  const { busy, error, setError, submit } = useSubmit();
  const off = !status.available;

  async function act(a: Action) {
    setRunning(a);
    const ok = await submit(() => runAction(a));
    setRunning(null);
    setConfirm(null);
    if (ok) toast('ok', t(ACTION_DONE[a]));
    onChanged();
    checkEngine();
  }

  const button = (a: Action, label: string, icon: 'play' | 'stop' | 'restart' | 'refresh', variant?: 'primary' | 'danger') => (
    <Button
      icon={icon}
      variant={variant}
      small={compact}
      busy={running === a}
      disabled={off || (busy && running !== a)}
      onClick={() => (a === 'start' || a === 'reload' ? act(a) : setConfirm(a))}
    >
      {label}
    </Button>
  );
  return (
    <>
      <div class="button-row">
        {status.running ? button('stop', t('action.stop'), 'stop', 'danger') : button('start', t('action.start'), 'play', 'primary')}
        {button('restart', t('action.restart'), 'restart')}
        {button('reload', t('service.reloadConfig'), 'refresh')}
      </div>
      {error && !confirm && (
        <Alert title={t('service.failed')}>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      {confirm && (
        <ConfirmDialog
          title={confirm === 'stop' ? t('service.stopTitle') : t('service.restartTitle')}
          confirmLabel={confirm === 'stop' ? t('service.stopDocker') : t('service.restartDocker')}
          busy={busy}
          error={error}
          onClose={() => {
            setConfirm(null);
            setError(undefined);
          }}
          onConfirm={() => act(confirm)}
        >
          <p>
            {confirm === 'stop'
              ? t('service.stopText')
              : t('service.restartText')}
          </p>
        </ConfirmDialog>
      )}
    </>
  );
}

function StatusCard({ status, reload }: { status: ServiceStatus; reload: () => void }) {
  return (
    <Card title={t('service.card')} class="service-card">
      <div class="service-state">
        <div>
          <div class="stat-label">{t('col.state')}</div>
          {!status.available ? <Badge>{t('health.notAvailable')}</Badge> : status.running ? <Badge tone="ok">{t('state.running')}</Badge> : <Badge tone="bad">{t('project.stopped')}</Badge>}
        </div>
        <div>
          <div class="stat-label">{t('service.boot')}</div>
          {status.enabled ? <Badge tone="ok">{t('common.on')}</Badge> : <Badge>{t('common.off')}</Badge>}
        </div>
        <div class="grow">
          <div class="stat-label">{t('service.through')}</div>
          <span>{ADAPTERS[status.adapter] ? t(ADAPTERS[status.adapter]) : status.adapter}</span>
        </div>
      </div>
      {status.message && (
        <Alert tone={status.available ? 'info' : 'warn'}>
          <span class="server-message">{status.message}</span>
        </Alert>
      )}
      <ServiceControl status={status} onChanged={reload} />
    </Card>
  );
}

const isURL = (v: string) => (/^https?:\/\/[^\s/]+/.test(v) ? undefined : t('service.badMirror'));
const isRegistry = (v: string) => (/^[^\s/]+(\/\d+)?$/.test(v) ? undefined : t('service.badRegistry'));

function MirrorsCard({ config, presets, onSaved, canReload }: { config: MirrorConfig; presets: PresetMirror[]; onSaved: () => void; canReload: boolean }) {
  const [mirrors, setMirrors] = useState<string[]>(config.mirrors ?? []);
  const [insecure, setInsecure] = useState<string[]>(config.insecureRegistries ?? []);
  const [saved, setSaved] = useState<MirrorConfig | null>(null);
  const { busy, error, submit } = useSubmit();
  const off = !config.supported;
  // What the host holds: as read, then as read back after each save.
  const base = saved ?? config;
  const changed = JSON.stringify([mirrors, insecure]) !== JSON.stringify([base.mirrors ?? [], base.insecureRegistries ?? []]);

  async function save() {
    await submit(async () => {
      const back = await put<MirrorConfig>('config/mirrors', { mirrors, insecureRegistries: insecure });
      setMirrors(back.mirrors ?? []);
      setInsecure(back.insecureRegistries ?? []);
      setSaved(back);
      toast('ok', t('service.mirrorsSaved'));
      onSaved();
    });
  }

  return (
    <Card title={t('service.registries')} class="mirrors-card">
      <div id="mirrors" class="anchor" />
      {off && (
        <Alert tone="warn" title={t('service.notHere')}>
          <span class="server-message">{config.message}</span>
        </Alert>
      )}
      <fieldset disabled={off || busy} class="plain-fieldset">
        <div class="form-stack">
          <div>
            <h3 class="sub-head">{t('health.mirrors')}</h3>
            <p class="muted small">{t('service.mirrorsText')}</p>
            <ListEditor label={t('health.mirrors')} values={mirrors} onChange={setMirrors} placeholder="https://mirror.example.com" check={isURL} disabled={off} empty={t('service.noMirrors')} />
            {presets.length > 0 && (
              <div class="presets">
                <span class="muted small">{t('service.known')}</span>
                {presets.map((p) => (
                  <Button
                    key={p.url}
                    small
                    icon="plus"
                    disabled={off || mirrors.includes(p.url)}
                    onClick={() => setMirrors([...mirrors, p.url])}
                    title={mirrors.includes(p.url) ? t('service.inList', { url: p.url }) : t('service.add', { url: p.url })}
                    aria-label={t('service.addPreset', { name: p.name })}
                  >
                    {p.name}
                  </Button>
                ))}
              </div>
            )}
          </div>
          <div>
            <h3 class="sub-head">{t('service.insecure')}</h3>
            <p class="muted small">{t('service.insecureText')}</p>
            <ListEditor label={t('service.insecure')} values={insecure} onChange={setInsecure} placeholder="192.168.1.10:5000" check={isRegistry} disabled={off} empty={t('service.noneListed')} />
          </div>
        </div>
      </fieldset>
      {error && (
        <Alert title={t('service.mirrorsNotSaved')}>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      {config.path && (
        <p class="muted small written-to">
          {tx('service.writtenTo', { path: <Mono>{config.path}</Mono> })}
        </p>
      )}
      <div class="card-foot">
        <div class="spacer" />
        <Button onClick={() => { setMirrors(base.mirrors ?? []); setInsecure(base.insecureRegistries ?? []); }} disabled={off || busy || !changed}>
          {t('service.undo')}
        </Button>
        <Button data-write variant="primary" icon="save" busy={busy} disabled={off || !changed} onClick={save}>
          {t('service.saveMirrors')}
        </Button>
      </div>
      {saved && !changed && (
        <Alert tone="ok" title={t('service.saved')}>
          {saved.message ? <span class="server-message">{saved.message}</span> : t('service.mirrorsLater')}{' '}
          {canReload && <ReloadHint />}
        </Alert>
      )}
      {!saved && config.message && config.supported && <p class="muted small server-message">{config.message}</p>}
    </Card>
  );
}

function ReloadHint() {
  const { busy, error, submit } = useSubmit();
  return (
    <span class="inline-action">
      <Button small icon="refresh" busy={busy} onClick={() => submit(() => post('config/reload')).then((ok) => ok && toast('ok', t('service.reloaded')))}>
        {t('service.reloadNow')}
      </Button>
      {error && <span class="text-bad server-message"> {error}</span>}
    </span>
  );
}

function SettingsCard({ settings, onSaved }: { settings: Settings; onSaved: () => void }) {
  const [dataRoot, setDataRoot] = useState(settings.dataRoot);
  const [autoStart, setAutoStart] = useState(settings.autoStart);
  const [confirm, setConfirm] = useState(false);
  const [saved, setSaved] = useState<Settings | null>(null);
  const { busy, error, submit } = useSubmit();
  const off = !settings.supported;
  const base = saved ?? settings;
  const rootChanged = dataRoot.trim() !== base.dataRoot;
  const changed = rootChanged || autoStart !== base.autoStart;

  async function save() {
    const ok = await submit(async () => {
      const back = await put<Settings>('settings', { dataRoot: dataRoot.trim(), autoStart });
      setDataRoot(back.dataRoot);
      setAutoStart(back.autoStart);
      setSaved(back);
      toast('ok', t('service.settingsSaved'));
    });
    setConfirm(false);
    if (ok) onSaved();
  }

  return (
    <Card title={t('health.dockerSettings')} class="settings-card">
      <div id="settings" class="anchor" />
      {off && (
        <Alert tone="warn" title={t('service.notHere')}>
          <span class="server-message">{settings.message}</span>
        </Alert>
      )}
      <fieldset disabled={off || busy} class="plain-fieldset form-stack">
        <label class="field">
          <span>{t('service.dataRoot')}</span>
          <input class="mono" value={dataRoot} placeholder={t('service.dataRootPlaceholder')} onInput={(e) => setDataRoot((e.target as HTMLInputElement).value)} />
          <span class="hint">
            {tx('service.dataRootHint', { link: <Link to={{ page: 'storage' }}>{t('service.migration')}</Link> })}
          </span>
        </label>
        <label class="check">
          <input type="checkbox" checked={autoStart} onChange={(e) => setAutoStart((e.target as HTMLInputElement).checked)} />
          <span>{t('service.bootCheck')}</span>
        </label>
      </fieldset>
      {error && !confirm && (
        <Alert title={t('service.settingsNotSaved')}>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      <div class="card-foot">
        {settings.message && !off && <span class="muted small server-message">{settings.message}</span>}
        <div class="spacer" />
        <Button data-write variant="primary" icon="save" busy={busy && !confirm} disabled={off || !changed} onClick={() => (rootChanged ? setConfirm(true) : save())}>
          {t('service.saveSettings')}
        </Button>
      </div>
      {saved && !changed && saved.message && (
        <Alert tone="info" title={t('service.saved')}>
          <span class="server-message">{saved.message}</span>
        </Alert>
      )}
      {confirm && (
        <ConfirmDialog title={t('service.changeRoot')} confirmLabel={t('service.changeSetting')} busy={busy} error={error} onClose={() => setConfirm(false)} onConfirm={save}>
          <p>
            {tx('service.changeRootText', {
              next: <Mono>{dataRoot.trim() || t('service.defaultPlace')}</Mono>,
              current: <Mono>{base.dataRoot || t('service.currentPlace')}</Mono>,
            })}
          </p>
          <p>
            {tx('service.moveInstead', { link: <Link to={{ page: 'storage' }}>{t('service.migration')}</Link> })}
          </p>
        </ConfirmDialog>
      )}
    </Card>
  );
}

export function Service() {
  const status = useResource((signal) => get<ServiceStatus>('service/status', { signal }), 'service-status', 15000);
  const mirrors = useResource((signal) => get<MirrorConfig>('config/mirrors', { signal }), 'mirrors');
  const presets = useResource((signal) => get<PresetMirror[]>('config/preset-mirrors', { signal }), 'presets');
  const settings = useResource((signal) => get<Settings>('settings', { signal }), 'settings');
  const loaded = !!(status.data && mirrors.data && settings.data);
  useEffect(() => {
    if (loaded) scrollToHash();
  }, [loaded]);
  const s = status.data;
  return (
    <>
      <PageHeader title={t('route.service')} sub={s ? t('service.sub', { adapter: s.adapter }) : undefined} />
      {status.error && !s && <ErrorPanel error={status.error} retry={status.reload} />}
      {!s && !status.error && <Spinner label={t('service.asking')} />}
      {s && <StatusCard status={s} reload={status.reload} />}
      <div class="detail-grid top">
        {mirrors.error && !mirrors.data && <ErrorPanel error={mirrors.error} retry={mirrors.reload} />}
        {mirrors.data && (
          <MirrorsCard key={JSON.stringify(mirrors.data)} config={mirrors.data} presets={presets.data ?? []} onSaved={() => undefined} canReload={!!s?.available && !!s.running} />
        )}
        {settings.error && !settings.data && <ErrorPanel error={settings.error} retry={settings.reload} />}
        {settings.data && (
          <SettingsCard
            key={JSON.stringify(settings.data)}
            settings={settings.data}
            onSaved={() => {
              status.reload();
            }}
          />
        )}
      </div>
    </>
  );
}
