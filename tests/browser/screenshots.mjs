#!/usr/bin/env node
// Writes PNG screenshots of the main pages into docs/screenshots/ (make
// screenshots): the real binary and front end against the test Engine, with a
// few demo containers, a volume, a network and a compose project that are
// removed afterwards; the host pages on fake hosts (fakehost.mjs): a systemd
// host for the Docker service and storage, an OpenWrt host with the
// accelerator for its page, and a local registry mirror for image search.
//
//   node tests/browser/screenshots.mjs [--out docs/screenshots] [--only NAME] [--every]
//
// --every also writes the dark, phone and language variants of every page
// (to look at them; the repository keeps the ones the viewports below name).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { acceleratorHost, composeTool, systemdHost } from './fakehost.mjs';
import { checkPrerequisites, docker, engineVar, launchBrowser, REPO, removeContainers, sleep, startServer, unique } from './harness.mjs';
import { startMirror } from './mirror.mjs';

const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const OUT = path.resolve(REPO, arg('--out', 'docs/screenshots'));
const ONLY = arg('--only', '');
const EVERY = args.includes('--every');

checkPrerequisites();
mkdirSync(OUT, { recursive: true });

const tag = unique('shot');
const names = { web: 'web', worker: 'worker', cache: 'cache', old: 'nightly-backup' };
const created = [];
const volume = 'app-data';
const network = 'backend';

async function setUp() {
  await docker('network', 'create', network).catch(() => undefined);
  await docker('volume', 'create', volume).catch(() => undefined);
  const run = async (name, ...rest) => {
    await removeContainers([name]);
    await docker('run', '-d', '--name', name, '--label', `bk-screenshot=${tag}`, ...rest);
    created.push(name);
  };
  await run(names.web, '-p', '127.0.0.1:8080:80', '-v', `${volume}:/www`, '--network', network, 'busybox', 'httpd', '-f', '-p', '80', '-h', '/www');
  await run(
    names.worker,
    '--network',
    network,
    'busybox',
    'sh',
    '-c',
    'i=0; while true; do i=$((i+1)); echo "job $i: processed $((i*7 % 50)) items in $((i*13 % 900))ms"; if [ $((i % 5)) -eq 0 ]; then echo "warning: queue depth $((i % 17)) above soft limit" >&2; fi; sleep 0.5; done',
  );
  await run(names.cache, 'busybox', 'sh', '-c', 'dd if=/dev/zero of=/dev/null bs=1M count=1 2>/dev/null; while true; do sleep 3600; done');
  await run(names.old, 'busybox', 'sh', '-c', 'echo backup done');
  await docker('pause', names.cache);
  const layered = engineVar('BK_TEST_LAYERED_IMAGE');
  if (layered) await docker('pull', '-q', layered).catch(() => undefined);
  await sleep(2500);
}

async function tearDown() {
  await removeContainers(created);
  await docker('network', 'rm', network).catch(() => undefined);
  await docker('volume', 'rm', volume).catch(() => undefined);
}

const SHOP = `services:
  web:
    image: busybox
    command: httpd -f -p 8080
    ports:
      - "127.0.0.1:18088:8080"
    restart: unless-stopped
  worker:
    image: busybox
    command: sh -c 'while true; do echo "order $$RANDOM packed"; sleep 2; done'
    environment:
      QUEUE: orders
`;

async function call(srv, method, rel, body) {
  const res = await fetch(srv.url(`api/${rel}`), {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const doc = await res.json();
  if (!res.ok) throw new Error(`${method} ${rel}: ${doc.message}`);
  return doc.data;
}

// A compose project that runs, and one that only has files.
async function composeProjects(srv) {
  await call(srv, 'POST', 'compose', { name: 'shop', yaml: SHOP, env: 'TZ=UTC\n' });
  await call(srv, 'POST', 'compose/shop/start');
  await call(srv, 'POST', 'compose', { name: 'monitoring', yaml: 'services:\n  probe:\n    image: busybox\n    command: sleep 3600\n' });
}

const REPOS = [
  { name: 'library/nginx', description: 'Official build of Nginx.', stars: 20654, pulls: 1_000_000_000, official: true },
  { name: 'nginxinc/nginx-unprivileged', description: 'Unprivileged NGINX Dockerfiles', stars: 164, pulls: 500_000_000 },
  { name: 'bitnami/nginx', description: 'Bitnami container image for NGINX', stars: 199, pulls: 100_000_000, automated: true },
  { name: 'nginx/nginx-ingress', description: 'NGINX and NGINX Plus Ingress Controllers for Kubernetes', stars: 98, pulls: 1_000_000_000 },
  { name: 'linuxserver/nginx', description: 'An Nginx container, brought to you by LinuxServer.io.', stars: 215, pulls: 10_000_000 },
  { name: 'nginx/unit', description: 'This repository is retired, use the Docker official images', stars: 65, pulls: 10_000_000, updated: '2024-05-01T00:00:00Z' },
];

// The systemd host: Docker running, a data-root with some data, a few mirrors.
function makeSystemdHost() {
  const h = systemdHost();
  const source = path.join(h.host.root, 'var-lib-docker');
  // The server sees this disk at /mnt (targets under /tmp are refused).
  const disk = h.host.bind('/mnt', 'mnt-data');
  for (const dir of ['image/overlay2/l1', 'containers/c1', 'volumes/db/_data']) mkdirSync(path.join(source, dir), { recursive: true });
  writeFileSync(path.join(source, 'image/overlay2/l1/layer.tar'), Buffer.alloc(6 << 20, 1));
  writeFileSync(path.join(source, 'volumes/db/_data/db.sqlite'), Buffer.alloc(2 << 20, 2));
  writeFileSync(path.join(source, 'containers/c1/config.v2.json'), '{}');
  writeFileSync(h.daemonJson, JSON.stringify({ 'data-root': source, 'registry-mirrors': ['https://mirror.example.net'], 'insecure-registries': ['192.168.1.20:5000'] }));
  h.host.touch('systemd/docker.active');
  h.host.touch('systemd/docker.enabled', 'enabled\n');
  return { ...h, source, target: '/mnt/docker' };
}

const shots = [
  { name: 'overview', path: '', wait: '.checks' },
  { name: 'containers', path: 'containers', wait: '#containers-table' },
  { name: 'container-logs', path: `containers/${names.worker}/logs`, wait: '.log-line', settle: 2500 },
  { name: 'container-stats', path: `containers/${names.worker}/stats`, wait: '.chart canvas', settle: 9000 },
  { name: 'container-terminal', path: `containers/${names.worker}/terminal`, wait: '.xterm-rows', type: 'ls /\rcat /etc/hostname\r' },
  { name: 'container-create', path: 'containers/new', wait: 'form.form' },
  { name: 'images', path: 'images', wait: '#images-table' },
  { name: 'networks', path: 'networks', wait: '#networks-table' },
  { name: 'volumes', path: 'volumes', wait: '#volumes-table' },
  { name: 'image-search', path: 'images/search?q=nginx', wait: '.result' },
  { name: 'compose', path: 'compose', wait: '#compose-table .badge' },
  { name: 'compose-project', path: 'compose/shop', wait: '#services-table', settle: 1500 },
  {
    name: 'compose-action',
    path: 'compose/shop',
    wait: '#services-table',
    act: async (page) => {
      await page.getByRole('button', { name: 'Restart', exact: true }).click();
      await page.waitForSelector('section.output[data-action="restart"][data-status="succeeded"] .command-output', { timeout: 60000 });
    },
  },
  { name: 'compose-files', path: 'compose/shop/files', wait: '.check-state' },
  { name: 'compose-new', path: 'compose/new', wait: '.cm-content', edit: 'services:\n  web:\n    image: nginx\n   ports:\n      - "8080:80"\n', wait2: '.cm-error-message' },
  { name: 'audit', path: 'audit', wait: '#audit-table' },
  { name: 'more-menu', path: 'audit', wait: '#audit-table', more: true, phoneOnly: true },
  { name: 'service', path: 'service', server: 'systemd', wait: '.mirrors-card .list-entries' },
  { name: 'storage', path: 'storage', server: 'systemd', wait: '#candidates-table, .candidates', target: true, wait2: '.preflight' },
  { name: 'storage-migration', path: 'storage', server: 'systemd', wait: '.migration', migrate: true, settle: 2500 },
  { name: 'accelerator', path: 'accelerator', server: 'accel', wait: '.profiles' },
  { name: 'accelerator-unsupported', path: 'accelerator', wait: '.accel-unsupported' },
  { name: 'compose-missing', path: 'compose', server: 'nocompose', wait: '.compose-tool-banner' },
  {
    name: 'containers-bulk',
    path: 'containers?group=off',
    wait: '#containers-table',
    act: async (page) => {
      for (const n of [names.worker, names.cache, names.old]) await page.getByRole('checkbox', { name: `Select ${n}` }).check();
      await page.getByRole('region', { name: 'Selected containers' }).getByRole('button', { name: 'Stop' }).click();
      await page.waitForSelector('.bulk-list');
    },
  },
  {
    name: 'prune',
    path: 'networks',
    wait: '#networks-table',
    act: async (page) => {
      await page.getByRole('button', { name: 'Clean up…' }).click();
      await page.waitForSelector('.prune-group[data-kind="volumes"]');
    },
  },
  {
    name: 'keys',
    path: 'volumes',
    wait: '#volumes-table',
    act: async (page) => {
      await page.keyboard.press('?');
      await page.waitForSelector('.keys-sheet');
    },
  },
];

// Every page at desktop size; a few in the dark theme, on a phone and in
// other languages.
const LANGUAGE_PAGES = ['overview', 'containers', 'compose-project'];
const viewports = [
  { suffix: '', width: 1280, height: 820, scheme: 'light' },
  {
    suffix: '-dark',
    width: 1280,
    height: 820,
    scheme: 'dark',
    pages: ['overview', 'containers', 'container-logs', 'container-stats', 'compose-new', 'storage-migration', 'accelerator', 'images', 'containers-bulk', 'prune', 'networks'],
  },
  {
    suffix: '-phone',
    width: 360,
    height: 760,
    scheme: 'light',
    mobile: true,
    pages: ['overview', 'containers', 'container-logs', 'container-terminal', 'images', 'compose-project', 'storage', 'service', 'more-menu', 'containers-bulk', 'volumes', 'networks', 'compose-missing', 'accelerator-unsupported'],
  },
  // The main pages in German (long words) and Chinese (another script), as
  // a browser of that language sees them without a choice made.
  ...[
    ['de', 'de-DE'],
    ['zh', 'zh-CN'],
  ].flatMap(([code, locale]) => [
    { suffix: `-${code}`, width: 1280, height: 820, scheme: 'light', locale, pages: LANGUAGE_PAGES },
    { suffix: `-${code}-phone`, width: 360, height: 760, scheme: 'light', mobile: true, locale, pages: LANGUAGE_PAGES },
  ]),
];

const compose = composeTool();
const mirror = await startMirror(REPOS);
const srv = await startServer({ env: { ...compose.env, BERTH_KEEPER_ULVANE_MIRROR_URL: mirror.url }, pathPrefix: compose.pathPrefix });
const sd = makeSystemdHost();
const sdSrv = await startServer(sd.host.server('systemd'));
const accel = await acceleratorHost();
accel.setUci('calverin.@calverin[0].cache', 'option', ['/mnt/sda1/ulvane']);
const accelSrv = await startServer(accel.server('openwrt'));
// A host whose Docker client lacks the compose plugin.
const noCompose = mkdtempSync(path.join(os.tmpdir(), 'bk-shot-nocompose-'));
const noComposeSrv = await startServer({ env: { DOCKER_CONFIG: noCompose } });
const servers = { main: srv, systemd: sdSrv, accel: accelSrv, nocompose: noComposeSrv };
const browser = await launchBrowser();
let migrated = false;
try {
  await setUp();
  await composeProjects(srv);
  await call(accelSrv, 'POST', 'acceleration/enable');
  for (const vp of viewports) {
    const context = await browser.newContext({
      viewport: { width: vp.width, height: vp.height },
      deviceScaleFactor: vp.mobile ? 2 : 1,
      isMobile: !!vp.mobile,
      hasTouch: !!vp.mobile,
      colorScheme: vp.scheme,
      locale: vp.locale ?? 'en-US',
    });
    const page = await context.newPage();
    for (const s of shots) {
      if (ONLY && !s.name.includes(ONLY)) continue;
      if (vp.pages && !vp.pages.includes(s.name) && !EVERY) continue;
      if (s.phoneOnly && !vp.mobile) continue;
      const server = servers[s.server ?? 'main'];
      if (s.migrate && !migrated) {
        // Held at its last step, so that the copy shows as done and Docker as starting.
        sd.host.touch('block', 'systemctl start docker\n');
        await call(server, 'POST', 'storage/migrate', { target: sd.target, confirm: true });
        migrated = true;
      }
      await page.goto(server.url(s.path));
      await page.waitForSelector(s.wait, { timeout: 20000 });
      if (s.type) {
        await page.waitForSelector('.term-size', { timeout: 10000 });
        await page.locator('.terminal-host').click();
        await page.keyboard.type(s.type, { delay: 5 });
      }
      if (s.edit) {
        await page.locator('.cm-content').click();
        await page.keyboard.press('Control+A');
        await page.keyboard.insertText(s.edit);
      }
      if (s.target) await page.getByLabel('Target directory').fill(migrated ? `${sd.target}-2` : sd.target);
      if (s.wait2) await page.waitForSelector(s.wait2, { timeout: 20000 });
      // The Engine's state as answered, not the moment before the answer.
      await page.waitForSelector('.engine-dot:not(.engine-muted)', { timeout: 20000 });
      if (s.more) await page.getByRole('button', { name: 'More' }).click();
      if (s.act) await s.act(page);
      await sleep(s.settle ?? 800);
      await page.evaluate(() => window.scrollTo(0, 0));
      const file = path.join(OUT, `${s.name}${vp.suffix}.png`);
      await page.screenshot({ path: file, fullPage: !vp.mobile && !s.path.includes('/') && !s.act });
      console.log(`wrote ${path.relative(REPO, file)}`);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await call(srv, 'DELETE', 'compose/shop').catch(() => undefined);
  await tearDown();
  for (const s of Object.values(servers)) await s.stop();
  sd.host.remove();
  accel.remove();
  compose.remove();
  rmSync(noCompose, { recursive: true, force: true });
  await mirror.close();
}
