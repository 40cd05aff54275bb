// Smaller truths of the pages, in the browser against the real binary and
// the test Engine: the clean-up removes only the kinds ticked, the compose
// pages say what to install when compose is missing, the accelerator on a
// host without it explains once, and the phone terminal fits above the tab
// bar with a key row that sends the right bytes.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { composeTool } from './fakehost.mjs';
import { checkPrerequisites, docker, launchBrowser, removeContainers, startServer, unique, waitFor } from './harness.mjs';

checkPrerequisites();

const created = { containers: [], networks: [], volumes: [] };
let browser, srv, noCompose;
before(async () => {
  browser = await launchBrowser();
  // A Docker client configuration without the compose plugin.
  noCompose = mkdtempSync(path.join(os.tmpdir(), 'bk-browser-nocompose-'));
  srv = await startServer({ env: { DOCKER_CONFIG: noCompose } });
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  await removeContainers(created.containers);
  for (const n of created.networks) await docker('network', 'rm', n).catch(() => undefined);
  for (const v of created.volumes) await docker('volume', 'rm', '-f', v).catch(() => undefined);
  rmSync(noCompose, { recursive: true, force: true });
});

async function newPage(viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport, hasTouch: viewport.width < 700 });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

const exists = async (...args) => docker(...args).then(() => true, () => false);

test('the clean-up opened from Networks removes only networks unless more kinds are ticked', async () => {
  const stopped = unique('bk-prune');
  created.containers.push(stopped);
  await docker('create', '--name', stopped, 'busybox', 'true');
  const net = unique('bk-prune-net');
  created.networks.push(net);
  await docker('network', 'create', net);
  const vol = unique('bk-prune-vol');
  created.volumes.push(vol);
  await docker('volume', 'create', vol);

  const page = await newPage();
  const requests = [];
  page.on('request', (r) => r.url().includes('/api/system/prune') && requests.push(r.url()));
  await page.goto(srv.url('networks'));
  await page.getByRole('button', { name: 'Clean up…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Clean up unused objects' });
  const box = (kind) => dialog.locator(`input[name="${kind}"]`);
  await box('networks').waitFor();
  await dialog.locator('.prune-group[data-kind="networks"]', { hasText: net }).waitFor();
  assert.deepEqual(
    await Promise.all(['containers', 'images', 'networks', 'volumes'].map((k) => box(k).isChecked())),
    [false, false, true, false],
  );
  await dialog.getByRole('button', { name: 'Remove unused objects' }).click();
  await dialog.getByText('Reclaimed').waitFor({ timeout: 60000 });
  assert.match(requests.at(-1), /[?&]kinds=networks$/);
  assert.equal(await exists('network', 'inspect', net), false, 'the network is gone');
  assert.equal(await exists('container', 'inspect', stopped), true, 'the stopped container stays');
  assert.equal(await exists('volume', 'inspect', vol), true, 'the volume stays');
  await dialog.getByRole('button', { name: 'Done' }).click();

  // From Volumes: volumes preselected; ticking containers too removes both.
  await page.goto(srv.url('volumes'));
  await page.getByRole('button', { name: 'Clean up…' }).click();
  await box('volumes').waitFor();
  assert.equal(await box('volumes').isChecked(), true);
  assert.equal(await box('networks').isChecked(), false);
  await box('containers').check();
  await dialog.getByRole('button', { name: 'Remove unused objects' }).click();
  await dialog.getByText('Reclaimed').waitFor({ timeout: 60000 });
  assert.match(requests.at(-1), /[?&]kinds=containers%2Cvolumes$|[?&]kinds=containers,volumes$/);
  assert.equal(await exists('volume', 'inspect', vol), false);
  assert.equal(await exists('container', 'inspect', stopped), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

describe('the compose pages name what to install when compose is missing', () => {
  test('on this (non-OpenWrt) host: the plugin package, on the list and the new-project page', async () => {
    const page = await newPage();
    await page.goto(srv.url('compose'));
    const banner = page.locator('.compose-tool-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /compose plugin is not installed/);
    assert.match(await banner.innerText(), /apt install docker-compose-plugin/);
    await page.goto(srv.url('compose/new'));
    await banner.waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('on OpenWrt: apk and opkg', async () => {
    const openwrt = await startServer({ env: { DOCKER_CONFIG: noCompose, BERTH_KEEPER_PLATFORM: 'openwrt' } });
    try {
      const page = await newPage();
      await page.goto(openwrt.url('compose'));
      const banner = page.locator('.compose-tool-banner');
      await banner.waitFor();
      assert.match(await banner.innerText(), /apk add docker-compose/);
      assert.match(await banner.innerText(), /opkg install docker-compose/);
      await page.context().close();
    } finally {
      await openwrt.stop();
    }
  });

  test('with the plugin: no banner', async () => {
    const tool = composeTool();
    const withCompose = await startServer({ env: tool.env, pathPrefix: tool.pathPrefix });
    try {
      const page = await newPage();
      const healthz = page.waitForResponse((r) => r.url().endsWith('/api/healthz'));
      await page.goto(withCompose.url('compose'));
      await page.getByRole('heading', { name: 'Compose projects' }).waitFor();
      assert.equal((await (await healthz).json()).data.compose.available, true);
      // The answer is drawn by the next frame.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await page.locator('.compose-tool-banner').count(), 0);
      await page.context().close();
    } finally {
      await withCompose.stop();
      tool.remove();
    }
  });
});

test('the accelerator on a host without it: one explanation, no addresses, no actions', async () => {
  const page = await newPage();
  await page.goto(srv.url('accelerator'));
  const card = page.locator('.accel-unsupported');
  await card.waitFor();
  const text = await page.locator('main').innerText();
  assert.match(text, /cannot run on this host/);
  assert.doesNotMatch(text, /https?:\/\//, 'no mirror or admin address');
  // The sentence the server gives appears once.
  const reason = 'Ulvane acceleration is only supported on OpenWrt with the calverin package.';
  assert.equal(text.split(reason).length - 1, 1, text);
  const buttons = await page.locator('main button').evaluateAll((els) => els.map((b) => b.textContent.trim()));
  assert.deepEqual(buttons, ['Read the state again']);
  assert.equal(await page.locator('main button:disabled').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('on a phone the terminal ends above the tab bar, and its key row sends Ctrl, Esc, Tab and arrows', async () => {
  const name = unique('bk-phone');
  created.containers.push(name);
  await docker('run', '-d', '--name', name, 'busybox', 'sleep', '3600');
  const page = await newPage({ width: 390, height: 844 });
  const sent = [];
  page.on('websocket', (socket) => {
    // The terminal's own answers (a cursor position report to the shell's
    // question) are no key bytes: only what the keys sent is kept.
    const isReport = (b) => /^\x1b\[\d+;\d+R$/.test(b.toString('latin1'));
    if (socket.url().includes('/exec/ws')) {
      socket.on('framesent', (f) => {
        if (typeof f.payload === 'string') return;
        const bytes = Buffer.from(f.payload);
        if (!isReport(bytes)) sent.push(bytes);
      });
    }
  });
  await page.goto(srv.url(`containers/${name}/terminal`));
  await waitFor(async () => /^\d+×\d+$/.test(await page.locator('.term-size').innerText()), { what: 'the session to open' });
  await waitFor(async () => /#\s*$/m.test(await page.locator('.xterm-rows').innerText()), { what: 'the shell prompt' });

  const box = async (sel) => page.locator(sel).boundingBox();
  const [term, keys, nav] = [await box('.terminal-host'), await box('.term-keys'), await box('.sidenav')];
  assert.ok(keys, 'the key row shows on a phone');
  assert.ok(term.y + term.height <= keys.y + 1, `terminal ${JSON.stringify(term)} above the keys ${JSON.stringify(keys)}`);
  assert.ok(keys.y + keys.height <= nav.y + 1, `keys ${JSON.stringify(keys)} above the tab bar ${JSON.stringify(nav)}`);
  assert.ok(term.height >= 300, `a usable terminal: ${term.height}px`);

  const keyRow = page.getByRole('toolbar', { name: 'Terminal keys' });
  await page.locator('.terminal-host').click();
  const last = async (what) => waitFor(() => sent.length && sent.at(-1), { what });
  const press = async (label, want) => {
    const before = sent.length;
    await keyRow.getByRole('button', { name: label, exact: true }).click();
    await waitFor(() => sent.length > before, { what: `the bytes of ${label}` });
    assert.deepEqual([...sent.at(-1)], [...Buffer.from(want, 'latin1')], label);
  };
  await press('Escape', '\x1b');
  await press('Tab', '\t');
  await press('Up arrow', '\x1b[A');
  await press('Left arrow', '\x1b[D');
  // Ctrl holds for the next key only: "c" then goes as 0x03, and the next "c" as "c".
  const ctrl = keyRow.getByRole('button', { name: 'Ctrl' });
  await ctrl.click();
  assert.equal(await ctrl.getAttribute('aria-pressed'), 'true');
  await page.keyboard.type('c');
  await last('Ctrl+C');
  assert.deepEqual([...sent.at(-1)], [0x03]);
  assert.equal(await ctrl.getAttribute('aria-pressed'), 'false');
  await page.keyboard.type('c');
  await waitFor(() => sent.at(-1)?.toString() === 'c', { what: 'a plain c' });
  // Ctrl then an arrow: the modified arrow.
  await ctrl.click();
  await press('Right arrow', '\x1b[1;5C');
  // Ctrl+D ends the shell: the key row drives the shell for real.
  await page.keyboard.press('Enter');
  await ctrl.click();
  await page.keyboard.type('d');
  await page.locator('.logs-status', { hasText: 'Session ended' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
