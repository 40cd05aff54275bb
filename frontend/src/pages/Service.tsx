// The host's Docker service: its state and control, the registry mirrors and
// insecure registries, and the settings (data-root, start at boot). On a host
// whose adapter cannot do something, the controls are off and the adapter's
// own explanation says why.
import { useEffect, useState } from 'preact/hooks';
import { ListEditor } from '../components/ListEditor';
import { Alert, Badge, Button, Card, ConfirmDialog, ErrorPanel, Link, Mono, PageHeader, Spinner } from '../components/ui';
import { get, post, put } from '../lib/api';
import { checkEngine } from '../lib/engine';
import { useResource, useSubmit } from '../lib/hooks';
import type { MirrorConfig, PresetMirror, ServiceStatus, Settings } from '../lib/hosttypes';
import { scrollToHash } from '../lib/router';
import { toast } from '../lib/toast';

const ADAPTERS: Record<string, string> = {
  systemd: 'systemd, /etc/docker/daemon.json',
  openwrt: 'OpenWrt: UCI and /etc/init.d/dockerd',
  noop: 'nothing berth-keeper can control',
};

type Action = 'start' | 'stop' | 'restart' | 'reload';

const ACTION_TEXT: Record<Action, { busy: string; done: string }> = {
  start: { busy: 'Starting', done: 'Docker service started' },
  stop: { busy: 'Stopping', done: 'Docker service stopped' },
  restart: { busy: 'Restarting', done: 'Docker service restarted' },
  reload: { busy: 'Reloading', done: 'Docker reloaded its configuration' },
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
    if (ok) toast('ok', ACTION_TEXT[a].done);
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
        {status.running ? button('stop', 'Stop', 'stop', 'danger') : button('start', 'Start', 'play', 'primary')}
        {button('restart', 'Restart', 'restart')}
        {button('reload', 'Reload configuration', 'refresh')}
      </div>
      {error && !confirm && (
        <Alert title="The service did not do that.">
          <span class="server-message">{error}</span>
        </Alert>
      )}
      {confirm && (
        <ConfirmDialog
          title={confirm === 'stop' ? 'Stop the Docker service?' : 'Restart the Docker service?'}
          confirmLabel={confirm === 'stop' ? 'Stop Docker' : 'Restart Docker'}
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
              ? 'Every running container stops with it, and nothing on this page works until the service is started again.'
              : 'Every running container stops; those with a restart policy start again with the service.'}
          </p>
        </ConfirmDialog>
      )}
    </>
  );
}

function StatusCard({ status, reload }: { status: ServiceStatus; reload: () => void }) {
  return (
    <Card title="Service" class="service-card">
      <div class="service-state">
        <div>
          <div class="stat-label">State</div>
          {!status.available ? <Badge>not available</Badge> : status.running ? <Badge tone="ok">running</Badge> : <Badge tone="bad">stopped</Badge>}
        </div>
        <div>
          <div class="stat-label">Start at boot</div>
          {status.enabled ? <Badge tone="ok">on</Badge> : <Badge>off</Badge>}
        </div>
        <div class="grow">
          <div class="stat-label">Controlled through</div>
          <span>{ADAPTERS[status.adapter] ?? status.adapter}</span>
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

const isURL = (v: string) => (/^https?:\/\/[^\s/]+/.test(v) ? undefined : 'A mirror is an http:// or https:// address, for example https://mirror.example.com.');
const isRegistry = (v: string) => (/^[^\s/]+(\/\d+)?$/.test(v) ? undefined : 'A registry is a host[:port] or a network in CIDR form, for example 192.168.1.10:5000.');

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
      toast('ok', 'Registry mirrors saved');
      onSaved();
    });
  }

  return (
    <Card title="Registries" class="mirrors-card">
      <div id="mirrors" class="anchor" />
      {off && (
        <Alert tone="warn" title="Not available on this host.">
          <span class="server-message">{config.message}</span>
        </Alert>
      )}
      <fieldset disabled={off || busy} class="plain-fieldset">
        <div class="form-stack">
          <div>
            <h3 class="sub-head">Registry mirrors</h3>
            <p class="muted small">Docker asks these, in order, before Docker Hub.</p>
            <ListEditor label="Registry mirrors" values={mirrors} onChange={setMirrors} placeholder="https://mirror.example.com" check={isURL} disabled={off} empty="No mirrors: Docker pulls from Docker Hub directly." />
            {presets.length > 0 && (
              <div class="presets">
                <span class="muted small">Known mirrors:</span>
                {presets.map((p) => (
                  <Button
                    key={p.url}
                    small
                    icon="plus"
                    disabled={off || mirrors.includes(p.url)}
                    onClick={() => setMirrors([...mirrors, p.url])}
                    title={mirrors.includes(p.url) ? `${p.url} is in the list` : `Add ${p.url}`}
                    aria-label={`Add preset mirror ${p.name}`}
                  >
                    {p.name}
                  </Button>
                ))}
              </div>
            )}
          </div>
          <div>
            <h3 class="sub-head">Insecure registries</h3>
            <p class="muted small">Reached without checking their certificates (or over plain HTTP). Only for registries on your own network.</p>
            <ListEditor label="Insecure registries" values={insecure} onChange={setInsecure} placeholder="192.168.1.10:5000" check={isRegistry} disabled={off} empty="None." />
          </div>
        </div>
      </fieldset>
      {error && (
        <Alert title="The mirrors were not saved.">
          <span class="server-message">{error}</span>
        </Alert>
      )}
      {config.path && (
        <p class="muted small written-to">
          Written to <Mono>{config.path}</Mono>
        </p>
      )}
      <div class="card-foot">
        <div class="spacer" />
        <Button onClick={() => { setMirrors(base.mirrors ?? []); setInsecure(base.insecureRegistries ?? []); }} disabled={off || busy || !changed}>
          Undo changes
        </Button>
        <Button data-write variant="primary" icon="save" busy={busy} disabled={off || !changed} onClick={save}>
          Save mirrors
        </Button>
      </div>
      {saved && !changed && (
        <Alert tone="ok" title="Saved.">
          {saved.message ? <span class="server-message">{saved.message}</span> : 'Docker uses the new mirrors once it reloads its configuration.'}{' '}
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
      <Button small icon="refresh" busy={busy} onClick={() => submit(() => post('config/reload')).then((ok) => ok && toast('ok', 'Docker reloaded its configuration'))}>
        Reload Docker now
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
      toast('ok', 'Docker settings saved');
    });
    setConfirm(false);
    if (ok) onSaved();
  }

  return (
    <Card title="Docker settings" class="settings-card">
      <div id="settings" class="anchor" />
      {off && (
        <Alert tone="warn" title="Not available on this host.">
          <span class="server-message">{settings.message}</span>
        </Alert>
      )}
      <fieldset disabled={off || busy} class="plain-fieldset form-stack">
        <label class="field">
          <span>Data-root</span>
          <input class="mono" value={dataRoot} placeholder="Docker's default (/var/lib/docker)" onInput={(e) => setDataRoot((e.target as HTMLInputElement).value)} />
          <span class="hint">
            Where Docker keeps images, containers and volumes. Changing it here only changes the setting: what is in the old place stays
            there and Docker starts empty. To move the data, use a <Link to={{ page: 'storage' }}>storage migration</Link>.
          </span>
        </label>
        <label class="check">
          <input type="checkbox" checked={autoStart} onChange={(e) => setAutoStart((e.target as HTMLInputElement).checked)} />
          <span>Start Docker at boot</span>
        </label>
      </fieldset>
      {error && !confirm && (
        <Alert title="The settings were not saved.">
          <span class="server-message">{error}</span>
        </Alert>
      )}
      <div class="card-foot">
        {settings.message && !off && <span class="muted small server-message">{settings.message}</span>}
        <div class="spacer" />
        <Button data-write variant="primary" icon="save" busy={busy && !confirm} disabled={off || !changed} onClick={() => (rootChanged ? setConfirm(true) : save())}>
          Save settings
        </Button>
      </div>
      {saved && !changed && saved.message && (
        <Alert tone="info" title="Saved.">
          <span class="server-message">{saved.message}</span>
        </Alert>
      )}
      {confirm && (
        <ConfirmDialog title="Change the data-root?" confirmLabel="Change the setting" busy={busy} error={error} onClose={() => setConfirm(false)} onConfirm={save}>
          <p>
            Docker will keep its data in <Mono>{dataRoot.trim() || 'its default place'}</Mono> from its next start. Images, containers
            and volumes in <Mono>{base.dataRoot || 'the current place'}</Mono> are not moved and will not show up.
          </p>
          <p>
            To move them, cancel and use a <Link to={{ page: 'storage' }}>storage migration</Link> instead.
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
      <PageHeader title="Docker service" sub={s ? `The Docker daemon of this host · adapter ${s.adapter}` : undefined} />
      {status.error && !s && <ErrorPanel error={status.error} retry={status.reload} />}
      {!s && !status.error && <Spinner label="Asking the host" />}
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
