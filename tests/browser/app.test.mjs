// The front end in a real browser (headless Debian Chromium through
// playwright-core) against the real berth-keeper binary and the test Engine.
//
//   node --test --test-concurrency=1 tests/browser/
//
// Needs build/berth-keeper (or BK_BINARY), frontend/dist, /usr/bin/chromium
// and DOCKER_HOST of the test Engine (scripts/test-engine); fails, rather than
// skips, without them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  checkPrerequisites,
  docker,
  engineVar,
  launchBrowser,
  removeContainers,
  REPO,
  startServer,
  unique,
  waitFor,
} from './harness.mjs';

checkPrerequisites();

const created = [];
async function container(args, { start = true } = {}) {
  const name = unique('bk-ui');
  created.push(name);
  await docker(start ? 'run' : 'create', ...(start ? ['-d'] : []), '--name', name, ...args);
  return name;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await removeContainers(created);
});

async function newPage(viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // What the Content-Security-Policy blocks breaks the page: an error too.
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`Content Security Policy violation: ${e.violatedDirective} ${e.sourceFile}:${e.lineNumber}:${e.columnNumber} ${e.sample}`),
    );
  });
  page.errors = errors;
  return page;
}

describe('with the default base path', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv?.stop();
  });

  test('the overview shows the Engine up, its summary and the running containers', async () => {
    const name = await container(['busybox', 'sleep', '3600']);
    const info = JSON.parse(await docker('info', '--format', '{{json .}}'));
    const page = await newPage();
    await page.goto(srv.url());
    await page.locator('.engine-dot', { hasText: 'Engine up' }).waitFor();
    await page.locator('.stat', { hasText: 'Containers' }).locator('.stat-value').waitFor();
    const shown = await page.locator('.stat', { hasText: 'Containers' }).locator('.stat-value').innerText();
    assert.ok(Number(shown) >= 1 && Number(shown) <= info.Containers + 1, `containers shown: ${shown}`);
    await page.getByRole('link', { name }).waitFor();
    assert.equal(await page.locator('.engine-banner').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('starting and stopping a container changes its state in the list', async () => {
    const name = await container(['busybox', 'sh', '-c', 'trap "exit 0" TERM; while true; do sleep 0.2; done'], { start: false });
    const page = await newPage();
    await page.goto(srv.url('containers'));
    await page.getByPlaceholder('Filter by name').fill(name);
    const row = page.locator(`[role=row][data-name="${name}"]`);
    await row.locator('.badge', { hasText: 'created' }).waitFor();

    await row.getByRole('button', { name: `Start ${name}` }).click();
    await row.locator('.badge', { hasText: 'running' }).waitFor();
    assert.equal(await docker('inspect', '-f', '{{.State.Status}}', name), 'running');

    const stop = row.getByRole('button', { name: `Stop ${name}` });
    await stop.click();
    // While the stop runs the button shows it and cannot be pressed again.
    await waitFor(async () => (await stop.getAttribute('aria-busy')) === 'true' || (await row.locator('.badge', { hasText: 'exited' }).count()) > 0, {
      what: 'the stop to show that it runs',
    });
    await row.locator('.badge', { hasText: 'exited' }).waitFor({ timeout: 20000 });
    assert.equal(await docker('inspect', '-f', '{{.State.Status}}', name), 'exited');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a pull from the local registry brings every progress bar to completion', async () => {
    const image = engineVar('BK_TEST_LAYERED_IMAGE');
    assert.ok(image, 'BK_TEST_LAYERED_IMAGE of the test Engine');
    await docker('rmi', '-f', image).catch(() => undefined);
    const page = await newPage();
    await page.goto(srv.url('images'));
    await page.getByLabel('Image', { exact: true }).fill(image);
    await page.getByRole('button', { name: 'Pull' }).click();
    const progress = page.locator('.pull-progress');
    await progress.and(page.locator('[data-state="complete"]')).waitFor({ timeout: 60000 });
    assert.equal(await progress.getByRole('progressbar', { name: 'Overall progress' }).getAttribute('aria-valuenow'), '100');
    const layers = progress.locator('.layer');
    assert.ok((await layers.count()) >= 2, 'one bar per layer');
    for (const l of await layers.all()) {
      assert.equal(await l.getAttribute('data-done'), 'true');
      assert.equal(await l.getByRole('progressbar').getAttribute('aria-valuenow'), '100');
    }
    await page.locator('#images-table').getByRole('link', { name: image }).waitFor();
    assert.notEqual(await docker('image', 'inspect', '-f', '{{.Id}}', image), '');
    await page.context().close();
  });

  test('a followed log shows lines the container prints after the page opened', async () => {
    const name = await container([
      'busybox',
      'sh',
      '-c',
      'echo before-open; while [ ! -f /tmp/go ]; do sleep 0.2; done; echo after-open-out; echo after-open-err >&2; sleep 3600',
    ]);
    const page = await newPage();
    await page.goto(srv.url(`containers/${name}/logs`));
    await page.locator('.log-line', { hasText: 'before-open' }).waitFor();
    await page.locator('.logs-status', { hasText: 'Following live' }).waitFor();
    await docker('exec', name, 'touch', '/tmp/go');
    await page.locator('.log-line', { hasText: 'after-open-out' }).waitFor();
    await page.locator('.log-line.log-err', { hasText: 'after-open-err' }).waitFor();
    assert.equal(await page.locator('.log-line:not(.log-err)', { hasText: 'after-open-err' }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the terminal resizes the console through the protocol and never types for the user', async () => {
    const name = await container(['busybox', 'sleep', '3600']);
    const page = await newPage({ width: 1200, height: 800 });
    // Every message the page sends on the terminal socket.
    const sent = [];
    page.on('websocket', (socket) => {
      if (!socket.url().includes('/exec/ws')) return;
      socket.on('framesent', (f) => sent.push(f.payload));
    });
    await page.goto(srv.url(`containers/${name}/terminal`));
    const size = page.locator('.term-size');
    await waitFor(async () => /^\d+×\d+$/.test(await size.innerText()), { what: 'the session to open' });
    const screen = page.locator('.xterm-rows');
    await waitFor(async () => /#\s*$/m.test(await screen.innerText()), { what: 'the shell prompt' });

    const lines = async () => (await screen.innerText()).split('\n').map((l) => l.trim());
    await page.locator('.terminal-host').click();
    await page.keyboard.type('echo hello\n');
    await waitFor(async () => (await lines()).includes('hello'), { what: '"hello" on a line of its own' });

    const sttyShows = async (dims) => {
      const [cols, rows] = dims.split('×');
      await page.keyboard.type('stty size\n');
      await waitFor(async () => (await lines()).includes(`${rows} ${cols}`), { what: `stty size to print "${rows} ${cols}"` });
    };
    const before = await size.innerText();
    await sttyShows(before);

    // A resize in the middle of a line typed into a file changes the
    // console, not the file.
    // The shell drops what is typed ahead of a command, so the line is typed once cat runs.
    await page.keyboard.type('echo go; cat > /tmp/notes.txt\n');
    await waitFor(async () => (await lines()).includes('go'), { what: 'cat to run' });
    await page.keyboard.type('first ');
    await page.setViewportSize({ width: 900, height: 560 });
    await waitFor(async () => (await size.innerText()) !== before, { what: 'the terminal to fit the smaller window' });
    await waitFor(async () => sent.some((p) => typeof p === 'string' && p.includes('"resize"')), { what: 'a resize message' });
    await page.keyboard.type('line\n');
    await waitFor(async () => (await lines()).includes('first line'), { what: 'the line typed' });
    await page.keyboard.press('Control+D');
    await waitFor(async () => /#\s*$/m.test(await screen.innerText()), { what: 'the prompt after cat' });
    await page.keyboard.type('clear; od -c /tmp/notes.txt | head -3\n');
    await waitFor(async () => (await lines()).some((l) => /^0000000\s+f\s+i\s+r\s+s\s+t\s+l\s+i\s+n\s+e\s+\\n$/.test(l)), {
      what: 'the file to hold only "first line"',
    });
    assert.ok((await lines()).some((l) => /^0000013$/.test(l)), 'the file is 11 bytes long');
    await sttyShows(await size.innerText());

    const resizes = sent.filter((p) => typeof p === 'string').map((p) => JSON.parse(p));
    assert.ok(resizes.length > 0 && resizes.every((m) => m.type === 'resize' && m.rows > 0 && m.cols > 0));
    const typed = sent.filter((p) => typeof p !== 'string').map((p) => p.toString()).join('');
    assert.ok(!typed.includes('stty rows'), 'the page never types stty');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an API error is shown with the server\'s message', async () => {
    const page = await newPage();
    await page.goto(srv.url('containers/new'));
    // (A missing image is offered for a pull instead; a bad name is the Engine's refusal.)
    await page.getByLabel('Image', { exact: true }).fill('busybox');
    await page.getByLabel('Name', { exact: true }).fill('bk ui bad name!');
    await page.getByRole('button', { name: 'Create container' }).click();
    const alert = page.locator('.alert', { hasText: 'The container was not created.' });
    await alert.waitFor();
    assert.match(await alert.innerText(), /Invalid container name/i);
    await page.context().close();
  });
});

test('with the Engine down the overview says so and what to do', async () => {
  const srv = await startServer({ env: { DOCKER_HOST: `unix://${REPO}/no-engine-here.sock` } });
  try {
    const page = await newPage();
    await page.goto(srv.url());
    const banner = page.locator('.engine-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Docker Engine is not reachable/);
    assert.match(await banner.innerText(), /Start the Docker service/);
    await page.locator('.engine-dot', { hasText: 'Engine down' }).waitFor();
    await page.context().close();
  } finally {
    await srv.stop();
  }
});

test('a deep link reloads to the same page under another base path', async () => {
  const srv = await startServer({ basePath: '/tools/docker/' });
  try {
    const name = await container(['busybox', 'sh', '-c', 'echo deep-link-line; sleep 3600']);
    const page = await newPage();
    const apiCalls = [];
    page.on('request', (r) => r.url().includes('/api/') && apiCalls.push(new URL(r.url()).pathname));
    const deep = srv.url(`containers/${name}/logs`);
    await page.goto(deep);
    await page.locator('.log-line', { hasText: 'deep-link-line' }).waitFor();
    await page.reload();
    await page.locator('.log-line', { hasText: 'deep-link-line' }).waitFor();
    assert.equal(page.url(), deep);
    assert.equal(await page.locator('.tabs a[aria-current="page"]').innerText(), 'Logs');
    assert.ok(apiCalls.length > 0 && apiCalls.every((p) => p.startsWith('/tools/docker/api/')), apiCalls.join(' '));
    // In-app links keep the base path too.
    await page.getByRole('link', { name: 'Images' }).click();
    await page.locator('#images-table').waitFor();
    assert.equal(new URL(page.url()).pathname, '/tools/docker/images');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await srv.stop();
  }
});

test('a base path that looks like a page of the app loads its scripts at once', async () => {
  // An address such as /containers/containers could be read as the page
  // "containers" under several base paths; the page names its own.
  const srv = await startServer({ basePath: '/containers/' });
  try {
    const page = await newPage();
    const assets = [];
    page.on('request', (r) => r.resourceType() === 'script' || r.resourceType() === 'stylesheet' ? assets.push(new URL(r.url()).pathname) : null);
    await page.goto(srv.url('containers'));
    await page.locator('#containers-table, .empty').first().waitFor();
    assert.equal(await page.locator('meta[name="berth-keeper-base"]').getAttribute('content'), '/containers/');
    assert.ok(assets.length > 0 && assets.every((p) => p.startsWith('/containers/assets/')), assets.join(' '));
    assert.equal(new URL(page.url()).pathname, '/containers/containers');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await srv.stop();
  }
});

test('a 401 answer sends the window to the login address', async () => {
  const srv = await startServer({
    env: {
      BERTH_KEEPER_AUTH_MODE: 'openwrt',
      BERTH_KEEPER_OPENWRT_AUTH_BRIDGE_ORIGIN: 'http://router.test',
      BERTH_KEEPER_OPENWRT_AUTH_UBUS: `${REPO}/tests/fakes/ubus`,
      BK_FAKE_UBUS_VALID: 'good-session',
    },
  });
  const login = '/cgi-bin/luci/admin/services/quorvik_auth/auth';
  const openLogin = (page) => page.route('http://router.test/**', (r) => r.fulfill({ contentType: 'text/html', body: '<h1>LuCI login</h1>' }));
  try {
    // Signed in, the page works; then the session ends and the next API call is refused.
    const page = await newPage();
    await page.context().addCookies([{ name: 'quorvik_openwrt_sid', value: 'good-session', url: srv.origin }]);
    await openLogin(page);
    await page.goto(srv.url('containers'));
    await page.locator('#containers-table, .empty').first().waitFor();
    await page.context().clearCookies();
    // The page loads itself again, and the server sends that navigation to
    // the login (the browser does not hand a redirected navigation to the
    // route, so the made-up login host is not reached; the redirect tells).
    const loginRedirect = page.waitForResponse((r) => r.status() === 302 && r.url().startsWith(srv.url('containers')));
    await page.getByRole('button', { name: 'Refresh' }).click();
    let url = new URL((await loginRedirect).headers().location);
    assert.equal(url.origin, 'http://router.test');
    assert.equal(url.pathname, login);
    // The login comes back to this page.
    assert.equal(url.searchParams.get('return'), srv.url('containers'));
    await page.context().close();

    // Not signed in at all: the deep link itself is sent to the login,
    // which is asked to come back to the page that was opened.
    const fresh = await newPage();
    await openLogin(fresh);
    const redirects = [];
    fresh.on('response', (r) => { if (r.status() === 302) redirects.push(r.headers().location); });
    // The browser does not hand a redirected navigation to the route, so
    // the made-up login host is not reached; the redirect tells.
    await fresh.goto(srv.url('containers?show=running')).catch(() => {});
    assert.equal(redirects.length, 1, JSON.stringify(redirects));
    url = new URL(redirects[0]);
    assert.equal(url.origin, 'http://router.test');
    assert.equal(url.pathname, login);
    assert.equal(url.searchParams.get('return'), srv.url('containers?show=running'));
    await fresh.context().close();
  } finally {
    await srv.stop();
  }
});
