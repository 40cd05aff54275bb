// Known failures of the Engine, the registries and the compose tool, said in
// one plain sentence. The raw text stays available as the details.

const RULES: [RegExp, string][] = [
  [/docker compose plugin is not available|docker: 'compose' is not a docker command|unknown command "compose"/i, 'The Docker Compose plugin is not installed on this host.'],
  [/lookup [^ ]+( on [^ ]+)?: (no such host|server misbehaving|temporary failure|i\/o timeout)|temporary failure in name resolution|dial tcp: lookup /i, 'The registry could not be reached: this host cannot resolve its name (no internet connection or DNS).'],
  [/port is already allocated|address already in use|bind: address/i, 'A host port it publishes is already in use by another container or program.'],
  [/no such image/i, 'The image is not on this host.'],
  [/executable file not found|exec: "[^"]*": (stat [^:]+: )?no such file|exec format error/i, 'The command it should run does not exist in the image (or is not a program for this machine).'],
  [/open [^ ]*compose\.ya?ml: no such file or directory|no configuration file provided/i, 'The project has no compose file on disk.'],
  [/no such container/i, 'The container no longer exists.'],
  [/is already in use by container|conflict: .*name/i, 'The name is already taken by another container.'],
  [/connection refused/i, 'The connection was refused: the service at the other end does not listen.'],
  [/context deadline exceeded|i\/o timeout|timed out|timeout exceeded/i, 'The request took too long and was given up.'],
  [/permission denied/i, 'Permission was denied.'],
  [/no space left on device/i, 'The disk is full.'],
  [/manifest unknown|manifest for .* not found|not found: manifest/i, 'The registry has no image with that name and tag.'],
  [/pull access denied|unauthorized|authentication required/i, 'The registry refused access: the image does not exist or needs a login.'],
];

export interface PlainError {
  /** One sentence for people; the raw text when no rule knows it. */
  text: string;
  /** Whether `text` replaced the raw text (which then belongs behind "details"). */
  plain: boolean;
}

export function plainError(raw: string): PlainError {
  for (const [re, text] of RULES) if (re.test(raw)) return { text, plain: true };
  return { text: raw, plain: false };
}
