// Published ports as chips; a published TCP port links to the same port on
// the host this page was loaded from, in a new tab.
import { t } from '../i18n';
import type { PortMapping } from '../lib/types';

export interface PortChip {
  text: string;
  /** The port on the host, for a link; undefined when not published or not TCP. */
  linkPort?: number;
}

/** "8080→80/tcp", with the host address when it is not a wildcard; duplicates of IPv4/IPv6 wildcards folded. */
export function portChips(ports: PortMapping[] | null | undefined): PortChip[] {
  const seen = new Set<string>();
  const out: PortChip[] = [];
  for (const p of ports ?? []) {
    const ip = p.ip && p.ip !== '0.0.0.0' && p.ip !== '::' ? `${p.ip.includes(':') ? `[${p.ip}]` : p.ip}:` : '';
    const text = p.publicPort ? `${ip}${p.publicPort}→${p.privatePort}/${p.type}` : `${p.privatePort}/${p.type}`;
    if (seen.has(text)) continue;
    seen.add(text);
    out.push({ text, linkPort: p.publicPort && p.type === 'tcp' ? p.publicPort : undefined });
  }
  return out;
}

/** http://HOST:PORT/ with the host name of the page (an IPv6 address keeps its brackets). */
export function portURL(port: number, pageHost = location.hostname): string {
  return `http://${pageHost}:${port}/`;
}

export function PortChips({ chips }: { chips: PortChip[] }) {
  return (
    <>
      {chips.map((c) =>
        c.linkPort ? (
          <a class="chip chip-link" key={c.text} href={portURL(c.linkPort)} target="_blank" rel="noopener noreferrer" title={t('ports.open', { url: portURL(c.linkPort) })}>
            {c.text}
          </a>
        ) : (
          <span class="chip" key={c.text} title={c.text}>
            {c.text}
          </span>
        ),
      )}
    </>
  );
}
