// The health report of the overview: the six checks of /healthz with their
// status and message, each with a way to the page where the user can act, and
// whether the compose tool can be used. Checked when the overview opens and
// again on demand.
import { get } from '../lib/api';
import { useResource } from '../lib/hooks';
import type { HealthCheck, HealthReport } from '../lib/hosttypes';
import { href, onLinkClick, type Route } from '../lib/router';
import { Icon } from './icons';
import { Badge, Button, Card, ErrorPanel, Spinner } from './ui';

/** Where each action of the report leads: a page, and the part of it. */
const ACTIONS: Record<string, { to: Route; hash?: string; label: string }> = {
  'start-service': { to: { page: 'service' }, label: 'Docker service' },
  'service-settings': { to: { page: 'service' }, label: 'Service control' },
  settings: { to: { page: 'service' }, hash: 'settings', label: 'Docker settings' },
  storage: { to: { page: 'storage' }, label: 'Storage' },
  mirrors: { to: { page: 'service' }, hash: 'mirrors', label: 'Registry mirrors' },
};

function ActionLink({ check }: { check: HealthCheck }) {
  const a = ACTIONS[check.action];
  if (!a) return null;
  const ok = check.status === 'ok';
  return (
    <a href={href(a.to) + (a.hash ? `#${a.hash}` : '')} onClick={onLinkClick} class={`btn btn-small ${ok ? 'btn-ghost' : 'btn-default'}`}>
      <span>{ok ? a.label : `Fix in ${a.label}`}</span>
    </a>
  );
}

function CheckRow({ check }: { check: HealthCheck }) {
  const ok = check.status === 'ok';
  return (
    <li class={`check-row ${ok ? 'check-ok' : 'check-bad'}`} data-check={check.id}>
      <span class="check-icon" aria-hidden="true">
        <Icon name={ok ? 'check' : 'alert'} size={16} />
      </span>
      <div class="check-text">
        <div>
          <strong>{check.label}</strong> <span class="sr-only">{ok ? 'ok' : 'error'}</span>
        </div>
        {check.message && <div class="small muted break server-message">{check.message}</div>}
      </div>
      <ActionLink check={check} />
    </li>
  );
}

export function HealthCard() {
  const report = useResource((signal) => get<HealthReport>('healthz', { signal }), 'healthz');
  const r = report.data;
  // Healthy only when the server says so and no check fails beside it.
  const healthy = !!r && r.healthy && r.checks.every((c) => c.status === 'ok');
  return (
    <Card
      title={
        <>
          Health{' '}
          {r && (healthy ? <Badge tone="ok">healthy</Badge> : <Badge tone="bad">needs attention</Badge>)}
        </>
      }
      class="health"
      actions={
        <Button small icon="refresh" busy={report.loading && !!r} onClick={report.reload}>
          Check again
        </Button>
      }
    >
      {!r && report.error && <ErrorPanel error={report.error} retry={report.reload} />}
      {!r && !report.error && <Spinner label="Checking the host" />}
      {r && (
        <>
          <ul class="checks" aria-label="Health checks">
            {r.checks.map((c) => (
              <CheckRow key={c.id} check={c} />
            ))}
            <li class={`check-row ${r.compose.available ? 'check-ok' : 'check-warn'}`} data-check="compose">
              <span class="check-icon" aria-hidden="true">
                <Icon name={r.compose.available ? 'check' : 'info'} size={16} />
              </span>
              <div class="check-text">
                <div>
                  <strong>Compose tool</strong> <span class="sr-only">{r.compose.available ? 'ok' : 'not available'}</span>
                </div>
                <div class="small muted">
                  {r.compose.available ? 'docker compose is available for compose projects.' : `${r.compose.message}: compose projects can be edited but not run.`}
                </div>
              </div>
              <a href={href({ page: 'compose' })} onClick={onLinkClick} class="btn btn-small btn-ghost">
                <span>Compose</span>
              </a>
            </li>
          </ul>
          {report.error && <p class="small text-bad pad">The last check failed: {report.error.message}</p>}
        </>
      )}
    </Card>
  );
}
