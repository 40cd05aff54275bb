#!/usr/bin/env node
// Writes PNG screenshots of the main pages into docs/screenshots/ (make
// screenshots): the real binary and front end against the test Engine, with a
// few demo containers, a volume and a network that are removed afterwards.
//
//   node tests/browser/screenshots.mjs [--out docs/screenshots] [--only NAME]
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { checkPrerequisites, docker, engineVar, launchBrowser, REPO, removeContainers, sleep, startServer, unique } from './harness.mjs';

const args = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const OUT = path.resolve(REPO, arg('--out', 'docs/screenshots'));
const ONLY = arg('--only', '');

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

const shots = [
  { name: 'overview', path: '', wait: '.usage-totals' },
  { name: 'containers', path: 'containers', wait: '#containers-table' },
  { name: 'container-logs', path: `containers/${names.worker}/logs`, wait: '.log-line', settle: 2500 },
  { name: 'container-stats', path: `containers/${names.worker}/stats`, wait: '.chart canvas', settle: 9000 },
  { name: 'container-terminal', path: `containers/${names.worker}/terminal`, wait: '.xterm-rows', type: 'ls /\rcat /etc/hostname\r' },
  { name: 'container-create', path: 'containers/new', wait: 'form.form' },
  { name: 'images', path: 'images', wait: '#images-table' },
  { name: 'networks', path: 'networks', wait: '#networks-table' },
  { name: 'volumes', path: 'volumes', wait: '#volumes-table' },
];

// Every page at desktop size; a few in the dark theme and on a phone.
const viewports = [
  { suffix: '', width: 1280, height: 820, scheme: 'light' },
  { suffix: '-dark', width: 1280, height: 820, scheme: 'dark', pages: ['overview', 'containers', 'container-logs', 'container-stats'] },
  { suffix: '-phone', width: 360, height: 760, scheme: 'light', mobile: true, pages: ['overview', 'containers', 'container-logs', 'container-terminal', 'images'] },
];

const srv = await startServer();
const browser = await launchBrowser();
try {
  await setUp();
  for (const vp of viewports) {
    const context = await browser.newContext({
      viewport: { width: vp.width, height: vp.height },
      deviceScaleFactor: vp.mobile ? 2 : 1,
      isMobile: !!vp.mobile,
      hasTouch: !!vp.mobile,
      colorScheme: vp.scheme,
    });
    const page = await context.newPage();
    for (const s of shots) {
      if (ONLY && !s.name.includes(ONLY)) continue;
      if (vp.pages && !vp.pages.includes(s.name)) continue;
      await page.goto(srv.url(s.path));
      await page.waitForSelector(s.wait, { timeout: 20000 });
      if (s.type) {
        await page.waitForSelector('.term-size', { timeout: 10000 });
        await page.locator('.terminal-host').click();
        await page.keyboard.type(s.type, { delay: 5 });
      }
      await sleep(s.settle ?? 800);
      await page.evaluate(() => window.scrollTo(0, 0));
      const file = path.join(OUT, `${s.name}${vp.suffix}.png`);
      await page.screenshot({ path: file, fullPage: !vp.mobile && !s.path.includes('/') });
      console.log(`wrote ${path.relative(REPO, file)}`);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await tearDown();
  await srv.stop();
}
