// Known failures of the Engine, the registries and the compose tool, said in
// one plain sentence. The raw text stays available as the details.
import { t, type Key } from '../i18n';

const RULES: [RegExp, Key][] = [
  [/docker compose plugin is not available|docker: 'compose' is not a docker command|unknown command "compose"/i, 'error.composeMissing'],
  [/lookup [^ ]+( on [^ ]+)?: (no such host|server misbehaving|temporary failure|i\/o timeout)|temporary failure in name resolution|dial tcp: lookup /i, 'error.dns'],
  [/port is already allocated|address already in use|bind: address/i, 'error.portInUse'],
  [/no such image/i, 'error.noImage'],
  [/executable file not found|exec: "[^"]*": (stat [^:]+: )?no such file|exec format error/i, 'error.noCommand'],
  [/open [^ ]*compose\.ya?ml: no such file or directory|no configuration file provided/i, 'error.noComposeFile'],
  [/no such container/i, 'error.noContainer'],
  [/is already in use by container|conflict: .*name/i, 'error.nameTaken'],
  [/connection refused/i, 'error.refused'],
  [/context deadline exceeded|i\/o timeout|timed out|timeout exceeded/i, 'error.timeout'],
  [/permission denied/i, 'error.permission'],
  [/no space left on device/i, 'error.diskFull'],
  [/manifest unknown|manifest for .* not found|not found: manifest/i, 'error.noManifest'],
  [/pull access denied|unauthorized|authentication required/i, 'error.registryDenied'],
];

export interface PlainError {
  /** One sentence for people; the raw text when no rule knows it. */
  text: string;
  /** Whether `text` replaced the raw text (which then belongs behind "details"). */
  plain: boolean;
}

export function plainError(raw: string): PlainError {
  for (const [re, key] of RULES) if (re.test(raw)) return { text: t(key), plain: true };
  return { text: raw, plain: false };
}
