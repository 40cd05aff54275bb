// Where Docker keeps its data: the diagnosis of the data-root, the mounted
// disks that could hold it, a target whose preflight updates as it is typed,
// and the migration to it, followed step by step (also after a reload).
import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Badge, Button, Card, ConfirmDialog, ErrorPanel, KV, Link, Mono, PageHeader, Progress, Spinner } from '../components/ui';
import { Icon } from '../components/icons';
import { ListTable } from '../components/ListTable';
import { get, post } from '../lib/api';
import { checkEngine } from '../lib/engine';
import { bytes, dateTime } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import type { DataRootDiagnostics, MigrationStatus, MigrationStep, PreflightResult, Settings, StorageCandidates, StorageStatus } from '../lib/hosttypes';

const STEP_LABELS: Record<string, string> = {
  stop_service: 'Stop the Docker service',
  copy_data: 'Copy the data-root to the target',
  write_settings: "Point Docker's data-root setting at the target",
  start_service: 'Start the Docker service',
};

const STEP_TONE: Record<string, string> = { pending: 'muted', running: 'info', succeeded: 'ok', failed: 'bad' };
const PREFLIGHT_DELAY_MS = 450;

function Findings({ diag }: { diag: { issues: string[] | null; warnings: string[] | null; recommendations?: string[] | null } }) {
  const issues = diag.issues ?? [];
  const warnings = diag.warnings ?? [];
  const recs = diag.recommendations ?? [];
  if (!issues.length && !warnings.length && !recs.length) return null;
  return (
    <ul class="findings">
      {issues.map((t) => (
        <li key={t} class="finding finding-bad">
          <Icon name="alert" size={16} />
          <span>{t}</span>
        </li>
      ))}
      {warnings.map((t) => (
        <li key={t} class="finding finding-warn">
          <Icon name="info" size={16} />
          <span>{t}</span>
        </li>
      ))}
      {recs.map((t) => (
        <li key={t} class="finding finding-info">
          <Icon name="check" size={16} />
          <span>{t}</span>
        </li>
      ))}
    </ul>
  );
}

function Diagnosis({ d, dataDir, wide }: { d: DataRootDiagnostics; dataDir: string; wide?: boolean }) {
  const used = d.sizeBytes && d.availableBytes !== undefined ? d.sizeBytes - d.availableBytes : undefined;
  const ok = d.issues.length === 0;
  return (
    <Card class={wide ? 'span-2' : undefined} title={<>Current data-root {ok ? <Badge tone="ok">no issues</Badge> : <Badge tone="bad">{d.issues.length === 1 ? '1 issue' : `${d.issues.length} issues`}</Badge>}</>}>
      <KV
        items={([
          ['Data-root', d.dataRoot ? <Mono>{d.dataRoot}</Mono> : <span class="muted">not configured</span>],
          ['Disk', d.mountPoint ? <span><Mono>{d.mountPoint}</Mono> <span class="muted">{d.source} · {d.filesystem}</span></span> : ''],
          [
            'Space',
            d.sizeBytes ? (
              <div class="space-meter">
                <Progress value={used !== undefined ? (used / d.sizeBytes) * 100 : 0} label="Disk use" tone={d.availableBytes !== undefined && d.availableBytes < 2 * 1024 ** 3 ? 'bad' : undefined} />
                <span class="small">
                  {bytes(d.availableBytes)} free of {bytes(d.sizeBytes)}
                </span>
              </div>
            ) : (
              ''
            ),
          ],
          ['berth-keeper data', dataDir ? <Mono>{dataDir}</Mono> : <span class="muted">no data directory</span>],
        ] as [string, preact.ComponentChildren][]).filter(([, v]) => v !== '')}
      />
      <Findings diag={d} />
    </Card>
  );
}

function Candidates({ list, onUse }: { list: StorageCandidates | undefined; onUse: (path: string) => void }) {
  if (!list) return null;
  return (
    <Card title="Disks" class="candidates">
      {list.message && <p class="muted small pad-x server-message">{list.message}</p>}
      {list.supported && (
        <ListTable
          id="candidates-table"
          plain
          columns={[
            {
              key: 'mount',
              label: 'Mount point',
              width: 'minmax(0, 24fr)',
              class: 'cell-name',
              cell: (c) => (
                <>
                  <span class="mono">{c.mountPoint}</span> {c.recommended && <Badge tone="ok">recommended</Badge>}
                </>
              ),
            },
            { key: 'source', label: 'Source', width: 'minmax(0, 20fr)', class: 'mono break', cell: (c) => c.source },
            { key: 'fs', label: 'Filesystem', width: '90px', cell: (c) => c.filesystem },
            { key: 'size', label: 'Size', width: '90px', class: 'num', cell: (c) => (c.sizeBytes ? bytes(c.sizeBytes) : '–') },
            { key: 'free', label: 'Free', width: '90px', class: 'num', cell: (c) => (c.sizeBytes ? bytes(c.availableBytes) : '–') },
            {
              key: 'eligible',
              label: 'Eligible',
              width: 'minmax(0, 26fr)',
              cell: (c) => (c.eligible ? <Badge tone="ok">eligible</Badge> : <span class="small text-bad">{(c.reasons ?? ['not eligible']).join('; ')}</span>),
            },
          ]}
          rows={list.candidates ?? []}
          rowKey={(c) => c.mountPoint}
          actionsWidth="96px"
          actions={(c) =>
            c.eligible && (
              <Button small onClick={() => onUse(c.suggestedPath)} title={`Use ${c.suggestedPath} as the target`}>
                Use
              </Button>
            )
          }
          empty="No mounted filesystem was found."
        />
      )}
    </Card>
  );
}

/** The preflight's findings as a list of checks, then its issues and warnings. */
function PreflightView({ p, dataRoot }: { p: PreflightResult; dataRoot: string }) {
  const checks: [boolean, string][] = [
    [!p.dangerousTarget, 'not a protected system path'],
    [!p.sameAsDataRoot && !p.conflictsDataRoot, `apart from the current data-root${dataRoot ? ` (${dataRoot})` : ''}`],
    [!p.conflictsManager, "apart from berth-keeper's own data"],
    [p.writable, p.exists ? 'writable' : 'can be created (its parent is writable)'],
    [p.empty, p.exists ? 'empty' : 'does not exist yet'],
    [p.enoughSpace, `room for the data${p.sourceBytes ? ` (${bytes(p.sourceBytes)} to copy, ${p.availableBytes ? bytes(p.availableBytes) : 'unknown'} free)` : ''}`],
  ];
  return (
    <div class="preflight" data-ready={p.ready ? 'true' : 'false'} aria-live="polite">
      <div class="preflight-head">
        {p.ready ? <Badge tone="ok">ready to migrate</Badge> : <Badge tone="bad">not ready</Badge>} <Mono>{p.target}</Mono>
      </div>
      <ul class="preflight-checks">
        {checks.map(([ok, text]) => (
          <li key={text} class={ok ? 'pf-ok' : 'pf-bad'}>
            <Icon name={ok ? 'check' : 'x'} size={14} /> {text}
          </li>
        ))}
      </ul>
      <Findings diag={{ issues: p.issues, warnings: p.warnings }} />
    </div>
  );
}

function MigrateCard({
  status,
  settings,
  target,
  setTarget,
  running,
  onStarted,
}: {
  status: StorageStatus;
  settings: Settings | undefined;
  target: string;
  setTarget: (t: string) => void;
  running: boolean;
  onStarted: (m: MigrationStatus) => void;
}) {
  const [check, setCheck] = useState<{ target: string; status?: StorageStatus; error?: string; busy: boolean }>({ target: '', busy: false });
  const [confirm, setConfirm] = useState(false);
  const { busy, error, setError, submit } = useSubmit();
  const seq = useRef(0);

  // The preflight follows the field, a moment after the typing stops.
  useEffect(() => {
    const t = target.trim();
    const n = ++seq.current;
    if (!t) {
      setCheck({ target: '', busy: false });
      return;
    }
    setCheck((c) => ({ ...c, busy: true }));
    const ctl = new AbortController();
    const timer = window.setTimeout(() => {
      get<StorageStatus>('storage/status', { query: { target: t }, signal: ctl.signal }).then(
        (s) => n === seq.current && setCheck({ target: t, status: s, busy: false }),
        (e: Error) => n === seq.current && e.name !== 'AbortError' && setCheck({ target: t, error: e.message, busy: false }),
      );
    }, PREFLIGHT_DELAY_MS);
    return () => {
      window.clearTimeout(timer);
      ctl.abort();
    };
  }, [target]);

  const pre = check.target === target.trim() ? check.status?.preflight : undefined;
  // A migration needs an adapter that writes Docker's settings, and a data-root to move from.
  const blocked = settings && !settings.supported ? settings.message || 'Docker settings cannot be changed on this host.' : !status.dataRoot.trim() ? 'blank' : undefined;
  const ready = !!pre?.ready && !check.busy && !blocked;

  async function start() {
    const ok = await submit(async () => onStarted(await post<MigrationStatus>('storage/migrate', { target: target.trim(), confirm: true })));
    if (ok) setConfirm(false);
  }

  return (
    <Card title="Move the data-root" class="migrate-card">
      <p class="muted small">
        The migration stops Docker, copies everything under the data-root to the target, points Docker's setting there and starts
        Docker again. The old data-root is left as it is.
      </p>
      {blocked === 'blank' ? (
        <Alert tone="warn" title="Nothing to move yet.">
          Docker's data-root is not set in its configuration. Set it on the <Link to={{ page: 'service' }}>Docker service</Link> page
          (where Docker keeps its data now), then move it from here.
        </Alert>
      ) : (
        blocked && (
          <Alert tone="warn" title="Not available on this host.">
            <span class="server-message">{blocked}</span>
          </Alert>
        )
      )}
      <label class="field">
        <span>Target directory</span>
        <input
          class="mono"
          value={target}
          placeholder="/mnt/sda1/docker"
          disabled={running}
          spellcheck={false}
          onInput={(e) => setTarget((e.target as HTMLInputElement).value)}
        />
        <span class="hint">An empty or new directory on an ext4, btrfs or xfs disk with room for the data.</span>
      </label>
      <div class="preflight-area">
        {check.busy && <Spinner label="Checking the target" />}
        {!check.busy && check.error && (
          <Alert title="The target could not be checked.">
            <span class="server-message">{check.error}</span>
          </Alert>
        )}
        {!check.busy && pre && <PreflightView p={pre} dataRoot={status.dataRoot} />}
        {!check.busy && pre && !pre.ready && check.status?.message && <p class="muted small">{check.status.message}</p>}
      </div>
      {error && !confirm && (
        <Alert title="The migration did not start.">
          <span class="server-message">{error}</span>
        </Alert>
      )}
      <div class="card-foot">
        <div class="spacer" />
        <Button data-write variant="danger" icon="drive" disabled={!ready || running} onClick={() => setConfirm(true)}>
          Start migration…
        </Button>
      </div>
      {confirm && pre && (
        <ConfirmDialog
          title="Move Docker's data-root?"
          confirmLabel="Stop Docker and migrate"
          busy={busy}
          error={error}
          onClose={() => {
            setConfirm(false);
            setError(undefined);
          }}
          onConfirm={start}
        >
          <p>
            <strong>The Docker service will be stopped</strong>, and with it every running container, until the copy is done. That takes as
            long as reading and writing {pre.sourceBytes ? bytes(pre.sourceBytes) : 'all the data'} once.
          </p>
          <KV
            items={[
              ['From', <Mono>{status.dataRoot}</Mono>],
              ['To', <Mono>{pre.target}</Mono>],
            ]}
          />
          <p class="small muted">
            The old data-root is kept. File owners, times and hard links are not copied. Docker starts again on the target when the copy
            succeeded, and on the old data-root when it failed.
          </p>
        </ConfirmDialog>
      )}
    </Card>
  );
}

function StepRow({ step, m }: { step: MigrationStep; m: MigrationStatus }) {
  const p = m.progress;
  const copying = step.name === 'copy_data' && p && p.totalBytes > 0 && (step.status === 'running' || step.status === 'succeeded');
  return (
    <li class={`step step-${step.status}`} data-step={step.name} data-status={step.status}>
      <span class="step-mark" aria-hidden="true">
        {step.status === 'running' ? <span class="spinner" /> : step.status === 'succeeded' ? <Icon name="check" size={14} /> : step.status === 'failed' ? <Icon name="x" size={14} /> : null}
      </span>
      <div class="step-body">
        <div class="step-title">
          <span>{STEP_LABELS[step.name] ?? step.name}</span> <Badge tone={STEP_TONE[step.status] ?? 'muted'}>{step.status}</Badge>
        </div>
        {copying && p && (
          <div class="step-progress">
            <Progress value={(p.copiedBytes / p.totalBytes) * 100} label="Copied" tone={step.status === 'succeeded' ? 'ok' : undefined} />
            <span class="small muted">
              {bytes(p.copiedBytes)} of {bytes(p.totalBytes)} · {p.copiedFiles.toLocaleString()} files
            </span>
          </div>
        )}
        {step.message && <div class="small text-bad server-message">{step.message}</div>}
      </div>
    </li>
  );
}

const HEADLINE: Record<string, string> = {
  running: 'Migration running',
  succeeded: 'Migration succeeded',
  failed: 'Migration failed',
  interrupted: 'Migration interrupted',
};

function MigrationView({ m, watched }: { m: MigrationStatus; watched: boolean }) {
  const tone = m.status === 'succeeded' ? 'ok' : m.status === 'running' ? 'info' : 'bad';
  // An old success folds into one line; everything else, and a migration followed here, shows its steps.
  const [open, setOpen] = useState(m.status !== 'succeeded' || watched);
  if (!open)
    return (
      <Card class="migration migration-folded">
        <div class="folded">
          <Icon name="check" size={16} />
          <span>
            The last migration moved the data-root to <Mono>{m.target}</Mono> on {dateTime(m.finishedAt)}.
          </span>
          <Button small variant="ghost" onClick={() => setOpen(true)}>
            Show steps
          </Button>
        </div>
      </Card>
    );
  return (
    <Card
      title={
        <>
          {HEADLINE[m.status] ?? `Migration ${m.status}`} <Badge tone={tone}>{m.status}</Badge>
        </>
      }
      class={`migration migration-${m.status}`}
    >
      {m.status === 'interrupted' && m.recoveryAction && (
        <div class="recovery" role="alert">
          <Icon name="alert" size={22} />
          <div>
            <strong>What to do now</strong>
            <p class="server-message">{m.recoveryAction}</p>
            {m.error && <p class="small muted server-message">{m.error}</p>}
          </div>
        </div>
      )}
      {m.status === 'failed' && m.error && (
        <Alert title="The migration stopped.">
          <span class="server-message">{m.error}</span> Docker was started again on the old data-root where it had been stopped.
        </Alert>
      )}
      <KV
        items={[
          ['From', m.source ? <Mono>{m.source}</Mono> : ''],
          ['To', m.target ? <Mono>{m.target}</Mono> : ''],
          ['Started', dateTime(m.startedAt)],
          ['Finished', m.finishedAt ? dateTime(m.finishedAt) : m.running ? <span class="muted">still running</span> : ''],
        ]}
      />
      <ol class="steps" aria-label="Migration steps">
        {m.steps.map((s) => (
          <StepRow key={s.name} step={s} m={m} />
        ))}
      </ol>
      {m.status === 'running' && <p class="small muted">This page follows the migration; you can leave it and come back, or reload it.</p>}
    </Card>
  );
}

export function Storage() {
  const status = useResource((signal) => get<StorageStatus>('storage/status', { signal }), 'storage-status');
  const candidates = useResource((signal) => get<StorageCandidates>('storage/candidates', { signal }), 'storage-candidates');
  const settings = useResource((signal) => get<Settings>('settings', { signal }), 'settings');
  const [migration, setMigration] = useState<MigrationStatus>();
  const running = !!migration?.running;
  // While a migration runs, its status is asked every second.
  const follow = useResource((signal) => get<MigrationStatus>('storage/migrate/status', { signal }), 'migration', running ? 1000 : 0);
  const [target, setTarget] = useState('');
  const wasRunning = useRef(false);

  useEffect(() => {
    if (follow.data) setMigration(follow.data);
  }, [follow.data]);
  useEffect(() => {
    if (!migration) return;
    if (wasRunning.current && !migration.running) {
      status.reload();
      checkEngine();
    }
    wasRunning.current = migration.running;
  }, [migration?.running]);

  const s = status.data;
  const m = migration ?? s?.migration;
  return (
    <>
      <PageHeader title="Storage" sub="Where Docker keeps images, containers and volumes" />
      {m && m.status !== 'idle' && <MigrationView m={m} watched={wasRunning.current || running} />}
      {follow.error && running && <p class="small text-bad">Could not read the migration's state: {follow.error.message}</p>}
      {status.error && !s && <ErrorPanel error={status.error} retry={status.reload} />}
      {!s && !status.error && <Spinner label="Looking at the data-root" />}
      {s && (
        <div class="detail-grid top">
          <Diagnosis d={s.diagnostics} dataDir={s.managerDataDir} wide={running} />
          {!running && <MigrateCard
            status={s}
            settings={settings.data}
            target={target}
            setTarget={setTarget}
            running={running}
            onStarted={(next) => {
              setMigration(next);
              follow.reload();
              window.scrollTo(0, 0);
            }}
          />}
        </div>
      )}
      <Candidates list={candidates.data} onUse={setTarget} />
      {candidates.error && <ErrorPanel error={candidates.error} retry={candidates.reload} />}
    </>
  );
}
