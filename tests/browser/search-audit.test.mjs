// Image search against a local registry mirror, with a pull started from a
// result; and the terminal audit page listing the session a terminal just
// opened and closed.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { checkPrerequisites, docker, engineVar, launchBrowser, removeContainers, startServer, unique, waitFor } from './harness.mjs';
import { startMirror } from './mirror.mjs';

checkPrerequisites();

let browser, srv, mirror;
const created = [];
const layered = engineVar('BK_TEST_LAYERED_IMAGE');
const repo = layered?.replace(/:[^:/]+$/, '');
before(async () => {
  assert.ok(layered, 'BK_TEST_LAYERED_IMAGE of the test Engine');
  // The mirror names the test registry's image, so that its pull works offline.
  mirror = await startMirror([
    { name: repo, description: 'A three-layer test image', stars: 1234, pulls: 5_600_000, official: true },
    { name: 'bk-test/layered-tools', description: 'Not pulled here', stars: 3, automated: true },
    { name: 'unrelated/thing', description: 'Never matches' },
  ]);
  srv = await startServer({ env: { BERTH_KEEPER_ULVANE_MIRROR_URL: mirror.url } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  await mirror?.close();
  await removeContainers(created);
});

async function newPage() {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

test('image search shows the mirror\'s results, and a pull starts from one', async () => {
  await docker('rmi', '-f', layered).catch(() => undefined);
  const page = await newPage();
  await page.goto(srv.url('images'));
  await page.getByRole('link', { name: 'Search registries' }).click();
  await page.getByRole('searchbox', { name: 'Search images' }).fill('layered');
  await page.getByRole('searchbox', { name: 'Search images' }).press('Enter');
  const results = page.getByRole('list', { name: 'Search results' }).locator('.result');
  await results.first().waitFor();
  assert.deepEqual(await results.evaluateAll((els) => els.map((e) => e.dataset.name)), [repo, 'bk-test/layered-tools']);
  assert.equal(await page.locator('.source').getAttribute('data-source'), 'ulvane');
  const first = results.first();
  assert.match(await first.innerText(), /official/);
  assert.match(await first.innerText(), /1\.2K/);
  assert.match(await first.innerText(), /5\.6M pulls/);
  assert.match(await results.nth(1).innerText(), /automated/);
  assert.ok(mirror.queries.some((q) => q.includes('query=layered')), mirror.queries.join(' '));
  assert.match(new URL(page.url()).search, /q=layered/);

  await first.getByRole('button', { name: `Pull ${repo}` }).click();
  const progress = page.locator('.search-pull .pull-progress');
  await progress.and(page.locator('[data-state="complete"]')).waitFor({ timeout: 60000 });
  assert.ok((await progress.locator('.layer').count()) >= 2);
  assert.notEqual(await docker('image', 'inspect', '-f', '{{.Id}}', layered), '');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the audit page lists the session a terminal just opened and closed', async () => {
  const name = unique('bk-ui-audit');
  created.push(name);
  await docker('run', '-d', '--name', name, 'busybox', 'sleep', '3600');
  const page = await newPage();
  await page.goto(srv.url(`containers/${name}/terminal`));
  await waitFor(async () => /#\s*$/m.test(await page.locator('.xterm-rows').innerText()), { what: 'the shell prompt' });
  // Leaving the page ends the session.
  await page.getByRole('link', { name: 'Terminal audit' }).click();
  const rows = page.locator(`#audit-table [role=row][data-container="${name}"]`);
  await rows.first().waitFor();
  const open = rows.and(page.locator('[data-event="open"]'));
  assert.match(await open.innerText(), /\/bin\/sh/);
  assert.match(await open.innerText(), /\d+×\d+/);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await rows.and(page.locator('[data-event="close"]')).waitFor({ timeout: 15000 });
  // Newest first: the end of the session above its start.
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.event)), ['close', 'open']);

  await page.getByRole('button', { name: `Show only ${name}` }).first().click();
  await page.getByLabel('Event').selectOption('open');
  await waitFor(async () => (await page.locator('#audit-table [role=row][data-event]').evaluateAll((els) => els.map((e) => `${e.dataset.event} ${e.dataset.container}`))).join() === `open ${name}`, {
    what: 'only the open event of the container',
  });
  assert.match(new URL(page.url()).search, new RegExp(`container=${name}.*event=open`));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
