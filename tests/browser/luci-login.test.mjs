// The LuCI login in a real browser: the manager in LuCI mode (its session
// check through tests/fakes/ubus) and the LuCI stand-in (tests/fakes/luci-standin),
// which serves the hand-over page by running the LuCI package's real ucode
// controller behind a LuCI-like login form. A visitor opens a deep page of
// the manager, is sent to LuCI, logs in, and lands on that same page with
// the manager working.
//
//   node --test tests/browser/luci-login.test.mjs
//
// Needs what the other browser tests need, plus python3 and the ucode
// interpreter (scripts/openwrt-tools ucode, built once).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  checkPrerequisites,
  docker,
  freePort,
  launchBrowser,
  removeContainers,
  REPO,
  startServer,
  unique,
  waitFor,
} from './harness.mjs';

checkPrerequisites();

const PASSWORD = 'luci-test-password';
const PAGE = '/cgi-bin/luci/admin/services/berth-keeper/auth';
const COOKIE = 'berth_keeper_sid';

/** Starts the LuCI stand-in on `port`; resolves once it listens. */
async function startLuci({ port, sessions, managerPort }) {
  const proc = spawn('/usr/bin/python3', [
    path.join(REPO, 'tests/fakes/luci-standin'),
    '--port', String(port),
    '--sessions', sessions,
    '--password', PASSWORD,
    '--option', `listen=127.0.0.1:${managerPort}`,
    '--option', 'base_path=/apps/berthkeeper/',
    '--option', `auth_cookie=${COOKIE}`,
  ], { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  let exited = false;
  proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  proc.stderr.setEncoding('utf8').on('data', (d) => (stderr = (stderr + d).slice(-20000)));
  proc.on('exit', () => (exited = true));
  await waitFor(() => {
    if (exited) throw new Error(`luci-standin exited at start: ${stderr}`);
    return stdout.includes('listening on');
  }, { timeout: 120000, what: 'the LuCI stand-in to listen (it may build ucode first)' });
  return {
    origin: `http://127.0.0.1:${port}`,
    stderr: () => stderr,
    async stop() {
      if (!exited) {
        process.kill(-proc.pid, 'SIGTERM');
        await waitFor(() => exited, { timeout: 10000, what: 'luci-standin to stop' });
      }
    },
  };
}

let browser;
let running;
const created = [];
before(async () => {
  browser = await launchBrowser();
  running = unique('bk-luci');
  created.push(running);
  await docker('run', '-d', '--name', running, 'busybox', 'sleep', '3600');
});
after(async () => {
  await browser?.close();
  await removeContainers(created);
});

/**
 * The manager and LuCI on two ports of 127.0.0.1. bridge: 'absolute' names
 * the hand-over page by its full URL; 'origin' gives its path plus the LuCI
 * origin.
 */
async function startPair(bridge) {
  const state = mkdtempSync(path.join(os.tmpdir(), 'bk-luci-'));
  const sessions = path.join(state, 'sessions');
  const luciPort = await freePort();
  const luciOrigin = `http://127.0.0.1:${luciPort}`;
  const env = {
    BERTH_KEEPER_AUTH_MODE: 'openwrt_luci',
    BERTH_KEEPER_OPENWRT_AUTH_COOKIE: COOKIE,
    BERTH_KEEPER_OPENWRT_AUTH_UBUS: path.join(REPO, 'tests/fakes/ubus'),
    BK_FAKE_UBUS_SESSIONS: sessions,
    ...(bridge === 'absolute'
      ? { BERTH_KEEPER_OPENWRT_AUTH_BRIDGE: luciOrigin + PAGE }
      : { BERTH_KEEPER_OPENWRT_AUTH_BRIDGE: PAGE, BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN: luciOrigin }),
  };
  const srv = await startServer({ env });
  let luci;
  try {
    luci = await startLuci({ port: luciPort, sessions, managerPort: srv.port });
  } catch (e) {
    await srv.stop();
    throw e;
  }
  return {
    srv,
    luci,
    async stop() {
      await luci.stop();
      await srv.stop();
      rmSync(state, { recursive: true, force: true });
    },
  };
}

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

async function showsLogin(page, action) {
  const login = page.waitForResponse((r) => new URL(r.url()).pathname === PAGE && r.status() === 403);
  await action();
  const res = await login;
  assert.equal(res.headers()['x-luci-login-required'], 'yes');
  await page.locator('input[name=luci_password]').waitFor();
}

async function logIn(page) {
  // A wrong password keeps the form.
  await page.locator('input[name=luci_password]').fill('wrong');
  await page.getByRole('button', { name: 'Login' }).click();
  await page.getByText('Invalid username and/or password').waitFor();
  await page.locator('input[name=luci_password]').fill(PASSWORD);
  await page.getByRole('button', { name: 'Login' }).click();
}

async function checkCookies(page) {
  const cookies = await page.context().cookies();
  const handed = cookies.filter((c) => c.name === COOKIE);
  assert.equal(handed.length, 1, JSON.stringify(cookies));
  assert.equal(handed[0].domain, '127.0.0.1');
  assert.equal(handed[0].path, '/apps/berthkeeper');
  assert.equal(handed[0].httpOnly, true);
  assert.equal(handed[0].sameSite, 'Lax');
  assert.equal(handed[0].secure, false);
  assert.equal(handed[0].expires, -1, 'a session cookie');
  const luciSession = cookies.find((c) => c.name === 'sysauth_http');
  assert.equal(luciSession?.value, handed[0].value);
  assert.equal(luciSession?.path, '/cgi-bin/luci');
}

async function withPair(bridge, fn) {
  const { srv, luci, stop } = await startPair(bridge);
  try {
    await fn(srv, luci);
  } catch (e) {
    e.message += `\nmanager stderr: ${srv.stderr().slice(-3000)}\nluci stderr: ${luci.stderr().slice(-3000)}`;
    throw e;
  } finally {
    await stop();
  }
}

for (const bridge of ['origin', 'absolute']) {
  const how = bridge === 'origin' ? 'bridge path + LuCI origin' : 'bridge as a full URL';

  test(`LuCI login, then the manager; a lost manager cookie is handed over again (${how})`, async () => {
    await withPair(bridge, async (srv, luci) => {
      const page = await newPage();
      // Logging in to LuCI's page without a way back leads to the manager's start page.
      await showsLogin(page, () => page.goto(luci.origin + PAGE));
      await logIn(page);
      await page.waitForURL(srv.url());
      await page.locator('.engine-dot', { hasText: 'Engine up' }).waitFor();
      await checkCookies(page);
      assert.deepEqual(page.errors, []);

      // Logged in to LuCI already: without the manager's cookie, the app's
      // refused calls go through the hand-over again, without a login form,
      // and the manager works again.
      await page.context().clearCookies({ name: COOKIE });
      const responses = [];
      page.on('response', (r) => responses.push([r.status(), new URL(r.url()).pathname]));
      await page.goto(srv.url('containers'));
      await waitFor(() => responses.some(([s, p]) => s === 302 && p === PAGE), { what: 'the hand-over' });
      await page.waitForURL((u) => u.origin === srv.origin && u.pathname.startsWith(srv.base));
      await page.locator('.engine-dot', { hasText: 'Engine up' }).waitFor();
      assert.ok(!responses.some(([s]) => s === 403), JSON.stringify(responses));
      await checkCookies(page);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  // Not logged in: the deep page is sent to LuCI, whose login drops the
  // query; the return cookie brings the browser back to that page.
  test(`not logged in: a deep page, the LuCI login, and back to that page (${how})`,
    async () => {
      await withPair(bridge, async (srv) => {
        const page = await newPage();
        const deep = srv.url('containers?show=all');
        await showsLogin(page, () => page.goto(deep));
        await logIn(page);
        await page.waitForURL(deep);
        await page.getByPlaceholder('Filter by name').fill(running);
        await page.locator(`[role=row][data-name="${running}"]`).waitFor();
        await checkCookies(page);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });
}

test('a read-only LuCI login sees no action that changes something; root sees them all', async () => {
  const srv = await startServer({
    env: {
      BERTH_KEEPER_AUTH_MODE: 'openwrt_luci',
      BERTH_KEEPER_OPENWRT_AUTH_COOKIE: COOKIE,
      BERTH_KEEPER_OPENWRT_AUTH_UBUS: path.join(REPO, 'tests/fakes/ubus'),
      BERTH_KEEPER_OPENWRT_AUTH_BRIDGE: PAGE,
      BK_FAKE_UBUS_VALID: 'rootlogin',
      BK_FAKE_UBUS_GRANTS: 'viewer:luci-app-berth-keeper:read',
    },
  });
  try {
    for (const [sid, writes] of [['viewer', false], ['rootlogin', true]]) {
      const page = await newPage();
      await page.context().addCookies([{ name: COOKIE, value: sid, url: srv.url() }]);
      await page.goto(srv.url('containers'));
      await page.getByPlaceholder('Filter by name').fill(running);
      const row = page.locator(`[role=row][data-name="${running}"]`);
      await row.waitFor();
      await page.waitForFunction(() => document.documentElement.dataset.rights);
      const checks = [
        ['the row actions', row.getByRole('button', { name: `Stop ${running}` })],
        ['Pull', null, 'images', page.getByRole('button', { name: 'Pull' })],
        ['New volume', null, 'volumes', page.getByRole('button', { name: 'New volume' })],
        ['Clean up volumes', null, 'volumes', page.getByRole('button', { name: 'Clean up…' })],
      ];
      for (const [what, first, where, later] of checks) {
        if (where) {
          await page.goto(srv.url(where));
          await page.locator('main h1').waitFor();
        }
        const locator = first ?? later;
        if (writes) await locator.first().waitFor();
        assert.equal(await locator.first().isVisible(), writes, `${what} for ${sid}`);
      }
      // What a read-only user may do still works: looking.
      assert.equal(await page.evaluate(() => document.documentElement.dataset.rights), writes ? 'write' : 'read');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  } catch (e) {
    e.message += `\nmanager stderr: ${srv.stderr().slice(-3000)}`;
    throw e;
  } finally {
    await srv.stop();
  }
});
