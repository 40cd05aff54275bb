// Pages that do what they say: pulls and creates as the form reads, logs that
// keep following and always finish, dialogs and navigation that are safe and
// reachable. Real binary, real browser, the test Engine and its registry.
//
//   BK_BINARY=$PWD/build/berth-keeper node --test --test-concurrency=1 tests/browser/pages.test.mjs
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { checkPrerequisites, docker, engineVar, launchBrowser, removeContainers, startServer, unique, waitFor } from './harness.mjs';

checkPrerequisites();

const created = [];
const images = [];
let browser;
let srv;
before(async () => {
  browser = await launchBrowser();
  srv = await startServer();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  await removeContainers(created);
  if (images.length) await docker('rmi', '-f', ...images).catch(() => undefined);
});

async function newPage(viewport = { width: 1366, height: 900 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

async function container(args) {
  const name = unique('bk-pages');
  created.push(name);
  await docker('run', '-d', '--name', name, ...args);
  return name;
}

// An image only in the test registry (host:port/repo:tag), not on the Engine.
async function registryOnly(tag) {
  const registry = engineVar('BK_TEST_REGISTRY');
  assert.ok(registry, 'BK_TEST_REGISTRY of the test Engine');
  const repo = `${registry}/bk-pages/${unique('img')}`;
  const ref = `${repo}:${tag}`;
  await docker('tag', 'busybox', ref);
  await docker('push', ref);
  await docker('rmi', ref);
  images.push(ref);
  return { repo, ref };
}

const exists = async (name) => (await docker('ps', '-a', '--filter', `name=^/${name}$`, '--format', '{{.Names}}')) === name;

describe('images and create', () => {
  test('the Tag field applies to an image of a registry with a port', async () => {
    const { repo, ref } = await registryOnly('v2');
    const page = await newPage();
    await page.goto(srv.url('images'));
    await page.getByLabel('Image', { exact: true }).fill(repo);
    await page.getByLabel('Tag', { exact: true }).fill('v2');
    await page.locator('.pull-ref', { hasText: ref }).waitFor();
    await page.getByRole('button', { name: 'Pull' }).click();
    await page.locator('.pull-progress[data-state="complete"]').waitFor({ timeout: 60000 });
    assert.notEqual(await docker('image', 'inspect', '-f', '{{.Id}}', ref), '');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('create with an image the Engine lacks offers "Pull and create" and then runs it', async () => {
    const { ref } = await registryOnly('v1');
    const name = unique('bk-pages-pulled');
    created.push(name);
    const page = await newPage();
    await page.goto(srv.url('containers/new'));
    await page.getByLabel('Image', { exact: true }).fill(ref);
    await page.getByLabel('Name', { exact: true }).fill(name);
    await page.getByLabel('Command', { exact: true }).fill('sleep 3600');
    await page.getByRole('button', { name: 'Create container' }).click();
    const offer = page.locator('.create-missing');
    await offer.waitFor();
    assert.match(await offer.innerText(), /is not on this host/);
    await offer.getByRole('button', { name: 'Pull and create' }).click();
    await page.waitForURL(/\/containers\/[0-9a-f]{12,}/, { timeout: 60000 });
    await waitFor(async () => (await docker('inspect', '-f', '{{.State.Running}}', name)) === 'true', { what: 'the pulled container runs' });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a start that fails right after create says why and removes the leftover on request', async () => {
    const name = unique('bk-pages-nostart');
    created.push(name);
    const page = await newPage();
    await page.goto(srv.url('containers/new'));
    await page.getByLabel('Image', { exact: true }).fill('busybox');
    await page.getByLabel('Name', { exact: true }).fill(name);
    await page.getByLabel('Command', { exact: true }).fill('/no/such/program');
    await page.getByRole('button', { name: 'Create container' }).click();
    const leftover = page.locator('.create-leftover');
    await leftover.waitFor();
    assert.match(await leftover.innerText(), /did not start: The command it should run does not exist in the image/);
    assert.ok(page.url().includes('/containers/new'), 'the form stays open');
    assert.ok(await exists(name), 'the created container is there');
    await leftover.getByRole('button', { name: 'Remove the leftover container' }).click();
    await leftover.waitFor({ state: 'detached' });
    await waitFor(async () => !(await exists(name)), { what: 'the leftover is removed' });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('logs', () => {
  test('a followed log attaches again after a restart, with a marker line', async () => {
    const name = await container(['busybox', 'sh', '-c', 'echo run-$(date +%s%N); sleep 3600']);
    const page = await newPage();
    await page.goto(srv.url(`containers/${name}/logs`));
    await page.locator('.log-line', { hasText: 'run-' }).first().waitFor();
    await page.locator('.logs-status', { hasText: 'Following live' }).waitFor();
    await docker('restart', '-t', '0', name);
    await page.locator('.log-line.log-marker', { hasText: 'started again' }).waitFor({ timeout: 20000 });
    await waitFor(async () => (await page.locator('.log-line', { hasText: 'run-' }).count()) === 2, { what: 'the second run line' });
    await page.locator('.logs-status', { hasText: 'Following live' }).waitFor();
    // Stop and start: the status says it waits, then it follows again.
    await docker('stop', '-t', '0', name);
    await page.locator('.logs-status', { hasText: 'when it runs again' }).waitFor();
    await docker('start', name);
    await waitFor(async () => (await page.locator('.log-line', { hasText: 'run-' }).count()) === 3, { what: 'the third run line' });
    assert.equal(await page.locator('.log-line.log-marker').count(), 2);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('"Last lines" of a quiet running container finish; the log downloads; lines wrap', async () => {
    const long = 'x'.repeat(400);
    const name = await container(['busybox', 'sh', '-c', `echo quiet-1; echo ${long}; sleep 3600`]);
    const page = await newPage();
    await page.goto(srv.url(`containers/${name}/logs`));
    await page.locator('.log-line', { hasText: 'quiet-1' }).waitFor();
    await page.getByRole('button', { name: 'Last lines' }).click();
    await page.locator('.logs-status', { hasText: 'End of log.' }).waitFor({ timeout: 10000 });
    await page.locator('.log-line', { hasText: 'quiet-1' }).waitFor();

    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download' }).click()]);
    const text = await readFile(await download.path(), 'utf8');
    assert.match(text, /quiet-1\n/);
    assert.ok(text.includes(long));
    assert.match(download.suggestedFilename(), /\.log$/);

    const longLine = page.locator('.log-line', { hasText: long });
    const before = (await longLine.boundingBox()).height;
    await page.getByLabel('Wrap lines').check();
    await waitFor(async () => (await longLine.boundingBox()).height > before * 2, { what: 'the long line wraps' });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the remove dialog of a running container starts on Cancel: Enter keeps the container', async () => {
  const name = await container(['busybox', 'sleep', '3600']);
  const page = await newPage();
  await page.goto(srv.url(`containers/${name}`));
  await page.getByRole('button', { name: `Remove ${name}` }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'hidden' });
  assert.ok(await exists(name), 'the container is still there');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

describe('navigation reaches every page at every width', () => {
  const PAGES = [
    ['Overview', /\/$/],
    ['Containers', /\/containers$/],
    ['Images', /\/images$/],
    ['Compose', /\/compose$/],
    ['Networks', /\/networks$/],
    ['Volumes', /\/volumes$/],
    ['Docker service', /\/service$/],
    ['Storage', /\/storage$/],
    ['Accelerator', /\/accelerator$/],
    ['Terminal audit', /\/audit$/],
  ];
  for (const [width, height] of [
    [390, 844],
    [800, 600],
    [1366, 600],
  ]) {
    test(`at ${width} px every page is a visible link away`, async () => {
      const page = await newPage({ width, height });
      await page.goto(srv.url('overview'));
      const nav = page.getByRole('navigation', { name: 'Main' });
      for (const [label, url] of PAGES) {
        let link = nav.getByRole('link', { name: label, exact: true });
        if (!(await link.isVisible())) {
          // On a phone the rest sits behind "More".
          await nav.getByRole('button', { name: 'More' }).click();
          link = nav.locator('.more-sheet').getByRole('link', { name: label, exact: true });
        }
        // No scrolling of the navigation itself: a strip with a hidden scroll bar is no way to reach a page.
        const box = await link.boundingBox();
        assert.ok(box, `${label} has a box`);
        const inView = await link.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const x = r.left + r.width / 2;
          const y = r.top + r.height / 2;
          const hit = document.elementFromPoint(x, y);
          return x >= 0 && x <= innerWidth && y >= 0 && y <= innerHeight && !!hit && el.contains(hit);
        });
        assert.ok(inView, `${label} is visible and not covered at ${width} px`);
        await link.click();
        await page.waitForURL(url);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
