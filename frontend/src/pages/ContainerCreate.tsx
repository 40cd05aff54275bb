// The create form: everything the create endpoint accepts, the common fields
// first and the rest under "Advanced".
import { useState } from 'preact/hooks';
import { PullProgress, usePull } from '../components/Pull';
import { Alert, Button, Card, Link, PageHeader, parsePairs, ServerMessage } from '../components/ui';
import { t } from '../i18n';
import { ApiError, del, get, post } from '../lib/api';
import { plainError } from '../lib/errors';
import { pullReference } from '../lib/pull';
import { useResource } from '../lib/hooks';
import { navigate } from '../lib/router';
import { toast } from '../lib/toast';
import type { Image, Network } from '../lib/types';

/** Splits a command line into words, honouring single and double quotes and backslashes. */
export function splitWords(text: string): string[] {
  const words: string[] = [];
  let word = '';
  let inWord = false;
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quote) {
      if (ch === quote) quote = null;
      else if (ch === '\\' && quote === '"' && i + 1 < text.length) word += text[++i];
      else word += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      inWord = true;
    } else if (ch === '\\' && i + 1 < text.length) {
      word += text[++i];
      inWord = true;
    } else if (/\s/.test(ch)) {
      if (inWord) words.push(word);
      word = '';
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (quote) throw new Error(t('create.quoteOpen'));
  if (inWord) words.push(word);
  return words;
}

// An empty list is left out, so that the image's own command applies.
function orNothing(words: string[]): string[] | undefined {
  return words.length > 0 ? words : undefined;
}

function lines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'));
}

interface PortRow {
  ip: string;
  publicPort: string;
  privatePort: string;
  type: string;
}
interface VolumeRow {
  hostPath: string;
  containerPath: string;
  mode: string;
}

function portNumber(text: string, what: string, allowEmpty: boolean): number {
  const s = text.trim();
  if (s === '' && allowEmpty) return 0;
  if (!/^\d+$/.test(s) || +s < 1 || +s > 65535) throw new Error(t('create.portRange', { what }));
  return +s;
}

export function ContainerCreate() {
  const images = useResource((signal) => get<Image[]>('images', { signal }), 'images');
  const networks = useResource((signal) => get<Network[]>('networks', { signal }), 'networks');
  const [image, setImage] = useState('');
  const [name, setName] = useState('');
  const [command, setCommand] = useState('');
  const [env, setEnv] = useState('');
  const [ports, setPorts] = useState<PortRow[]>([]);
  const [volumes, setVolumes] = useState<VolumeRow[]>([]);
  const [restart, setRestart] = useState('unless-stopped');
  const [network, setNetwork] = useState('');
  const [entrypoint, setEntrypoint] = useState('');
  const [workingDir, setWorkingDir] = useState('');
  const [memory, setMemory] = useState('');
  const [cpuShares, setCpuShares] = useState('');
  const [privileged, setPrivileged] = useState(false);
  const [labels, setLabels] = useState('');
  const [start, setStart] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  // The image was not on this host: offer to pull it, then create.
  const [missing, setMissing] = useState<string>();
  // Created, but the start failed: the container left behind and why.
  const [leftover, setLeftover] = useState<{ id: string; label: string; why: string }>();
  const [removing, setRemoving] = useState(false);
  const pull = usePull(images.reload);

  const tags = (images.data ?? []).flatMap((i) => (i.repoTags ?? []).filter((tag) => tag !== '<none>:<none>')).sort();

  function build() {
    if (!image.trim()) throw new Error(t('create.needImage'));
    const labelMap = parsePairs(labels, t('form.label'));
    const mem = memory.trim() === '' ? 0 : Math.round(Number(memory) * 1024 * 1024);
    if (!Number.isFinite(mem) || mem < 0) throw new Error(t('create.badMemory'));
    const shares = cpuShares.trim() === '' ? 0 : Number(cpuShares);
    if (!Number.isInteger(shares) || shares < 0) throw new Error(t('create.badShares'));
    return {
      image: image.trim(),
      name: name.trim(),
      command: orNothing(splitWords(command)),
      entrypoint: orNothing(splitWords(entrypoint)),
      workingDir: workingDir.trim(),
      env: lines(env),
      ports: ports
        .filter((p) => p.privatePort.trim() !== '' || p.publicPort.trim() !== '')
        .map((p) => ({
          ip: p.ip.trim() || undefined,
          publicPort: portNumber(p.publicPort, t('create.hostPort'), true),
          privatePort: portNumber(p.privatePort, t('create.containerPort'), false),
          type: p.type,
        })),
      volumes: volumes
        .filter((v) => v.hostPath.trim() !== '' || v.containerPath.trim() !== '')
        .map((v) => {
          if (!v.hostPath.trim() || !v.containerPath.trim()) throw new Error(t('create.volumeBoth'));
          return { hostPath: v.hostPath.trim(), containerPath: v.containerPath.trim(), mode: v.mode };
        }),
      restartPolicy: restart,
      networkMode: network,
      memory: mem,
      cpuShares: shares,
      privileged,
      labels: labelMap,
    };
  }

  async function create(body: ReturnType<typeof build>) {
    setBusy(true);
    try {
      const created = await post<{ id: string }>('containers', body);
      const label = body.name || created.id.slice(0, 12);
      if (start) {
        try {
          await post(`containers/${encodeURIComponent(created.id)}/start`);
        } catch (err) {
          // Stay on the form: the container exists but does not run.
          setLeftover({ id: created.id, label, why: (err as Error).message });
          return;
        }
      }
      toast('ok', t(start ? 'create.createdStarted' : 'create.created', { name: label }));
      navigate({ page: 'container', id: created.id, tab: 'info' });
    } catch (err) {
      // The Engine answers "No such image: …" (the server passes it on with its status).
      if (err instanceof ApiError && /no such image/i.test(err.message)) setMissing(body.image);
      else setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  }

  function prepare() {
    setError(undefined);
    setMissing(undefined);
    setLeftover(undefined);
    try {
      return build();
    } catch (err) {
      setError((err as Error).message);
      return undefined;
    }
  }

  async function submit(e: Event) {
    e.preventDefault();
    if (busy || pull.busy) return;
    const body = prepare();
    if (body) await create(body);
  }

  async function pullAndCreate() {
    if (busy || pull.busy || !missing) return;
    const body = prepare();
    if (!body) return;
    setMissing(body.image);
    if (!(await pull.start(body.image))) return;
    setMissing(undefined);
    await create(body);
  }

  async function removeLeftover() {
    if (!leftover || removing) return;
    setRemoving(true);
    try {
      await del(`containers/${encodeURIComponent(leftover.id)}`, { query: { force: 'true' } });
      toast('ok', t('images.removed', { name: leftover.label }));
      setLeftover(undefined);
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setRemoving(false);
    }
  }

  const setPort = (i: number, patch: Partial<PortRow>) => setPorts(ports.map((p, j) => (j === i ? { ...p, ...patch } : p)));
  const setVolume = (i: number, patch: Partial<VolumeRow>) => setVolumes(volumes.map((v, j) => (j === i ? { ...v, ...patch } : v)));

  return (
    <>
      <PageHeader title={t('route.container-new')} sub={<Link to={{ page: 'containers' }}>← {t('route.containers')}</Link>} />
      <form class="form" onSubmit={submit} noValidate>
        <Card title={t('create.basics')}>
          <div class="form-grid">
            <label class="field span-2">
              <span>{t('col.image')}</span>
              <input required aria-label={t('col.image')} aria-describedby="bk-image-hint" list="bk-image-tags" value={image} placeholder="busybox:latest" onInput={(e) => setImage((e.target as HTMLInputElement).value)} autoFocus />
              <datalist id="bk-image-tags">
                {tags.map((tag) => (
                  <option key={tag} value={tag} />
                ))}
              </datalist>
              <small id="bk-image-hint">{t('create.imageHint')}</small>
            </label>
            <label class="field">
              <span>{t('col.name')}</span>
              <input value={name} placeholder={t('create.namePlaceholder')} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('container.restart')}</span>
              <select value={restart} onChange={(e) => setRestart((e.target as HTMLSelectElement).value)}>
                <option value="unless-stopped">{t('create.unlessStopped')}</option>
                <option value="always">{t('create.always')}</option>
                <option value="on-failure">{t('create.onFailure')}</option>
                <option value="no">{t('create.never')}</option>
              </select>
            </label>
            <label class="field span-2">
              <span>{t('container.command')}</span>
              <input value={command} class="mono" placeholder={t('create.commandPlaceholder')} onInput={(e) => setCommand((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('container.network')}</span>
              <select value={network} onChange={(e) => setNetwork((e.target as HTMLSelectElement).value)}>
                <option value="">{t('create.defaultNetwork')}</option>
                {(networks.data ?? [])
                  .map((n) => n.name)
                  .filter((n) => n !== 'bridge')
                  .sort()
                  .map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
              </select>
            </label>
            <label class="field">
              <span>{t('container.env')}</span>
              <textarea rows={3} class="mono" value={env} placeholder={'NAME=value\nONE_PER_LINE=1'} onInput={(e) => setEnv((e.target as HTMLTextAreaElement).value)} />
            </label>
          </div>
        </Card>

        <Card
          title={t('create.ports')}
          actions={
            <Button small icon="plus" onClick={() => setPorts([...ports, { ip: '', publicPort: '', privatePort: '', type: 'tcp' }])}>
              {t('create.addPort')}
            </Button>
          }
        >
          {ports.length === 0 && <p class="muted pad">{t('create.noPorts')}</p>}
          {ports.map((p, i) => (
            <div class="repeat-row" key={i}>
              <label class="field">
                <span>{t('create.hostAddress')}</span>
                <input value={p.ip} placeholder={t('create.all')} onInput={(e) => setPort(i, { ip: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field">
                <span>{t('create.hostPort')}</span>
                <input inputMode="numeric" value={p.publicPort} placeholder={t('create.any')} onInput={(e) => setPort(i, { publicPort: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field">
                <span>{t('create.containerPort')}</span>
                <input inputMode="numeric" value={p.privatePort} onInput={(e) => setPort(i, { privatePort: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field">
                <span>{t('create.protocol')}</span>
                <select value={p.type} onChange={(e) => setPort(i, { type: (e.target as HTMLSelectElement).value })}>
                  <option value="tcp">TCP</option>
                  <option value="udp">UDP</option>
                </select>
              </label>
              <Button iconOnly icon="x" variant="ghost" onClick={() => setPorts(ports.filter((_, j) => j !== i))}>
                {t('create.removePort')}
              </Button>
            </div>
          ))}
        </Card>

        <Card
          title={t('create.volumes')}
          actions={
            <Button small icon="plus" onClick={() => setVolumes([...volumes, { hostPath: '', containerPath: '', mode: 'rw' }])}>
              {t('create.addVolume')}
            </Button>
          }
        >
          {volumes.length === 0 && <p class="muted pad">{t('container.noMounts')}</p>}
          {volumes.map((v, i) => (
            <div class="repeat-row" key={i}>
              <label class="field grow">
                <span>{t('create.hostPath')}</span>
                <input class="mono" value={v.hostPath} placeholder={t('create.hostPathPlaceholder')} onInput={(e) => setVolume(i, { hostPath: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field grow">
                <span>{t('create.containerPath')}</span>
                <input class="mono" value={v.containerPath} placeholder="/data" onInput={(e) => setVolume(i, { containerPath: (e.target as HTMLInputElement).value })} />
              </label>
              <label class="field">
                <span>{t('container.access')}</span>
                <select value={v.mode} onChange={(e) => setVolume(i, { mode: (e.target as HTMLSelectElement).value })}>
                  <option value="rw">{t('create.readWrite')}</option>
                  <option value="ro">{t('create.readOnly')}</option>
                </select>
              </label>
              <Button iconOnly icon="x" variant="ghost" onClick={() => setVolumes(volumes.filter((_, j) => j !== i))}>
                {t('create.removeVolume')}
              </Button>
            </div>
          ))}
        </Card>

        <details class="card advanced">
          <summary>{t('create.advanced')}</summary>
          <div class="form-grid">
            <label class="field">
              <span>{t('container.entrypoint')}</span>
              <input class="mono" value={entrypoint} placeholder={t('create.imageDefault')} onInput={(e) => setEntrypoint((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('container.workdir')}</span>
              <input class="mono" value={workingDir} placeholder={t('create.imageDefault')} onInput={(e) => setWorkingDir((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('create.memory')}</span>
              <input inputMode="decimal" value={memory} placeholder={t('create.noLimit')} onInput={(e) => setMemory((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('container.cpuShares')}</span>
              <input inputMode="numeric" value={cpuShares} placeholder={t('create.sharesPlaceholder')} onInput={(e) => setCpuShares((e.target as HTMLInputElement).value)} />
            </label>
            <label class="field span-2">
              <span>{t('container.labels')}</span>
              <textarea rows={2} class="mono" value={labels} placeholder={t('form.pairsPlaceholder')} onInput={(e) => setLabels((e.target as HTMLTextAreaElement).value)} />
            </label>
            <label class="check span-2">
              <input type="checkbox" checked={privileged} onChange={(e) => setPrivileged((e.target as HTMLInputElement).checked)} />
              <span>{t('create.privileged')}</span>
            </label>
          </div>
        </details>

        {error && (
          <Alert title={t('create.notCreated')}>
            <ServerMessage text={error} />
          </Alert>
        )}
        {missing && (
          <div class="alert alert-warn create-missing" role="alert">
            <div>
              <strong>{t('create.missingImage', { image: pullReference(missing) })}</strong> {t('create.canPull')}
              {pull.view && <PullProgress view={pull.view} title={pull.image} />}
            </div>
            <Button data-write variant="primary" icon="download" busy={pull.busy || busy} onClick={pullAndCreate}>
              {t('create.pullAndCreate')}
            </Button>
          </div>
        )}
        {leftover && (
          <div class="alert alert-error create-leftover" role="alert">
            <div>
              <strong>{t('create.notStarted', { name: leftover.label, reason: plainError(leftover.why).text })}</strong> {t('create.leftBehind')}
              {plainError(leftover.why).plain && (
                <details>
                  <summary>{t('common.details')}</summary>
                  <span class="server-message">{leftover.why}</span>
                </details>
              )}
            </div>
            <div class="alert-actions">
              <Button variant="danger" icon="trash" busy={removing} onClick={removeLeftover}>
                {t('create.removeLeftover')}
              </Button>
              <Link to={{ page: 'container', id: leftover.id, tab: 'info' }} class="btn btn-default">
                {t('create.openIt')}
              </Link>
            </div>
          </div>
        )}
        <div class="form-foot">
          <label class="check">
            <input type="checkbox" checked={start} onChange={(e) => setStart((e.target as HTMLInputElement).checked)} />
            <span>{t('create.startAfter')}</span>
          </label>
          <div class="spacer" />
          <Link to={{ page: 'containers' }} class="btn btn-default">
            {t('common.cancel')}
          </Link>
          <Button data-write type="submit" variant="primary" icon="plus" busy={busy}>
            {t('create.create')}
          </Button>
        </div>
      </form>
    </>
  );
}
