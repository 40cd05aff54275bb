// Shared pieces of the browser tests, the screenshots and the front-end bench:
// start the real berth-keeper binary on a free loopback port with the built
// front end, drive Debian's Chromium through playwright-core, and reach the
// test Engine with the docker command-line tool.
//
//   const srv = await startServer({ basePath: '/console/' });
//   const browser = await launchBrowser();
//   const page = await browser.newPage();
//   await page.goto(srv.url('containers'));
//   ...
//   await browser.close(); await srv.stop();
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = path.join(REPO, 'frontend', 'dist');
export const CHROMIUM = process.env.BK_CHROMIUM || '/usr/bin/chromium';

// playwright-core is a dependency of the front end's package.
const requireFromFrontend = createRequire(path.join(REPO, 'frontend', 'package.json'));
const { chromium } = requireFromFrontend('playwright-core');

const execFileP = promisify(execFile);

export function binaryPath() {
  const p = process.env.BK_BINARY || path.join('build', 'berth-keeper');
  return path.isAbsolute(p) ? p : path.join(REPO, p);
}

/** Fails with a clear message when something the suite needs is missing. */
export function checkPrerequisites() {
  const missing = [];
  if (!existsSync(binaryPath())) missing.push(`the berth-keeper binary at ${binaryPath()} (make build)`);
  if (!existsSync(path.join(DIST, 'index.html'))) missing.push(`the built front end in ${DIST} (make frontend)`);
  if (!existsSync(CHROMIUM)) missing.push(`Chromium at ${CHROMIUM} (scripts/install-deps)`);
  if (!process.env.DOCKER_HOST) missing.push('DOCKER_HOST of a test Engine (scripts/test-engine start; eval "$(scripts/test-engine env)")');
  if (missing.length) throw new Error(`browser tests cannot run without ${missing.join('; ')}`);
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` until it returns a truthy value; fails after `timeout` ms with `what`. */
export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

/**
 * Starts the binary. env: extra variables (a value of null removes one);
 * pathPrefix: directories put first on PATH (host-tool fakes); prefix: argv
 * run in front of the binary (a private mount namespace, fakehost.mjs);
 * dataDir: the data directory to use (a fresh temporary one by default, removed at stop).
 * Returns { port, origin, base, dataDir, url(rel), stderr(), stop() }.
 */
export async function startServer({ env = {}, basePath = '/apps/berthkeeper/', pathPrefix = [], prefix = [], dataDir: givenDataDir } = {}) {
  const port = await freePort();
  const dataDir = givenDataDir ?? mkdtempSync(path.join(os.tmpdir(), 'bk-browser-data-'));
  const full = {
    PATH: [...pathPrefix, process.env.PATH].join(':'),
    HOME: process.env.HOME ?? '/root',
    DOCKER_HOST: process.env.DOCKER_HOST ?? '',
    BERTH_KEEPER_ADDR: `127.0.0.1:${port}`,
    BERTH_KEEPER_STATIC_ROOT: DIST,
    BERTH_KEEPER_DATA_DIR: dataDir,
    BERTH_KEEPER_BASE_PATH: basePath,
  };
  for (const [k, v] of Object.entries(env)) {
    if (v === null) delete full[k];
    else full[k] = v;
  }
  let stderr = '';
  const argv = [...prefix, binaryPath()];
  const proc = spawn(argv[0], argv.slice(1), { env: full, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-20000);
  });
  let exited = false;
  proc.on('exit', () => (exited = true));
  await waitFor(async () => {
    if (exited) throw new Error(`berth-keeper exited at start: ${stderr}`);
    return accepts(port);
  }, { timeout: 15000, what: 'berth-keeper to listen' });
  const origin = `http://127.0.0.1:${port}`;
  const base = basePath.replace(/^\/*/, '/').replace(/\/*$/, '/');
  return {
    port,
    origin,
    base,
    dataDir,
    url: (rel = '') => origin + base + rel.replace(/^\//, ''),
    stderr: () => stderr,
    async stop() {
      if (!exited) {
        try {
          process.kill(-proc.pid, 'SIGKILL');
        } catch {
          // already gone
        }
        await waitFor(() => exited, { timeout: 10000, what: 'berth-keeper to stop' });
      }
      if (!givenDataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

/** Headless Debian Chromium with a fresh profile (Playwright makes a new temporary one per launch). */
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// ---- the test Engine, through the docker command-line tool ----

const dockerConfig = mkdtempSync(path.join(os.tmpdir(), 'bk-browser-docker-'));
// The folder goes with the test process, however it ends.
process.on('exit', () => rmSync(dockerConfig, { recursive: true, force: true }));

/** Runs the docker tool against the test Engine; resolves with its trimmed output. */
export async function docker(...args) {
  const { stdout } = await execFileP('/usr/bin/docker', args, {
    env: { ...process.env, DOCKER_CONFIG: dockerConfig },
    maxBuffer: 64 << 20,
  });
  return stdout.trim();
}

let counter = 0;
/** A name no other test run uses. */
export function unique(prefix = 'bk-browser') {
  return `${prefix}-${process.pid}-${Date.now().toString(36)}-${counter++}`;
}

/** Removes the named containers, ignoring ones already gone. */
export async function removeContainers(names) {
  if (names.length === 0) return;
  await docker('rm', '-f', ...names).catch(() => undefined);
}

/** The test Engine's variables as `scripts/test-engine env` printed them (for BK_TEST_LAYERED_IMAGE). */
export function engineVar(name) {
  if (process.env[name]) return process.env[name];
  const dir = process.env.BK_TEST_ENGINE_DIR;
  if (!dir) return undefined;
  try {
    const text = readFileSync(path.join(dir, 'env'), 'utf8');
    const m = new RegExp(`${name}=['"]?([^'"\\n]+)`).exec(text);
    return m?.[1];
  } catch {
    return undefined;
  }
}
