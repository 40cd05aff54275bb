// The host pages in the browser, on fake hosts (fakehost.mjs): the health
// report leading to the Docker service, registry mirrors written and read
// back on a systemd host, a storage preflight and a migration followed to its
// end across a reload, and the accelerator on an OpenWrt host.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { acceleratorHost, systemdHost } from './fakehost.mjs';
import { checkPrerequisites, launchBrowser, startServer, waitFor } from './harness.mjs';

checkPrerequisites();

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function newPage() {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));

describe('on a systemd host', () => {
  let h, srv, source, disk;
  before(async () => {
    h = systemdHost();
    source = path.join(h.host.root, 'docker');
    // The server sees this disk at /mnt: targets under /tmp, where the
    // temporary directories live, are refused.
    disk = h.host.bind('/mnt', 'disk');
    mkdirSync(path.join(source, 'volumes/data/_data'), { recursive: true });
    writeFileSync(path.join(source, 'volumes/data/_data/blob'), Buffer.alloc(256 << 10, 7));
    writeFileSync(path.join(source, 'engine-id'), 'abc');
    writeFileSync(h.daemonJson, JSON.stringify({ 'data-root': source, 'registry-mirrors': ['https://old.example'], debug: true }));
    srv = await startServer(h.host.server('systemd'));
  });
  after(async () => {
    await srv?.stop();
    h?.host.remove();
  });

  test('the health report leads to the stopped Docker service, which starts from there', async () => {
    const page = await newPage();
    await page.goto(srv.url());
    const check = page.locator('[data-check="service-running"]');
    await check.waitFor();
    assert.match(await check.getAttribute('class'), /check-bad/);
    assert.equal(await page.locator('.check-row').count(), 7, 'six checks and the compose tool');
    await check.getByRole('link', { name: 'Fix in Docker service' }).click();
    await page.waitForURL(srv.url('service'));
    await page.locator('.service-card .badge', { hasText: 'stopped' }).waitFor();
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.locator('.service-card .badge', { hasText: 'running' }).waitFor();
    assert.ok(h.host.calls().includes('systemctl start docker'));
    await page.getByRole('link', { name: 'Overview' }).click();
    await page.locator('[data-check="service-running"].check-ok').waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('registry mirrors changed on the page are written and read back', async () => {
    const presets = (await (await fetch(srv.url('api/config/preset-mirrors'))).json()).data;
    const daoCloud = presets.find((p) => p.name === 'DaoCloud').url;
    const page = await newPage();
    await page.goto(srv.url('service'));
    const mirrors = page.getByRole('list', { name: 'Registry mirrors' });
    await mirrors.getByText('https://old.example', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Remove https://old.example' }).click();
    await page.getByRole('button', { name: 'Add preset mirror DaoCloud' }).click();
    const add = page.getByLabel('Add to registry mirrors');
    await add.fill('mirror.example.com');
    await add.press('Enter');
    await page.getByText('A mirror is an http:// or https:// address').waitFor();
    await add.fill('https://mirror.example.com');
    await add.press('Enter');
    await page.getByLabel('Add to insecure registries').fill('10.0.0.5:5000');
    await page.getByLabel('Add to insecure registries').press('Enter');
    await page.getByRole('button', { name: 'Save mirrors' }).click();
    await page.locator('.alert', { hasText: 'Saved.' }).waitFor();

    const want = [daoCloud, 'https://mirror.example.com'];
    const saved = readJson(h.daemonJson);
    assert.deepEqual(saved['registry-mirrors'], want);
    assert.deepEqual(saved['insecure-registries'], ['10.0.0.5:5000']);
    assert.equal(saved.debug, true, 'other settings stay');
    await page.reload();
    await mirrors.locator('li').first().waitFor();
    assert.deepEqual(await mirrors.locator('li .mono').allInnerTexts(), want);
    assert.deepEqual(await page.getByRole('list', { name: 'Insecure registries' }).locator('li .mono').allInnerTexts(), ['10.0.0.5:5000']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a preflight shows what is wrong with a target; a migration runs to its end and survives a reload', async () => {
    const page = await newPage();
    await page.goto(srv.url('storage'));
    const target = page.getByLabel('Target directory');
    const preflight = page.locator('.preflight');
    const issues = () => preflight.locator('.finding-bad').allInnerTexts();

    await target.fill('/etc');
    await preflight.locator('.preflight-head', { hasText: '/etc' }).waitFor();
    assert.equal(await preflight.getAttribute('data-ready'), 'false');
    assert.ok((await issues()).includes('target path is a protected system path'), (await issues()).join('; '));
    assert.ok(await page.getByRole('button', { name: 'Start migration…' }).isDisabled());

    await target.fill(path.join(source, 'inside'));
    await preflight.locator('.preflight-head', { hasText: 'inside' }).waitFor();
    assert.ok((await issues()).includes('target path overlaps the current Docker data-root'), (await issues()).join('; '));

    const dest = '/mnt/docker';
    await target.fill(dest);
    await page.locator('.preflight[data-ready="true"]').waitFor();
    // Held at the first step, to see it running and to reload the page in the middle.
    h.host.touch('block', 'systemctl stop docker\n');
    await page.getByRole('button', { name: 'Start migration…' }).click();
    const dialog = page.getByRole('dialog', { name: "Move Docker's data-root?" });
    assert.match(await dialog.innerText(), /The Docker service will be stopped/);
    await dialog.getByRole('button', { name: 'Stop Docker and migrate' }).click();
    const step = (name) => page.locator(`.step[data-step="${name}"]`);
    await step('stop_service').and(page.locator('[data-status="running"]')).waitFor();
    assert.equal(await step('copy_data').getAttribute('data-status'), 'pending');

    await page.reload();
    await page.locator('.migration', { hasText: 'Migration running' }).waitFor();
    await step('stop_service').and(page.locator('[data-status="running"]')).waitFor();
    rmSync(path.join(h.host.state, 'block'));
    await page.locator('.migration', { hasText: 'Migration succeeded' }).waitFor({ timeout: 30000 });
    for (const name of ['stop_service', 'copy_data', 'write_settings', 'start_service']) {
      assert.equal(await step(name).getAttribute('data-status'), 'succeeded', name);
    }
    assert.match(await step('copy_data').innerText(), /256 KiB of 256 KiB · 2 files/);
    assert.equal(readJson(h.daemonJson)['data-root'], dest);
    assert.ok(existsSync(path.join(disk, 'docker/volumes/data/_data/blob')));
    // The diagnosis is read again: the data-root is the new one.
    await page.locator('.kv-row', { hasText: 'Data-root' }).getByText(dest).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('on a host with systemctl that systemd does not run', () => {
  let h, srv;
  before(async () => {
    h = systemdHost();
    h.host.systemdBooted = false;
    writeFileSync(h.daemonJson, JSON.stringify({ debug: true }));
    srv = await startServer(h.host.server('systemd'));
  });
  after(async () => {
    await srv?.stop();
    h?.host.remove();
  });

  test('health needs attention, the service page says why and offers no Start', async () => {
    const page = await newPage();
    await page.goto(srv.url());
    const adapter = page.locator('[data-check="service-adapter"]');
    await adapter.waitFor();
    assert.match(await adapter.getAttribute('class'), /check-bad/);
    assert.match(await adapter.innerText(), /systemd does not run this host/);
    await page.locator('.health .badge', { hasText: 'needs attention' }).waitFor();
    assert.equal(await page.locator('.health .badge', { hasText: 'healthy' }).count(), 0);
    // The unset data-root is the Engine's default: not a failing check.
    const dataRoot = page.locator('[data-check="data-root"]');
    assert.match(await dataRoot.getAttribute('class'), /check-ok/);
    assert.match(await dataRoot.innerText(), /Docker data-root is not set: the Engine uses its default/);

    await page.goto(srv.url('service'));
    await page.locator('.service-card .badge', { hasText: 'not available' }).waitFor();
    await page.locator('.service-card .server-message', { hasText: 'systemd does not run this host' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled());
    assert.ok(!h.host.calls().some((c) => /^systemctl (start|stop|restart|reload) /.test(c)));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('the accelerator on an OpenWrt host: its issues, enable, and the 409 explained', async () => {
  const host = await acceleratorHost();
  const srv = await startServer(host.server('openwrt'));
  try {
    const page = await newPage();
    await page.goto(srv.url('accelerator'));
    const issues = page.getByRole('list', { name: 'Issues' }).locator('.issue');
    await issues.first().waitFor();
    assert.deepEqual(await issues.evaluateAll((els) => els.map((e) => e.dataset.code)), [
      'cache_required',
      'service_disabled',
      'service_stopped',
      'docker_mirror_missing',
    ]);
    assert.match(await issues.first().innerText(), /Configure calverin cache on a persistent disk/);

    // A cache in memory is refused before anything is sent.
    await page.getByRole('button', { name: 'Enable…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Enable the accelerator' });
    await dialog.getByLabel('Cache directory').fill('/tmp/cache');
    await dialog.getByText('the accelerator refuses it').waitFor();
    await dialog.getByRole('button', { name: 'Enable' }).click();
    await dialog.locator('.alert', { hasText: 'Choose a directory on a disk under /mnt or /opt' }).waitFor();
    assert.ok(!host.calls().some((c) => c.startsWith('uci set calverin')));

    await dialog.getByLabel('Cache directory').fill('/mnt/sda1/ulvane');
    await dialog.getByRole('button', { name: 'Enable' }).click();
    await page.locator('.accel-state .badge', { hasText: 'active' }).waitFor({ timeout: 30000 });
    assert.equal(await issues.count(), 0);
    await page.getByRole('region', { name: 'Profile dockerhub' }).getByText('1/2 online').waitFor();
    assert.match(await page.locator('.kv-row', { hasText: 'Daemon' }).innerText(), /version 1\.4\.2/);

    // Docker does not pick up the mirror this time: the answer is 409 with the state.
    await page.getByRole('button', { name: 'Disable' }).click();
    await page.locator('.flag-off', { hasText: 'Running' }).waitFor({ timeout: 20000 });
    host.touch('calverin/no-mirror');
    await page.getByRole('button', { name: 'Enable…' }).click();
    await page.getByRole('dialog', { name: 'Enable the accelerator' }).getByRole('button', { name: 'Enable' }).click();
    const refusal = page.locator('.refusal[data-code="docker_mirror_missing"]');
    await refusal.waitFor({ timeout: 40000 });
    const text = await refusal.innerText();
    assert.match(text, /The accelerator started, but Docker did not pick up its mirror/);
    assert.match(text, /https:\/\/registry\.ulvane\.internal:5443/);
    assert.match(text, /Restart or reload dockerd after checking calverin logs\./);
    assert.match(text, /HTTP 409/);
    // The state shown is the one that came with the answer.
    await page.locator('.flag-on', { hasText: 'Running' }).waitFor();
    await page.locator('.flag-off', { hasText: 'Docker uses its mirror' }).waitFor();
    assert.deepEqual(await issues.evaluateAll((els) => els.map((e) => e.dataset.code)), ['docker_mirror_missing']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await srv.stop();
    host.remove();
  }
});
