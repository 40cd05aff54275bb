// Compose projects: their records, and where in a compose file the server's
// validation message points.
import { t } from '../i18n';

export interface ComposeFile {
  name: string;
  content?: string;
  primary?: boolean;
}

export interface ComposePort {
  url?: string;
  targetPort?: number;
  publishedPort?: number;
  protocol?: string;
}

export interface ComposeService {
  name: string;
  status: string;
  rawStatus?: string;
  containerId?: string;
  image?: string;
  health?: string;
  exitCode?: number;
  ports?: ComposePort[];
}

export interface Project {
  name: string;
  path: string;
  yaml?: string;
  env?: string;
  primaryFile?: string;
  files?: ComposeFile[];
  updatedAt: string;
  /** running, partial, exited, stopped, unknown or error (list only). */
  status?: string;
  statusMessage?: string;
  services?: ComposeService[];
}

export interface CommandResult {
  stdout: string;
  stderr: string;
  exitCode: number;
}

export interface BuildTask {
  id: string;
  projectName: string;
  status: 'running' | 'succeeded' | 'failed' | 'canceled' | string;
  error?: string;
  startedAt: string;
  finishedAt?: string;
  eventCount: number;
}

export interface BuildLine {
  taskId: string;
  sequence: number;
  line: string;
  stream: 'stdout' | 'stderr' | string;
  timestamp: string;
}

export interface ValidationResult {
  valid: boolean;
  services: string[];
  message?: string;
}

export interface ErrorSpot {
  /** 1-based line of the text. */
  line: number;
  /** 1-based column, when the message names one. */
  column?: number;
}

const indentOf = (line: string) => line.length - line.trimStart().length;
const isKeyLine = (line: string) => line.trim() !== '' && !line.trimStart().startsWith('#');

/** The 1-based line of the top-level "services" key, or 0. */
function servicesLine(lines: string[]): number {
  const i = lines.findIndex((l) => /^(["']?)services\1\s*:/.test(l));
  return i + 1;
}

/** The 1-based line of a service's key under "services", or the line of "services", or 0. */
function serviceLine(lines: string[], name: string): number {
  const start = servicesLine(lines);
  if (!start) return 0;
  let best = 0;
  let bestIndent = Infinity;
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const key = new RegExp(`^\\s+(["']?)\\s*${escaped}\\s*\\1\\s*:`);
  for (let i = start; i < lines.length; i++) {
    const l = lines[i];
    if (!isKeyLine(l)) continue;
    if (indentOf(l) === 0) break; // the next top-level key
    if (key.test(l) && indentOf(l) < bestIndent) {
      best = i + 1;
      bestIndent = indentOf(l);
    }
  }
  return best || start;
}

/**
 * Where the validation message of the server points in `text`: the parser
 * names a line and a column; a service whose definition is wrong is found by
 * its key under "services"; messages about "services" itself point at that
 * key. Null when the message is about the whole document.
 */
export function errorSpot(message: string, text: string): ErrorSpot | null {
  const lines = text.split(/\r?\n/);
  const at = /^yaml: line (\d+)(?:, column (\d+))?:/.exec(message);
  if (at) {
    const line = Math.min(Math.max(1, Number(at[1])), lines.length);
    return at[2] ? { line, column: Number(at[2]) } : { line };
  }
  const svc = /^compose service ("(?:[^"\\]|\\.)*") must/.exec(message);
  if (svc) {
    let name: string;
    try {
      name = JSON.parse(svc[1]);
    } catch {
      name = svc[1].slice(1, -1);
    }
    const line = serviceLine(lines, name);
    return line ? { line } : null;
  }
  if (/^compose services? /.test(message)) {
    const line = servicesLine(lines);
    return line ? { line } : null;
  }
  return null;
}

/** What to install so that compose works, for the host kind and the health report's compose message. */
export interface ComposeInstallHint {
  missing: string;
  commands: string[];
  note?: string;
}

export function composeInstallHint(adapter: string, message: string): ComposeInstallHint {
  const noCli = /docker CLI is not available/i.test(message);
  if (adapter === 'openwrt') {
    return noCli
      ? { missing: t('composeTool.noCli'), commands: ['apk add docker docker-compose', 'opkg install docker docker-compose'], note: t('composeTool.openwrtNote') }
      : { missing: t('composeTool.noPlugin'), commands: ['apk add docker-compose', 'opkg install docker-compose'], note: t('composeTool.openwrtNote') };
  }
  return noCli
    ? {
        missing: t('composeTool.noCli'),
        commands: ['apt install docker-ce-cli docker-compose-plugin'],
        note: t('composeTool.cliNote'),
      }
    : {
        missing: t('composeTool.noPlugin'),
        commands: ['apt install docker-compose-plugin'],
        note: t('composeTool.pluginNote'),
      };
}
