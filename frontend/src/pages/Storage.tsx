// Where Docker keeps its data: the diagnosis of the data-root, the mounted
// disks that could hold it, a target whose preflight updates as it is typed,
// and the migration to it, followed step by step (also after a reload).
import { useEffect, useRef, useState } from 'preact/hooks';
import { Alert, Badge, Button, Card, ConfirmDialog, ErrorPanel, KV, Link, Mono, PageHeader, Progress, Spinner } from '../components/ui';
import { Icon } from '../components/icons';
import { ListTable } from '../components/ListTable';
import { t, tx, type Key } from '../i18n';
import { get, post } from '../lib/api';
import { checkEngine } from '../lib/engine';
import { bytes, dateTime } from '../lib/format';
import { useResource, useSubmit } from '../lib/hooks';
import type { DataRootDiagnostics, MigrationStatus, MigrationStep, PreflightResult, Settings, StorageCandidates, StorageStatus } from '../lib/hosttypes';

const STEP_LABELS: Record<string, Key> = {
  stop_service: 'storage.step.stop',
  copy_data: 'storage.step.copy',
  write_settings: 'storage.step.settings',
  start_service: 'storage.step.start',
};
const STEP_STATES: Record<string, Key> = {
  pending: 'storage.stepState.pending',
  running: 'storage.stepState.running',
  succeeded: 'storage.stepState.succeeded',
  failed: 'storage.stepState.failed',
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
      {issues.map((f) => (
        <li key={f} class="finding finding-bad">
          <Icon name="alert" size={16} />
          <span>{f}</span>
        </li>
      ))}
      {warnings.map((f) => (
        <li key={f} class="finding finding-warn">
          <Icon name="info" size={16} />
          <span>{f}</span>
        </li>
      ))}
      {recs.map((f) => (
        <li key={f} class="finding finding-info">
          <Icon name="check" size={16} />
          <span>{f}</span>
        </li>
      ))}
    </ul>
  );
}

function Diagnosis({ d, dataDir, wide }: { d: DataRootDiagnostics; dataDir: string; wide?: boolean }) {
  const used = d.sizeBytes && d.availableBytes !== undefined ? d.sizeBytes - d.availableBytes : undefined;
  const ok = d.issues.length === 0;
  return (
    <Card class={wide ? 'span-2' : undefined} title={<>{t('storage.current')} {ok ? <Badge tone="ok">{t('storage.noIssues')}</Badge> : <Badge tone="bad">{t('storage.issues', { count: d.issues.length })}</Badge>}</>}>
      <KV
        items={([
          [t('service.dataRoot'), d.dataRoot ? <Mono>{d.dataRoot}</Mono> : <span class="muted">{t('storage.notConfigured')}</span>],
          [t('storage.disk'), d.mountPoint ? <span><Mono>{d.mountPoint}</Mono> <span class="muted">{d.source} · {d.filesystem}</span></span> : ''],
          [
            t('storage.space'),
            d.sizeBytes ? (
              <div class="space-meter">
                <Progress value={used !== undefined ? (used / d.sizeBytes) * 100 : 0} label={t('storage.diskUse')} tone={d.availableBytes !== undefined && d.availableBytes < 2 * 1024 ** 3 ? 'bad' : undefined} />
                <span class="small">
                  {t('storage.freeOf', { free: bytes(d.availableBytes), size: bytes(d.sizeBytes) })}
                </span>
              </div>
            ) : (
              ''
            ),
          ],
          [t('storage.ownData'), dataDir ? <Mono>{dataDir}</Mono> : <span class="muted">{t('storage.noDataDir')}</span>],
        ] as [string, preact.ComponentChildren][]).filter(([, v]) => v !== '')}
      />
      <Findings diag={d} />
    </Card>
  );
}

function Candidates({ list, onUse }: { list: StorageCandidates | undefined; onUse: (path: string) => void }) {
  if (!list) return null;
  return (
    <Card title={t('storage.disks')} class="candidates">
      {list.message && <p class="muted small pad-x server-message">{list.message}</p>}
      {list.supported && (
        <ListTable
          id="candidates-table"
          plain
          columns={[
            {
              key: 'mount',
              label: t('volumes.mountpoint'),
              width: 'minmax(0, 24fr)',
              class: 'cell-name',
              cell: (c) => (
                <>
                  <span class="mono">{c.mountPoint}</span> {c.recommended && <Badge tone="ok">{t('storage.recommended')}</Badge>}
                </>
              ),
            },
            { key: 'source', label: t('container.source'), width: 'minmax(0, 20fr)', class: 'mono break', cell: (c) => c.source },
            { key: 'fs', label: t('storage.filesystem'), width: '90px', cell: (c) => c.filesystem },
            { key: 'size', label: t('images.size'), width: '90px', class: 'num', cell: (c) => (c.sizeBytes ? bytes(c.sizeBytes) : '–') },
            { key: 'free', label: t('storage.free'), width: '90px', class: 'num', cell: (c) => (c.sizeBytes ? bytes(c.availableBytes) : '–') },
            {
              key: 'eligible',
              label: t('storage.eligible'),
              width: 'minmax(0, 26fr)',
              cell: (c) => (c.eligible ? <Badge tone="ok">{t('storage.isEligible')}</Badge> : <span class="small text-bad">{(c.reasons ?? [t('storage.notEligible')]).join('; ')}</span>),
            },
          ]}
          rows={list.candidates ?? []}
          rowKey={(c) => c.mountPoint}
          actionsWidth="96px"
          actions={(c) =>
            c.eligible && (
              <Button small onClick={() => onUse(c.suggestedPath)} title={t('storage.useTitle', { path: c.suggestedPath })}>
                {t('storage.use')}
              </Button>
            )
          }
          empty={t('storage.noDisks')}
        />
      )}
    </Card>
  );
}

/** The preflight's findings as a list of checks, then its issues and warnings. */
function PreflightView({ p, dataRoot }: { p: PreflightResult; dataRoot: string }) {
  const checks: [boolean, string][] = [
    [!p.dangerousTarget, t('storage.pf.protected')],
    [!p.sameAsDataRoot && !p.conflictsDataRoot, dataRoot ? t('storage.pf.apartFrom', { path: dataRoot }) : t('storage.pf.apart')],
    [!p.conflictsManager, t('storage.pf.apartOwn')],
    [p.writable, p.exists ? t('storage.pf.writable') : t('storage.pf.creatable')],
    [p.empty, p.exists ? t('storage.pf.empty') : t('storage.pf.new')],
    [
      p.enoughSpace,
      p.sourceBytes
        ? t('storage.pf.roomFigures', { copy: bytes(p.sourceBytes), free: p.availableBytes ? bytes(p.availableBytes) : t('storage.pf.unknown') })
        : t('storage.pf.room'),
    ],
  ];
  return (
    <div class="preflight" data-ready={p.ready ? 'true' : 'false'} aria-live="polite">
      <div class="preflight-head">
        {p.ready ? <Badge tone="ok">{t('storage.ready')}</Badge> : <Badge tone="bad">{t('storage.notReady')}</Badge>} <Mono>{p.target}</Mono>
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
    const want = target.trim();
    const n = ++seq.current;
    if (!want) {
      setCheck({ target: '', busy: false });
      return;
    }
    setCheck((c) => ({ ...c, busy: true }));
    const ctl = new AbortController();
    const timer = window.setTimeout(() => {
      get<StorageStatus>('storage/status', { query: { target: want }, signal: ctl.signal }).then(
        (s) => n === seq.current && setCheck({ target: want, status: s, busy: false }),
        (e: Error) => n === seq.current && e.name !== 'AbortError' && setCheck({ target: want, error: e.message, busy: false }),
      );
    }, PREFLIGHT_DELAY_MS);
    return () => {
      window.clearTimeout(timer);
      ctl.abort();
    };
  }, [target]);

  const pre = check.target === target.trim() ? check.status?.preflight : undefined;
  // A migration needs an adapter that writes Docker's settings, and a data-root to move from.
  const blocked = settings && !settings.supported ? settings.message || t('storage.noSettings') : !status.dataRoot.trim() ? 'blank' : undefined;
  const ready = !!pre?.ready && !check.busy && !blocked;

  async function start() {
    const ok = await submit(async () => onStarted(await post<MigrationStatus>('storage/migrate', { target: target.trim(), confirm: true })));
    if (ok) setConfirm(false);
  }

  return (
    <Card title={t('storage.move')} class="migrate-card">
      <p class="muted small">
        {t('storage.moveText')}
      </p>
      {blocked === 'blank' ? (
        <Alert tone="warn" title={t('storage.nothing')}>
          {tx('storage.nothingText', { link: <Link to={{ page: 'service' }}>{t('route.service')}</Link> })}
        </Alert>
      ) : (
        blocked && (
          <Alert tone="warn" title={t('service.notHere')}>
            <span class="server-message">{blocked}</span>
          </Alert>
        )
      )}
      <label class="field">
        <span>{t('storage.target')}</span>
        <input
          class="mono"
          value={target}
          placeholder="/mnt/sda1/docker"
          disabled={running}
          spellcheck={false}
          onInput={(e) => setTarget((e.target as HTMLInputElement).value)}
        />
        <span class="hint">{t('storage.targetHint')}</span>
      </label>
      <div class="preflight-area">
        {check.busy && <Spinner label={t('storage.checking')} />}
        {!check.busy && check.error && (
          <Alert title={t('storage.checkFailed')}>
            <span class="server-message">{check.error}</span>
          </Alert>
        )}
        {!check.busy && pre && <PreflightView p={pre} dataRoot={status.dataRoot} />}
        {!check.busy && pre && !pre.ready && check.status?.message && <p class="muted small">{check.status.message}</p>}
      </div>
      {error && !confirm && (
        <Alert title={t('storage.notStarted')}>
          <span class="server-message">{error}</span>
        </Alert>
      )}
      <div class="card-foot">
        <div class="spacer" />
        <Button data-write variant="danger" icon="drive" disabled={!ready || running} onClick={() => setConfirm(true)}>
          {t('storage.start')}
        </Button>
      </div>
      {confirm && pre && (
        <ConfirmDialog
          title={t('storage.confirmTitle')}
          confirmLabel={t('storage.confirm')}
          busy={busy}
          error={error}
          onClose={() => {
            setConfirm(false);
            setError(undefined);
          }}
          onConfirm={start}
        >
          <p>
            {tx('storage.confirmText', {
              stopped: <strong>{t('storage.willStop')}</strong>,
              size: pre.sourceBytes ? bytes(pre.sourceBytes) : t('storage.allData'),
            })}
          </p>
          <KV
            items={[
              [t('storage.from'), <Mono>{status.dataRoot}</Mono>],
              [t('storage.to'), <Mono>{pre.target}</Mono>],
            ]}
          />
          <p class="small muted">
            {t('storage.confirmNote')}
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
          <span>{STEP_LABELS[step.name] ? t(STEP_LABELS[step.name]) : step.name}</span>{' '}
          <Badge tone={STEP_TONE[step.status] ?? 'muted'}>{STEP_STATES[step.status] ? t(STEP_STATES[step.status]) : step.status}</Badge>
        </div>
        {copying && p && (
          <div class="step-progress">
            <Progress value={(p.copiedBytes / p.totalBytes) * 100} label={t('storage.copied')} tone={step.status === 'succeeded' ? 'ok' : undefined} />
            <span class="small muted">
              {t('storage.copiedOf', { copied: bytes(p.copiedBytes), total: bytes(p.totalBytes), count: p.copiedFiles })}
            </span>
          </div>
        )}
        {step.message && <div class="small text-bad server-message">{step.message}</div>}
      </div>
    </li>
  );
}

const HEADLINE: Record<string, Key> = {
  running: 'storage.head.running',
  succeeded: 'storage.head.succeeded',
  failed: 'storage.head.failed',
  interrupted: 'storage.head.interrupted',
};
const MIGRATION_STATES: Record<string, Key> = {
  running: 'storage.stepState.running',
  succeeded: 'storage.stepState.succeeded',
  failed: 'storage.stepState.failed',
  interrupted: 'storage.stepState.interrupted',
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
            {tx('storage.lastMoved', { target: <Mono>{m.target}</Mono>, time: dateTime(m.finishedAt) })}
          </span>
          <Button small variant="ghost" onClick={() => setOpen(true)}>
            {t('storage.showSteps')}
          </Button>
        </div>
      </Card>
    );
  return (
    <Card
      title={
        <>
          {HEADLINE[m.status] ? t(HEADLINE[m.status]) : t('storage.head.other', { status: m.status })}{' '}
          <Badge tone={tone}>{MIGRATION_STATES[m.status] ? t(MIGRATION_STATES[m.status]) : m.status}</Badge>
        </>
      }
      class={`migration migration-${m.status}`}
    >
      {m.status === 'interrupted' && m.recoveryAction && (
        <div class="recovery" role="alert">
          <Icon name="alert" size={22} />
          <div>
            <strong>{t('storage.whatNow')}</strong>
            <p class="server-message">{m.recoveryAction}</p>
            {m.error && <p class="small muted server-message">{m.error}</p>}
          </div>
        </div>
      )}
      {m.status === 'failed' && m.error && (
        <Alert title={t('storage.stopped')}>
          <span class="server-message">{m.error}</span> {t('storage.restartedOld')}
        </Alert>
      )}
      <KV
        items={[
          [t('storage.from'), m.source ? <Mono>{m.source}</Mono> : ''],
          [t('storage.to'), m.target ? <Mono>{m.target}</Mono> : ''],
          [t('container.started'), dateTime(m.startedAt)],
          [t('container.finished'), m.finishedAt ? dateTime(m.finishedAt) : m.running ? <span class="muted">{t('storage.stillRunning')}</span> : ''],
        ]}
      />
      <ol class="steps" aria-label={t('storage.steps')}>
        {m.steps.map((s) => (
          <StepRow key={s.name} step={s} m={m} />
        ))}
      </ol>
      {m.status === 'running' && <p class="small muted">{t('storage.follows')}</p>}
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
      <PageHeader title={t('route.storage')} sub={t('storage.sub')} />
      {m && m.status !== 'idle' && <MigrationView m={m} watched={wasRunning.current || running} />}
      {follow.error && running && <p class="small text-bad">{t('storage.readFailed', { message: follow.error.message })}</p>}
      {status.error && !s && <ErrorPanel error={status.error} retry={status.reload} />}
      {!s && !status.error && <Spinner label={t('storage.looking')} />}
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
