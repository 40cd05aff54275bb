// Compose projects in the browser: an invalid compose file shows the
// server's message at its line, the fixed one is created, brought up, seen
// running and taken down, an up shows its output while it runs, and an image
// build says why it failed and is found again after a reload, against the
// test Engine through the compose shim of tests/fakes.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { composeTool } from './fakehost.mjs';
import { checkPrerequisites, docker, engineVar, launchBrowser, startServer, waitFor } from './harness.mjs';

checkPrerequisites();

const name = `bkui${process.pid}${Date.now().toString(36)}`;
const slow = `${name}slow`;
const broken = `${name}broken`;
const built = `${name}built`;
let browser, srv, tool;
before(async () => {
  tool = composeTool();
  srv = await startServer({ env: tool.env, pathPrefix: tool.pathPrefix });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const n of [name, slow, broken, built]) {
    if (srv) await fetch(srv.url(`api/compose/${n}`), { method: 'DELETE' }).catch(() => undefined);
  }
  await srv?.stop();
  tool?.remove();
});

const projectContainers = async (project = name) =>
  (await docker('ps', '-a', '--filter', `label=com.docker.compose.project=${project}`, '--format', '{{.Names}} {{.State}}')).split('\n').filter(Boolean);

/** Replaces the text of the editor on the page. */
async function typeInEditor(page, text) {
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(text);
}

test('an invalid compose file shows its error at the line; the fixed one is created, brought up and taken down', async () => {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(srv.url('compose/new'));
  await page.getByLabel('Project name').fill(name);

  // The fourth line is indented less than the key before it.
  await typeInEditor(page, 'services:\n  web:\n    image: busybox\n   command: sleep 3600\n');
  const marked = page.locator('.cm-error-line');
  await marked.waitFor();
  assert.equal(await marked.getAttribute('data-error-line'), '4');
  assert.match(await page.locator('.cm-error-message').innerText(), /^Line 4, column \d+: \S/);
  assert.equal(await page.locator('.check-state').getAttribute('data-valid'), 'false');
  // The server refuses to create it, with the same message.
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.locator('.alert', { hasText: 'Not saved.' }).waitFor();
  assert.match(await page.locator('.alert', { hasText: 'Not saved.' }).innerText(), /line 4/);
  assert.deepEqual(await (await fetch(srv.url('api/compose'))).json().then((b) => b.data.map((p) => p.name)), []);

  // A service that is a plain value is found by its key.
  await typeInEditor(page, 'services:\n  db:\n    image: busybox\n  web: busybox\n');
  await page.locator('.cm-error-line[data-error-line="4"]').waitFor();
  assert.match(await page.locator('.cm-error-message').innerText(), /compose service "web" must be a mapping/);

  await typeInEditor(page, "services:\n  web:\n    image: busybox\n    command: sh -c 'trap \"exit 0\" TERM; while :; do sleep 1; done'\n");
  await page.locator('.check-state[data-valid="true"]').waitFor();
  assert.equal(await page.locator('.cm-error-line').count(), 0);
  await page.getByRole('button', { name: 'Create project' }).click();
  await page.waitForURL(srv.url(`compose/${name}`));

  await page.getByRole('button', { name: 'Up', exact: true }).click();
  const output = page.locator('section.output[data-action="up"][data-status="succeeded"]');
  await output.waitFor({ timeout: 60000 });
  assert.equal(await output.locator('.badge').innerText(), 'done');
  const row = page.locator('#services-table [role=row][data-service="web"]');
  await row.locator('.badge', { hasText: 'running' }).waitFor({ timeout: 20000 });
  assert.deepEqual((await projectContainers()).map((l) => l.split(' ')[1]), ['running']);
  await page.locator('.page-sub .badge', { hasText: 'running' }).waitFor();

  await page.getByRole('button', { name: 'Down', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: `Take ${name} down?` });
  await dialog.getByRole('button', { name: 'Down' }).click();
  const down = page.locator('section.output[data-action="down"][data-status="succeeded"]');
  await down.waitFor({ timeout: 60000 });
  assert.match(await down.locator('.command-output').innerText(), new RegExp(`Removing ${name}_web_1`));
  await page.getByText('No containers yet').waitFor({ timeout: 20000 });
  await waitFor(async () => (await projectContainers()).length === 0, { what: 'the project to have no containers' });
  // The project itself stays.
  await page.getByRole('link', { name: 'Files' }).click();
  await page.locator('.check-state[data-valid="true"]').waitFor();
  assert.deepEqual(errors, []);
  await page.context().close();
});

// "up" waits for base to turn healthy (two seconds and more) before it creates web.
const SLOW_UP = `services:
  base:
    image: busybox
    command: ["sh", "-c", "sleep 2; touch /tmp/ready; trap 'exit 0' TERM; while :; do sleep 1; done"]
    healthcheck:
      test: ["CMD", "test", "-f", "/tmp/ready"]
      interval: 1s
      timeout: 2s
      retries: 60
  web:
    image: busybox
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"]
    depends_on:
      base:
        condition: service_healthy
`;

test('an up shows its output while it runs, then the containers run', async () => {
  const created = await fetch(srv.url('api/compose'), { method: 'POST', body: JSON.stringify({ name: slow, yaml: SLOW_UP }) });
  assert.equal(created.status, 200, await created.text());
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(srv.url(`compose/${slow}`));
  await page.getByText('No containers yet').waitFor();

  await page.getByRole('button', { name: 'Up', exact: true }).click();
  // A line on the page while the panel still says the up runs, and every action button held back.
  const running = page.locator('section.output[data-action="up"][data-status="running"]');
  await running.locator('.command-output div', { hasText: `${slow}_base_1` }).first().waitFor({ timeout: 60000 });
  assert.equal(await running.locator('.badge').innerText(), 'running');
  for (const label of ['Restart', 'Pull', 'Down', 'Delete']) {
    assert.equal(await page.getByRole('button', { name: label, exact: true }).isDisabled(), true, label);
  }

  const done = page.locator('section.output[data-action="up"][data-status="succeeded"]');
  await done.waitFor({ timeout: 60000 });
  assert.equal(await done.locator('.badge').innerText(), 'done');
  assert.match(await done.locator('.command-output').innerText(), new RegExp(`${slow}_web_1`));
  assert.equal(await page.getByRole('button', { name: 'Restart', exact: true }).isDisabled(), false);
  await page.locator('#services-table [role=row][data-service="web"] .badge', { hasText: 'running' }).waitFor({ timeout: 20000 });
  // In the order of their names, whatever order the tool lists them in.
  assert.deepEqual(await page.locator('#services-table [role=row][data-service]').evaluateAll((rows) => rows.map((r) => r.dataset.service)), ['base', 'web']);
  assert.deepEqual((await projectContainers(slow)).map((l) => l.split(' ')[1]).sort(), ['running', 'running']);
  assert.equal(await done.locator('[role=alert]').count(), 0);

  // A failure says why: the tool's complaint and its exit status.
  const image = `${engineVar('BK_TEST_REGISTRY')}/bk-test/missing:1.0`;
  const made = await fetch(srv.url('api/compose'), { method: 'POST', body: JSON.stringify({ name: broken, yaml: `services:\n  app:\n    image: ${image}\n` }) });
  assert.equal(made.status, 200, await made.text());
  await page.goto(srv.url(`compose/${broken}`));
  await page.getByRole('button', { name: 'Pull', exact: true }).click();
  const failed = page.locator('section.output[data-action="pull"][data-status="failed"]');
  await failed.waitFor({ timeout: 60000 });
  assert.equal(await failed.locator('.badge').innerText(), 'failed');
  assert.match(await failed.getByRole('alert').innerText(), /manifest unknown.*\(exit status 1\)$/);
  assert.equal(await page.getByRole('button', { name: 'Pull', exact: true }).isDisabled(), false);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a build shows its output and why it failed, and is found again after a reload', async () => {
  // A step that fails without running a container: nothing is left behind on the Engine.
  const context = mkdtempSync(join(tmpdir(), 'bk-build-'));
  try {
    writeFileSync(join(context, 'Dockerfile'), 'FROM busybox\nCOPY nothing-here /x\n');
    const yaml = `services:\n  app:\n    build: ${JSON.stringify(context)}\n`;
    const made = await fetch(srv.url('api/compose'), { method: 'POST', body: JSON.stringify({ name: built, yaml }) });
    assert.equal(made.status, 200, await made.text());
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(srv.url(`compose/${built}/build`));
    await page.getByRole('button', { name: 'Build images', exact: true }).click();

    const card = page.locator('.build');
    const shown = async () => {
      await card.locator('.badge', { hasText: 'failed' }).waitFor({ timeout: 60000 });
      assert.match(await card.locator('.build-output').innerText(), /nothing-here/);
      // The tool's last complaint comes before the bare exit status.
      assert.match(await card.getByRole('alert').innerText(), /failed to build.*\(exit status \d+\)$/s);
      assert.equal(await page.getByRole('button', { name: 'Build again', exact: true }).isDisabled(), false);
    };
    await shown();
    await page.reload();
    await shown();
    assert.deepEqual(errors, []);
    await page.context().close();
  } finally {
    rmSync(context, { recursive: true, force: true });
  }
});
