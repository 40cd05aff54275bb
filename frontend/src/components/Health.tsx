// The health report of the overview: the six checks of /healthz with their
// status and message, each with a way to the page where the user can act, and
// whether the compose tool can be used. Checked when the overview opens and
// again on demand.
import { t, type Key } from '../i18n';
import { get } from '../lib/api';
import { useResource } from '../lib/hooks';
import type { HealthCheck, HealthReport } from '../lib/hosttypes';
import { href, onLinkClick, type Route } from '../lib/router';
import { Icon } from './icons';
import { Badge, Button, Card, ErrorPanel, Spinner } from './ui';

/** Where each action of the report leads: a page, and the part of it. */
const ACTIONS: Record<string, { to: Route; hash?: string; label: Key }> = {
  'start-service': { to: { page: 'service' }, label: 'route.service' },
  'service-settings': { to: { page: 'service' }, label: 'health.serviceControl' },
  settings: { to: { page: 'service' }, hash: 'settings', label: 'health.dockerSettings' },
  storage: { to: { page: 'storage' }, label: 'route.storage' },
  mirrors: { to: { page: 'service' }, hash: 'mirrors', label: 'health.mirrors' },
};

function ActionLink({ check }: { check: HealthCheck }) {
  const a = ACTIONS[check.action];
  if (!a) return null;
  const ok = check.status === 'ok';
  return (
    <a href={href(a.to) + (a.hash ? `#${a.hash}` : '')} onClick={onLinkClick} class={`btn btn-small ${ok ? 'btn-ghost' : 'btn-default'}`}>
      <span>{ok ? t(a.label) : t('health.fixIn', { place: t(a.label) })}</span>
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
          <strong>{check.label}</strong> <span class="sr-only">{ok ? t('health.ok') : t('health.error')}</span>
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
          {t('health.title')}{' '}
          {r && (healthy ? <Badge tone="ok">{t('state.healthy')}</Badge> : <Badge tone="bad">{t('health.attention')}</Badge>)}
        </>
      }
      class="health"
      actions={
        <Button small icon="refresh" busy={report.loading && !!r} onClick={report.reload}>
          {t('health.again')}
        </Button>
      }
    >
      {!r && report.error && <ErrorPanel error={report.error} retry={report.reload} />}
      {!r && !report.error && <Spinner label={t('health.checking')} />}
      {r && (
        <>
          <ul class="checks" aria-label={t('health.checks')}>
            {r.checks.map((c) => (
              <CheckRow key={c.id} check={c} />
            ))}
            <li class={`check-row ${r.compose.available ? 'check-ok' : 'check-warn'}`} data-check="compose">
              <span class="check-icon" aria-hidden="true">
                <Icon name={r.compose.available ? 'check' : 'info'} size={16} />
              </span>
              <div class="check-text">
                <div>
                  <strong>{t('health.composeTool')}</strong> <span class="sr-only">{r.compose.available ? t('health.ok') : t('health.notAvailable')}</span>
                </div>
                <div class="small muted">
                  {r.compose.available ? t('health.composeOk') : t('health.composeMissing', { message: r.compose.message })}
                </div>
              </div>
              <a href={href({ page: 'compose' })} onClick={onLinkClick} class="btn btn-small btn-ghost">
                <span>{t('nav.compose')}</span>
              </a>
            </li>
          </ul>
          {report.error && <p class="small text-bad pad">{t('health.lastFailed')} {report.error.message}</p>}
        </>
      )}
    </Card>
  );
}
