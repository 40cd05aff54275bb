// The page speaks the user's language: the choice in the top bar switches
// every text at once and is kept across a reload; without a choice the
// browser's language is taken; the texts of pages fetched later come in the
// same language, and no raw text key shows anywhere.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { checkPrerequisites, launchBrowser, startServer, waitFor } from './harness.mjs';

checkPrerequisites();

let browser, srv;
before(async () => {
  browser = await launchBrowser();
  srv = await startServer();
});
after(async () => {
  await browser?.close();
  await srv?.stop();
});

async function newPage(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

const heading = (page) => page.locator('main h1').first();
const nav = (page) => page.getByRole('navigation').first();
const htmlLang = (page) => page.evaluate(() => document.documentElement.lang);
const stored = (page) => page.evaluate(() => localStorage.getItem('bk-lang'));

// A text key ("nav.overview", "common.cancel") that reached the page means a
// text missing from the active language's catalogue part that was loaded.
// Only the catalogues' own keys count: the Engine's names on a page (another
// test's network "x-engine.abc") are data.
const KEYS = ['core', 'pages'].flatMap((part) =>
  [...readFileSync(new URL(`../../frontend/src/i18n/en/${part}.ts`, import.meta.url), 'utf8').matchAll(/^\s*'([\w.-]+)':/gm)].map((m) => m[1]),
);
async function assertNoKeys(page) {
  const text = await page.locator('body').innerText();
  const words = new Set(text.split(/[^\w.-]+/));
  const keys = KEYS.filter((k) => words.has(k));
  assert.ok(KEYS.length > 500, `the catalogue's keys were read (${KEYS.length})`);
  assert.deepEqual(keys, [], `raw text keys on the page: ${keys}`);
}

async function waitForHeading(page, text) {
  await waitFor(async () => (await heading(page).innerText()).trim() === text, { what: `the heading "${text}"` });
}

test('the language choice switches to German and back, and survives a reload', async () => {
  const page = await newPage({ locale: 'en-US' });
  await page.goto(srv.url());
  await waitForHeading(page, 'Overview');
  assert.equal(await htmlLang(page), 'en');
  assert.equal(await stored(page), null);

  await page.getByRole('combobox', { name: 'Language' }).selectOption('de');
  await waitForHeading(page, 'Übersicht');
  assert.equal(await htmlLang(page), 'de');
  assert.equal(await stored(page), 'de');
  await nav(page).getByRole('link', { name: 'Übersicht' }).waitFor();
  await nav(page).getByRole('link', { name: 'Netzwerke' }).waitFor();
  await nav(page).getByText('Docker-Dienst').waitFor();
  await page.getByRole('heading', { name: 'Ressourcenverbrauch laufender Container' }).waitFor();
  await waitFor(async () => (await page.title()) === 'Übersicht · berth-keeper', { what: 'the German window title' });
  await assertNoKeys(page);

  // A page of a chunk of its own brings its texts in German too.
  await nav(page).getByRole('link', { name: 'Netzwerke' }).click();
  await waitForHeading(page, 'Netzwerke');
  await page.getByRole('button', { name: 'Neues Netzwerk' }).waitFor();
  await page.locator('#networks-table').waitFor();
  await assertNoKeys(page);

  await page.reload();
  await waitForHeading(page, 'Netzwerke');
  assert.equal(await htmlLang(page), 'de');
  await page.getByRole('combobox', { name: 'Sprache' }).waitFor();
  await nav(page).getByRole('link', { name: 'Übersicht' }).click();
  await waitForHeading(page, 'Übersicht');

  await page.getByRole('combobox', { name: 'Sprache' }).selectOption('en');
  await waitForHeading(page, 'Overview');
  await nav(page).getByRole('link', { name: 'Networks' }).waitFor();
  assert.equal(await htmlLang(page), 'en');
  await page.reload();
  await waitForHeading(page, 'Overview');
  assert.equal(await stored(page), 'en');
  await assertNoKeys(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a French browser gets French without a choice made', async () => {
  const page = await newPage({ locale: 'fr-FR' });
  await page.goto(srv.url('containers'));
  await waitForHeading(page, 'Conteneurs');
  assert.equal(await htmlLang(page), 'fr');
  assert.equal(await stored(page), null);
  await nav(page).getByRole('link', { name: 'Vue d’ensemble' }).waitFor();
  await page.getByRole('link', { name: 'Nouveau conteneur' }).waitFor();
  assert.equal(await page.getByRole('combobox', { name: 'Langue' }).inputValue(), 'fr');
  await assertNoKeys(page);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a browser language without texts falls back to English', async () => {
  const page = await newPage({ locale: 'pt-BR' });
  await page.goto(srv.url());
  await waitForHeading(page, 'Overview');
  assert.equal(await htmlLang(page), 'en');
  await page.context().close();
});
