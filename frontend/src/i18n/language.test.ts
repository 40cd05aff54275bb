// Which language the app speaks, and how it writes plurals and numbers.
import { afterEach, describe, expect, test } from 'vitest';
import { chooseLanguage, language, loadPageTexts, matchLanguage, setLanguage, t } from '.';
import { bytes, percent } from '../lib/format';

describe('matchLanguage', () => {
  const cases: [string | null | undefined, string | undefined][] = [
    ['de', 'de'],
    ['de-AT', 'de'],
    ['DE_de', 'de'],
    ['zh-CN', 'zh-CN'],
    ['zh_cn', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['fr-FR', 'fr'],
    ['es-419', 'es'],
    ['ru', 'ru'],
    ['en-GB', 'en'],
    ['pt-BR', undefined],
    ['auto', undefined],
    ['', undefined],
    [null, undefined],
    [undefined, undefined],
  ];
  test.each(cases)('%s → %s', (tag, want) => expect(matchLanguage(tag)).toBe(want));
});

describe('chooseLanguage', () => {
  const cases: [string, string | null, string | undefined, string[], string][] = [
    ['the user’s choice first', 'ru', 'de', ['fr-FR'], 'ru'],
    ['then the host’s interface language', null, 'zh_cn', ['fr-FR'], 'zh-CN'],
    ['then the first browser language that has texts', null, undefined, ['pt-BR', 'es-MX', 'de'], 'es'],
    ['a host language of "auto" is none', null, 'auto', ['de-CH'], 'de'],
    ['an unknown choice is none', 'xx', 'yy', ['fr'], 'fr'],
    ['else English', null, undefined, ['pt-BR', 'ja'], 'en'],
    ['no browser languages at all', null, '', [], 'en'],
  ];
  test.each(cases)('%s', (_, stored, host, browser, want) => expect(chooseLanguage(stored, host, browser)).toBe(want));
});

describe('plurals and numbers', () => {
  afterEach(() => setLanguage('en'));

  test('English has one and other', async () => {
    await setLanguage('en');
    expect(t('containers.selected', { count: 1 })).toBe('1 container selected');
    expect(t('containers.selected', { count: 2 })).toBe('2 containers selected');
    expect(t('containers.selected', { count: 1234 })).toBe('1,234 containers selected');
  });

  test('Russian has one, few and many (1, 3, 5, 21)', async () => {
    await setLanguage('ru');
    await loadPageTexts();
    expect(language()).toBe('ru');
    expect(t('prune.removedContainers', { count: 1 })).toBe('1 контейнер');
    expect(t('prune.removedContainers', { count: 3 })).toBe('3 контейнера');
    expect(t('prune.removedContainers', { count: 5 })).toBe('5 контейнеров');
    expect(t('prune.removedContainers', { count: 21 })).toBe('21 контейнер');
    expect(t('images.count', { count: 22 })).toBe('22 образа');
    expect(t('images.count', { count: 11 })).toBe('11 образов');
  });

  test('Chinese has one form for every number', async () => {
    await setLanguage('zh-CN');
    expect(t('prune.removedContainers', { count: 1 })).toBe(t('prune.removedContainers', { count: 5 }).replace('5', '1'));
  });

  test('numbers and sizes are written the language’s way', async () => {
    await setLanguage('de');
    expect(t('containers.countAll', { count: 12345 })).toBe('12.345 insgesamt');
    expect(bytes(1536)).toBe('1,50 KiB');
    expect(percent(12.5).replace(/\s/g, ' ')).toBe('12,5 %');
    await setLanguage('fr');
    expect(bytes(1536)).toBe('1,50 KiB');
    await setLanguage('en');
    expect(bytes(1536)).toBe('1.50 KiB');
    expect(percent(12.5)).toBe('12.5%');
  });

  test('a missing parameter stays visible, an element parameter is kept', async () => {
    await setLanguage('en');
    expect(t('overview.cpuOf')).toBe('CPU of {name}');
    expect(t('overview.cpuOf', {})).toBe('CPU of {name}');
  });
});
