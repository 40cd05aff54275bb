// Fake hosts for the browser tests and the screenshots: the host-tool fakes of
// tests/fakes (uci, systemctl, the init scripts, the accelerator daemon) in a
// private bin directory, their state in a temporary directory named by
// BK_FAKE_STATE, and, where fixed host paths matter (/etc/init.d,
// /etc/docker), temporary directories bound over them in a private mount
// namespace, so that the host's own files are neither read nor touched.
//
//   const host = new FakeHost(['systemctl']);
//   const etcDocker = host.bind('/etc/docker', 'etc-docker');
//   const srv = await startServer(host.server('systemd'));
//   ...
//   await srv.stop(); host.remove();
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { REPO } from './harness.mjs';

export const FAKES = path.join(REPO, 'tests', 'fakes');

const quote = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

export class FakeHost {
  constructor(tools) {
    this.root = mkdtempSync(path.join(os.tmpdir(), 'bk-browser-host-'));
    this.bin = path.join(this.root, 'bin');
    this.state = path.join(this.root, 'state');
    mkdirSync(this.bin);
    mkdirSync(this.state);
    for (const tool of tools) symlinkSync(path.join(FAKES, tool), path.join(this.bin, tool));
    this.binds = new Map();
    this.daemons = [];
    // Whether systemd runs the host (/run/systemd/system exists): with the
    // systemctl fake the server gets a /run of its own that says so unless
    // this is set false; null leaves /run alone.
    this.systemdBooted = tools.includes('systemctl') ? true : null;
  }

  /** A temporary directory that the server sees at `target`. */
  bind(target, name) {
    const dir = path.join(this.root, name);
    mkdirSync(dir, { recursive: true });
    this.binds.set(target, dir);
    return dir;
  }

  installInitScript(dir, name, fake = 'docker-init') {
    symlinkSync(path.join(FAKES, fake), path.join(dir, name));
  }

  /** startServer options for a server on this host. */
  server(platform, { env = {}, pathPrefix = [], ...rest } = {}) {
    const steps = [];
    if (this.systemdBooted !== null) {
      steps.push('/usr/bin/mount -t tmpfs tmpfs /run');
      if (this.systemdBooted) steps.push('/usr/bin/mkdir -p /run/systemd/system');
    }
    for (const [target, dir] of this.binds) steps.push(`/usr/bin/mount --bind ${quote(dir)} ${quote(target)}`);
    const mounts = steps.join(' && ');
    return {
      ...rest,
      env: { BK_FAKE_STATE: this.state, BERTH_KEEPER_PLATFORM: platform, ...env },
      pathPrefix: [this.bin, ...pathPrefix],
      prefix: mounts ? ['/usr/bin/unshare', '-m', '--', '/bin/sh', '-c', `${mounts} && exec "$0"`] : [],
    };
  }

  touch(rel, text = '') {
    const p = path.join(this.state, rel);
    mkdirSync(path.dirname(p), { recursive: true });
    writeFileSync(p, text);
  }

  /** Sets a UCI option ("dockerd.globals.data_root") of the fake uci. */
  setUci(option, kind, values) {
    const [pkg, ...key] = option.split('.');
    this.touch(`uci/config/${pkg}/${key.join('.')}`, `${kind}\n${values.map((v) => `${v}\n`).join('')}`);
  }

  /** The host commands run so far, "NAME ARG ARG". */
  calls() {
    const p = path.join(this.state, 'calls');
    return existsSync(p) ? readFileSync(p, 'utf8').split('\n').filter(Boolean).map((l) => l.replaceAll('\t', ' ')) : [];
  }

  /** Starts the fake accelerator daemon (its admin API); resolves with its port. */
  async startCalverin() {
    const daemon = spawn(path.join(FAKES, 'Calverin'), ['serve'], { env: { BK_FAKE_STATE: this.state }, stdio: ['ignore', 'pipe', 'inherit'] });
    this.daemons.push(daemon);
    const first = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: daemon.stdout });
      lines.once('line', resolve);
      daemon.once('exit', (code) => reject(new Error(`the fake accelerator daemon exited with ${code}`)));
    });
    return Number(first);
  }

  remove() {
    for (const d of this.daemons) d.kill('SIGKILL');
    // A fake still waiting on a "block" file may write its last state while this runs.
    rmSync(path.join(this.state, 'block'), { force: true });
    rmSync(this.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

/** A systemd host (systemctl) whose /etc/docker is a temporary directory; returns the host and that directory. */
export function systemdHost() {
  const host = new FakeHost(['systemctl']);
  const etcDocker = host.bind('/etc/docker', 'etc-docker');
  return { host, etcDocker, daemonJson: path.join(etcDocker, 'daemon.json') };
}

/**
 * An OpenWrt host (uci, the dockerd init script) with the accelerator's
 * package installed and stopped: its init script, its daemon on PATH and the
 * fake daemon's admin API on a free port that UCI names.
 */
export async function acceleratorHost() {
  const host = new FakeHost(['uci', 'Calverin']);
  const initD = host.bind('/etc/init.d', 'init.d');
  host.installInitScript(initD, 'dockerd');
  host.installInitScript(initD, 'calverin', 'calverin-init');
  const port = await host.startCalverin();
  host.setUci('calverin.@calverin[0].adminport', 'option', [String(port)]);
  return host;
}

/**
 * The compose tool for a server: a bin directory whose `docker` is Debian's
 * client, and a DOCKER_CONFIG whose cli-plugins/ holds the compose shim of
 * tests/fakes (over Debian's docker-compose v1). Returns startServer options
 * ({ env, pathPrefix }) and a remove().
 */
export function composeTool() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'bk-browser-compose-'));
  const plugins = path.join(root, 'config', 'cli-plugins');
  mkdirSync(plugins, { recursive: true });
  writeFileSync(path.join(plugins, 'docker-compose'), readFileSync(path.join(FAKES, 'docker-cli-plugins', 'docker-compose')), { mode: 0o755 });
  mkdirSync(path.join(root, 'bin'));
  symlinkSync('/usr/bin/docker', path.join(root, 'bin', 'docker'));
  return {
    env: { DOCKER_CONFIG: path.join(root, 'config') },
    pathPrefix: [path.join(root, 'bin')],
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}
