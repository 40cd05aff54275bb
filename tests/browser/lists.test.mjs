// The lists in the browser against the real binary and the test Engine:
// bulk stop and remove of 20 containers with a failure kept in view, sorting
// kept in the address, containers grouped by compose project, published
// ports that open on the page's host, links between containers, images,
// networks and volumes, image use marks, and the list keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { checkPrerequisites, docker, launchBrowser, removeContainers, startServer, unique, waitFor } from './harness.mjs';

checkPrerequisites();

const created = { containers: [], volumes: [], networks: [] };
let browser, srv;
before(async () => {
  browser = await launchBrowser();
  srv = await startServer();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  await removeContainers(created.containers);
  for (const n of created.networks) await docker('network', 'rm', n).catch(() => undefined);
  for (const v of created.volumes) await docker('volume', 'rm', '-f', v).catch(() => undefined);
});

async function newPage(viewport = { width: 1366, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// A container that stops at once on TERM.
const QUICK = ['busybox', 'sh', '-c', 'trap "exit 0" TERM; while true; do sleep 0.2; done'];

async function run(name, args = QUICK, opts = []) {
  created.containers.push(name);
  await docker('run', '-d', '--name', name, ...opts, ...args);
  return name;
}

const names = async (page) => page.locator('#containers-table [role=row][data-name]').evaluateAll((rows) => rows.map((r) => r.dataset.name));

test('bulk stop and remove of 20 containers: one confirmation, progress per item, a failure kept in view', async () => {
  const prefix = unique('bk-bulk');
  const all = [];
  for (let i = 0; i < 20; i++) all.push(`${prefix}-${i}`);
  await Promise.all(all.map((n) => run(n)));

  const page = await newPage();
  await page.goto(srv.url(`containers?q=${prefix}`));
  await waitFor(async () => (await names(page)).length === 20, { what: 'the 20 containers listed' });
  await page.getByRole('checkbox', { name: 'Select all rows shown' }).check();
  const bar = page.getByRole('region', { name: 'Selected containers' });
  await bar.getByText('20 containers selected').waitFor();

  await bar.getByRole('button', { name: 'Stop' }).click();
  let dialog = page.getByRole('dialog', { name: 'Stop 20 containers?' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.bulk-item').count(), 20);
  assert.equal(await dialog.locator('.bulk-item', { hasText: 'stop' }).count(), 20);
  await dialog.getByRole('button', { name: 'Stop 20 containers' }).click();
  await dialog.locator('.bulk-summary', { hasText: 'Finished: 20 done' }).waitFor({ timeout: 90000 });
  assert.equal(await dialog.locator('.bulk-item[data-state="done"]').count(), 20);
  const states = (await docker('ps', '-a', '--filter', `name=${prefix}`, '--format', '{{.State}}')).split('\n');
  assert.deepEqual([...new Set(states)], ['exited']);
  await dialog.getByRole('button', { name: 'Done' }).click();
  await waitFor(async () => (await page.locator('#containers-table .badge', { hasText: 'exited' }).count()) === 20, { what: 'the list to show them exited' });

  // Remove all 20; one goes behind the page's back before the confirmation.
  await page.getByRole('checkbox', { name: 'Select all rows shown' }).check();
  await bar.getByRole('button', { name: 'Remove' }).click();
  dialog = page.getByRole('dialog', { name: 'Remove 20 containers?' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.bulk-item', { hasText: 'remove' }).count(), 20);
  await docker('rm', '-f', all[7]);
  await dialog.getByRole('button', { name: 'Remove 20 containers' }).click();
  await dialog.locator('.bulk-summary', { hasText: 'Finished: 19 done, 1 failed' }).waitFor({ timeout: 90000 });
  const failed = dialog.locator('.bulk-item[data-state="failed"]');
  assert.equal(await failed.getAttribute('data-name'), all[7]);
  assert.match(await failed.innerText(), /no longer exists|No such container/i);
  assert.equal(await docker('ps', '-a', '--filter', `name=${prefix}`, '--format', '{{.Names}}'), '');
  await dialog.getByRole('button', { name: 'Done' }).click();
  await waitFor(async () => (await names(page)).length === 0, { what: 'the list to be empty' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('sorting by a column is kept in the address and survives a reload', async () => {
  const prefix = unique('bk-sort');
  // Names that sort differently as text and as numbers.
  for (const n of [2, 10, 1]) await run(`${prefix}-${n}`, ['busybox', 'sleep', '3600']);
  const page = await newPage();
  await page.goto(srv.url(`containers?q=${prefix}&group=off`));
  await waitFor(async () => (await names(page)).length === 3, { what: 'three containers' });
  assert.deepEqual(await names(page), [1, 2, 10].map((n) => `${prefix}-${n}`));
  const head = page.getByRole('columnheader', { name: /Name/ });
  assert.equal(await head.getAttribute('aria-sort'), 'ascending');
  await head.getByRole('button').click();
  assert.deepEqual(await names(page), [10, 2, 1].map((n) => `${prefix}-${n}`));
  assert.equal(new URL(page.url()).searchParams.get('sort'), '-name');
  await page.reload();
  await waitFor(async () => (await names(page)).length === 3, { what: 'three containers after the reload' });
  assert.deepEqual(await names(page), [10, 2, 1].map((n) => `${prefix}-${n}`));
  assert.equal(await page.getByRole('columnheader', { name: /Name/ }).getAttribute('aria-sort'), 'descending');
  // Created, newest first on the first click.
  await page.getByRole('columnheader', { name: /Created/ }).getByRole('button').click();
  assert.equal(new URL(page.url()).searchParams.get('sort'), '-created');
  assert.deepEqual(await names(page), [1, 10, 2].map((n) => `${prefix}-${n}`));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('containers are grouped by compose project: state, count, collapse', async () => {
  const project = unique('bkproj').replace(/-/g, '');
  const label = ['--label', `com.docker.compose.project=${project}`];
  const web = await run(`${project}-web-1`, ['busybox', 'sleep', '3600'], label);
  const db = `${project}-db-1`;
  created.containers.push(db);
  await docker('create', '--name', db, ...label, 'busybox', 'true');
  const page = await newPage();
  await page.goto(srv.url(`containers?q=${project}`));
  const group = page.locator(`[role=row].lt-group[data-group="${project}"]`);
  await group.waitFor();
  assert.match(await group.innerText(), /partial/);
  assert.match(await group.innerText(), /1 of 2 containers running/);
  assert.match(await group.innerText(), /not managed here/);
  const rows = page.locator(`#containers-table [role=row][data-project="${project}"]`);
  assert.equal(await rows.count(), 2);
  await group.getByRole('button', { name: /Hide the 2 rows/ }).click();
  assert.equal(await rows.count(), 0);
  await group.getByRole('button', { name: /Show the 2 rows/ }).click();
  assert.equal(await rows.count(), 2);
  // Without grouping: no heads.
  await page.getByLabel('Group by project').uncheck();
  assert.equal(await page.locator('.lt-group').count(), 0);
  assert.equal(new URL(page.url()).searchParams.get('group'), 'off');
  assert.ok(web);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a published port opens on the page\'s host in a new tab', async () => {
  const name = unique('bk-port');
  await run(name, ['busybox', 'sh', '-c', 'mkdir -p /www && echo hello-from-the-port > /www/index.html && exec httpd -f -p 80 -h /www'], ['-p', '127.0.0.1::80']);
  const port = Number((await docker('port', name, '80/tcp')).split(':').pop());
  const page = await newPage();
  await page.goto(srv.url(`containers?q=${name}`));
  const link = page.locator(`[role=row][data-name="${name}"] a.chip-link`);
  await link.waitFor();
  assert.equal(await link.getAttribute('href'), `http://127.0.0.1:${port}/`);
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.match(await link.getAttribute('rel'), /noopener/);
  const [tab] = await Promise.all([page.context().waitForEvent('page'), link.click()]);
  await tab.waitForLoadState();
  await waitFor(async () => (await tab.content()).includes('hello-from-the-port'), { what: 'the container\'s page in the new tab' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('volume users, network members, an image\'s containers and a container\'s image link to their pages', async () => {
  const vol = unique('bk-linkvol');
  created.volumes.push(vol);
  const net = unique('bk-linknet');
  created.networks.push(net);
  await docker('network', 'create', net);
  const name = await run(unique('bk-link'), ['busybox', 'sleep', '3600'], ['-v', `${vol}:/data`, '--network', net]);
  const page = await newPage();

  await page.goto(srv.url(`volumes?q=${vol}`));
  await page.locator(`[role=row][data-name="${vol}"]`).getByRole('link', { name }).click();
  await page.getByRole('heading', { name }).waitFor();
  // The container's page links its volume, network and image.
  await page.locator('.kv-row', { hasText: 'Network' }).getByRole('link', { name: net }).waitFor();
  await page.getByRole('link', { name: vol }).click();
  await page.locator(`[role=row][data-name="${vol}"]`).waitFor();
  assert.equal(new URL(page.url()).searchParams.get('q'), vol);

  await page.goto(srv.url(`networks?q=${net}`));
  await page.locator(`[role=row][data-name="${net}"]`).getByRole('link', { name }).click();
  await page.getByRole('heading', { name }).waitFor();
  await page.locator('.kv-row', { hasText: 'Image' }).first().getByRole('link').click();
  await page.getByRole('heading', { name: 'busybox:latest' }).waitFor();
  await page.locator('.image-users').getByRole('link', { name }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('images are marked in use, unused or dangling, and filtered by it', async () => {
  const name = await run(unique('bk-use'), ['busybox', 'sleep', '3600']);
  const page = await newPage();
  await page.goto(srv.url('images'));
  const busybox = page.locator('#images-table [role=row][data-tag="busybox:latest"]');
  await busybox.waitFor();
  assert.equal(await busybox.getAttribute('data-use'), 'in use');
  assert.match(await busybox.innerText(), /in use/);
  await page.getByRole('button', { name: /^Unused/ }).click();
  await waitFor(async () => (await busybox.count()) === 0, { what: 'busybox to leave the unused view' });
  const uses = await page.locator('#images-table [role=row][data-use]').evaluateAll((rows) => [...new Set(rows.map((r) => r.dataset.use))]);
  assert.ok(uses.every((u) => u === 'unused'), uses.join());
  assert.equal(new URL(page.url()).searchParams.get('use'), 'unused');
  await page.getByText('shares with other images').waitFor();
  assert.ok(name);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

describe('list keys', () => {
  test('"/" filters, j and k move, Enter opens, "?" lists the keys', async () => {
    const prefix = unique('bk-keys');
    for (const n of ['a', 'b']) await run(`${prefix}-${n}`, ['busybox', 'sleep', '3600']);
    const page = await newPage();
    await page.goto(srv.url('containers?group=off'));
    await page.locator('#containers-table').waitFor();
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'search');
    await page.keyboard.type(prefix);
    await waitFor(async () => (await names(page)).length === 2, { what: 'the two containers' });
    await page.keyboard.press('Escape');
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.keyboard.press('k');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.name), `${prefix}-a`);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: `${prefix}-a` }).waitFor();
    await page.keyboard.press('?');
    const sheet = page.getByRole('dialog', { name: 'Keyboard keys' });
    await sheet.waitFor();
    assert.match(await sheet.innerText(), /Filter the list/);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'hidden' });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
