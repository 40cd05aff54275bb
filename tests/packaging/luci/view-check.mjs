// Loads the LuCI view (www/luci-static/resources/view/berth-keeper/manager.js)
// the way LuCI's loader does — the file body becomes a function of the
// required classes — with stand-ins for view, uci, E(), _() and window, and
// checks the manager address it links and frames for a table of configs.
// Usage: node view-check.mjs <package root>. Prints "N passed, M failed".
import { readFileSync } from 'node:fs';
import path from 'node:path';

const root = process.argv[2];
const file = path.join(root, 'www/luci-static/resources/view/berth-keeper/manager.js');
const source = readFileSync(file, 'utf8');

let passed = 0;
let failed = 0;
function equal(name, got, want) {
  if (JSON.stringify(got) === JSON.stringify(want)) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

equal('requires', source.match(/^'require [a-z]+';$/gm), ["'require view';", "'require uci';"]);

function render(options, location) {
  const loaded = [];
  const uci = {
    load: (c) => (loaded.push(c), Promise.resolve()),
    get: (c, s, o) => (c === 'berth-keeper' && s === 'main' ? options[o] : undefined),
  };
  const view = { extend: (o) => o };
  const E = (tag, attrs, children) => ({ tag, attrs, children: [].concat(children ?? []) });
  const _ = (s) => s;
  const window = { location };
  // LuCI compiles each class file into a function taking its requires.
  const body = new Function('view', 'uci', 'E', '_', 'window', source);
  const v = body(view, uci, E, _, window);
  v.load();
  const tree = v.render();
  const all = [];
  (function walk(n) {
    if (n && typeof n === 'object') {
      all.push(n);
      n.children?.forEach(walk);
    }
  })(tree);
  return { v, loaded, link: all.find((n) => n.tag === 'a'), frame: all.find((n) => n.tag === 'iframe') };
}

const cases = [
  ['shipped config', { listen: '0.0.0.0:8192', base_path: '/apps/berthkeeper/' }, 'router.lan', 'http://router.lan:8192/apps/berthkeeper/'],
  ['LuCI over https', { listen: '0.0.0.0:8192', base_path: '/apps/berthkeeper/' }, 'router.lan', 'http://router.lan:8192/apps/berthkeeper/', 'https:'],
  ['unset options', {}, '192.168.1.1', 'http://192.168.1.1:8192/apps/berthkeeper/'],
  ['other port and base', { listen: '[::]:9000', base_path: 'docker' }, 'router.lan', 'http://router.lan:9000/docker/'],
  ['bare port', { listen: '9100', base_path: '/' }, 'router.lan', 'http://router.lan:9100/'],
  ['bad values', { listen: 'x:70000', base_path: '/a"b/' }, 'router.lan', 'http://router.lan:8192/apps/berthkeeper/'],
  ['IPv6 host', {}, '[fd00::1]', 'http://[fd00::1]:8192/apps/berthkeeper/'],
];
for (const [name, options, hostname, want, protocol = 'http:'] of cases) {
  const { v, loaded, link, frame } = render(options, { hostname, protocol });
  equal(`${name}: loads the config`, loaded, ['berth-keeper']);
  equal(`${name}: link`, link?.attrs.href, want);
  equal(`${name}: new tab`, [link?.attrs.target, link?.attrs.rel], ['_blank', 'noopener noreferrer']);
  equal(`${name}: frame`, frame?.attrs.src, want);
  equal(`${name}: no form buttons`, [v.handleSave, v.handleSaveApply, v.handleReset], [null, null, null]);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
