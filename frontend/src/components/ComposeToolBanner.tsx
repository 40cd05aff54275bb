// Says, on the compose pages, when the host cannot run compose at all, and
// what to install on this kind of host, before the user writes a project.
import { t } from '../i18n';
import { get } from '../lib/api';
import { composeInstallHint } from '../lib/compose';
import { useResource } from '../lib/hooks';
import type { HealthReport } from '../lib/hosttypes';

export function ComposeToolBanner() {
  const health = useResource((signal) => get<HealthReport>('healthz', { signal }), 'healthz-compose');
  const r = health.data;
  if (!r || r.compose.available) return null;
  const hint = composeInstallHint(r.platform.adapter, r.compose.message);
  return (
    <div class="alert alert-warn compose-tool-banner" role="status">
      <div>
        <strong>{hint.missing}</strong> {t('composeTool.text')}
        <ul class="install-commands">
          {hint.commands.map((c) => (
            <li key={c}>
              <code class="mono">{c}</code>
            </li>
          ))}
        </ul>
        {hint.note && <span class="muted small">{hint.note}</span>}
      </div>
    </div>
  );
}
