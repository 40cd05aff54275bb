import { describe, expect, test } from 'vitest';
import { composeInstallHint, errorSpot } from './compose';

const doc = [
  'name: shop',
  'services:',
  '  # the front end',
  '  web:',
  '    image: nginx',
  '    environment:',
  '      db: here',
  '  "db": postgres',
  'volumes:',
  '  web: {}',
].join('\n');

describe('errorSpot', () => {
  test.each([
    ['yaml: line 4, column 4: end of map not found', { line: 4, column: 4 }],
    // A line past the end (the parser counts one more at the end of the text) stays in the text.
    ['yaml: line 40, column 1: end of map not found', { line: 10, column: 1 }],
    ['yaml: line 5: found unexpected end of stream while scanning a quoted scalar', { line: 5 }],
    ['yaml: line 3: mapping key "web" already defined at line 2', { line: 3 }],
    // The service key, not the nested key or the volume of the same name.
    ['compose service "web" must be a mapping', { line: 4 }],
    ['compose service "db" must be a mapping', { line: 8 }],
    ['compose service "cache" must have a definition', { line: 2 }],
    ['compose services must be a mapping', { line: 2 }],
    ['compose services must not be empty', { line: 2 }],
    ['compose service name must not be empty', { line: 2 }],
  ])('%s', (message, want) => {
    expect(errorSpot(message, doc)).toEqual(want);
  });

  test('a quoted service name with regular-expression characters is found', () => {
    const text = "services:\n  a:\n    image: x\n  'my.app+1': 1\n";
    expect(errorSpot('compose service "my.app+1" must be a mapping', text)).toEqual({ line: 4 });
    // An escape in the message is read back; a key the file spells with escapes falls back to "services".
    expect(errorSpot('compose service "we\\"b" must be a mapping', 'services:\n  "we\\"b": 1\n')).toEqual({ line: 1 });
  });

  test.each(['compose yaml must contain services', 'compose yaml is required', 'compose yaml must be a mapping'])(
    '%s is about the whole text',
    (message) => {
      expect(errorSpot(message, doc)).toBeNull();
    },
  );

  test('without a services key the service messages point nowhere', () => {
    expect(errorSpot('compose service "web" must be a mapping', 'web: 1\n')).toBeNull();
  });
});

describe('composeInstallHint', () => {
  test.each([
    ['openwrt', 'docker compose plugin is not available', ['apk add docker-compose', 'opkg install docker-compose']],
    ['openwrt', 'docker CLI is not available', ['apk add docker docker-compose', 'opkg install docker docker-compose']],
    ['systemd', 'docker compose plugin is not available', ['apt install docker-compose-plugin']],
    ['noop', 'docker CLI is not available', ['apt install docker-ce-cli docker-compose-plugin']],
  ])('%s, %s', (adapter, message, commands) => {
    expect(composeInstallHint(adapter, message).commands).toEqual(commands);
  });
});
