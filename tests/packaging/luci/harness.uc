// Runs the LuCI login hand-over (luci.controller.berth_keeper, found through
// "-L <root>/usr/share/ucode") the way LuCI's dispatcher does, with stand-ins
// for LuCI's http object (tests/fakes/luci/standin_http.uc), ctx and the uci
// cursor, and checks the package's menu.d and acl.d files. Usage
// (tests/packaging/luci/run does this):
//
//   ucode -L <ucode build dir> -L tests/fakes/luci -L <root>/usr/share/ucode \
//     tests/packaging/luci/harness.uc <root>
//
// Prints every failure, then "N passed, M failed"; exits 1 on any failure.

'use strict';

import * as fs from 'fs';
import { new_http, urlencode } from 'standin_http';

const ROOT = ARGV[0] ?? 'packaging/openwrt/luci/root';
const SID = '0123456789abcdef0123456789abcdef';
const ZEROS = '00000000000000000000000000000000';
const HOST = 'router.lan';
const HOME = 'http://router.lan:8192/apps/berthkeeper/';
const DEFAULT_UCI = {
	listen: '0.0.0.0:8192',
	base_path: '/apps/berthkeeper/',
	auth_cookie: '',
	allowed_hosts: [ 'docker.example.net', 'fd00::1', '*' ],
};

let passed = 0, failed = 0;

function check(name, ok, detail) {
	if (ok) {
		passed++;
		return;
	}
	failed++;
	print(sprintf('FAIL %s%s\n', name, detail ? ': ' + detail : ''));
}

function equal(name, got, want) {
	check(name, got == want, sprintf('got %J, want %J', got, want));
}

function stub_uci(options) {
	return {
		get: (config, section, option) =>
			(config == 'berth-keeper' && section == 'main') ? options[option] : null,
	};
}

const controller = require('luci.controller.berth_keeper');

// run: one request through action_auth, called like LuCI's dispatcher calls a
// "function" action (this = the module, scope = LuCI's environment).
function run(req) {
	let env = { HTTP_HOST: HOST, REQUEST_METHOD: 'GET', SCRIPT_NAME: '/cgi-bin/luci',
		PATH_INFO: '/admin/services/berth-keeper/auth', ...(req.env ?? {}) };
	for (let k, v in env)
		if (v == null)
			delete env[k];
	let qs = [];
	for (let k, v in req.query ?? {})
		for (let one in (type(v) == 'array' ? v : [ v ]))
			push(qs, urlencode(k) + '=' + urlencode(one));
	if (length(qs))
		env.QUERY_STRING = join('&', qs);
	let http = new_http(env);
	let options = { ...DEFAULT_UCI, ...(req.uci ?? {}) };
	let scope = proto({
		http,
		ctx: { authsession: ('sid' in req) ? req.sid : SID, authuser: 'root' },
		uci: stub_uci(options),
	}, global);
	call(controller.action_auth, controller, scope);
	return http;
}

function cookie_for(sid, path) {
	return sprintf('berth_keeper_sid=%s; Path=%s; HttpOnly; SameSite=Lax', sid, path ?? '/apps/berthkeeper');
}

// ---- the package files ----

function read_json(rel) {
	let text = fs.readfile(ROOT + '/' + rel);
	check(rel + ' exists', text != null, fs.error());
	let v = null;
	try {
		v = json(text);
	}
	catch (e) {
		check(rel + ' parses', false, e.message);
	}
	return v;
}

let menu = read_json('usr/share/luci/menu.d/luci-app-berth-keeper.json');
if (menu) {
	let page = menu['admin/services/berth-keeper'];
	equal('menu: title', page?.title, 'Berth Keeper');
	equal('menu: view', sprintf('%J', page?.action), '{ "type": "view", "path": "berth-keeper/manager" }');
	equal('menu: acl', sprintf('%J', page?.depends?.acl), '[ "luci-app-berth-keeper" ]');
	let bridge = menu['admin/services/berth-keeper/auth'];
	check('bridge: no title (hidden)', bridge && !('title' in bridge));
	check('bridge: inherits the login of admin', bridge && !('auth' in bridge));
	equal('bridge: action', sprintf('%J', bridge?.action),
		'{ "type": "function", "module": "luci.controller.berth_keeper", "function": "action_auth" }');
	equal('bridge: acl', sprintf('%J', bridge?.depends?.acl), '[ "luci-app-berth-keeper" ]');
	equal('menu: two nodes', length(keys(menu)), 2);
	check('view file exists', fs.stat(ROOT + '/www/luci-static/resources/view/' + page?.action?.path + '.js') != null);
}
let acl = read_json('usr/share/rpcd/acl.d/luci-app-berth-keeper.json');
if (acl) {
	equal('acl: one group', sprintf('%J', keys(acl)), '[ "luci-app-berth-keeper" ]');
	let g = acl['luci-app-berth-keeper'];
	check('acl: description', type(g?.description) == 'string' && g.description != '');
	equal('acl: read', sprintf('%J', g?.read), '{ "uci": [ "berth-keeper" ] }');
	equal('acl: write', sprintf('%J', g?.write), '{ "uci": [ "berth-keeper" ] }');
}
check('controller module returns action_auth', type(controller?.action_auth) == 'function');

// ---- hand-over of a logged-in user ----

let deep = 'http://router.lan:8192/apps/berthkeeper/containers/web/logs?tail=100';
let r = run({ query: { return: deep } });
equal('hand-over: 302', r.status_code, 302);
equal('hand-over: back to the page', r.headers.location, deep);
equal('hand-over: cookie', r.headers['set-cookie'], cookie_for(SID));
equal('hand-over: one Set-Cookie', r.set_cookie_calls, 1);
equal('hand-over: the query only', r.body_reads, 0);
check('hand-over: no Domain', index(lc(r.headers['set-cookie']), 'domain') < 0);
check('hand-over: sid not in the address', index(r.headers.location, SID) < 0);

// After a login in between, LuCI drops the query: the return cookie holds the address.
r = run({ env: { HTTP_COOKIE: 'sysauth_http=' + SID + '; quorvik_openwrt_return=' + urlencode(deep) } });
equal('return cookie: followed', r.headers.location, deep);
equal('return cookie: cookie set', r.headers['set-cookie'], cookie_for(SID));
// The query wins over the cookie.
r = run({ query: { return: '/apps/berthkeeper/images' },
	env: { HTTP_COOKIE: 'quorvik_openwrt_return=' + urlencode(deep) } });
equal('query wins over the cookie', r.headers.location, '/apps/berthkeeper/images');
// The server escapes a space as "+" (query escaping): decoded once, with plus.
r = run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=http%3A%2F%2Frouter.lan%3A8192%2Fapps%2Fberthkeeper%2Fx%3Fq%3Da%252Bb' } });
equal('return cookie: decoded once', r.headers.location, 'http://router.lan:8192/apps/berthkeeper/x?q=a%2Bb');
r = run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=http%3A%2F%2Frouter.lan%3A8192%2Fapps%2Fberthkeeper%2Fx%3Fq%3Da+b' } });
equal('return cookie: a "+" is a blank, refused', r.headers.location, HOME);
r = run({});
equal('no return address: the manager\'s page', r.headers.location, HOME);
equal('no return address: cookie still set', r.headers['set-cookie'], cookie_for(SID));

// ---- return addresses: only the manager ----

const accepted = [
	'/apps/berthkeeper/',
	'/apps/berthkeeper',
	'/apps/berthkeeper?x=1',
	'/apps/berthkeeper/containers/web/logs?tail=100#end',
	'http://router.lan:8192/apps/berthkeeper/',
	'http://router.lan:8192/apps/berthkeeper',
	'http://ROUTER.lan:8192/apps/berthkeeper/images',
	'https://router.lan:9443/apps/berthkeeper/',
	'http://router.lan/apps/berthkeeper/',
	'http://docker.example.net:8192/apps/berthkeeper/',
	'http://[fd00::1]:8192/apps/berthkeeper/',
	'http://router.lan:8192/apps/berthkeeper/search?q=http://evil.example/',
];
for (let a in accepted) {
	equal('accepted (query) ' + a, run({ query: { return: a } }).headers.location, a);
	equal('accepted (cookie) ' + a,
		run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=' + urlencode(a) } }).headers.location, a);
}

const refused = [
	'',
	'apps/berthkeeper/',
	'//evil.example/apps/berthkeeper/',
	'///evil.example/apps/berthkeeper/',
	'/\\evil.example/apps/berthkeeper/',
	'/apps/berthkeeper/\\..\\..\\cgi-bin',
	'/\t/evil.example/apps/berthkeeper/',
	'/apps/berthkeeper/\r\nSet-Cookie: x=1',
	'/apps/berthkeeper/\nx',
	'/apps/berthkeeper/ x',
	'/apps/berthkeeper/\u0000x',
	'/apps/berthkeeper/\u007fx',
	'/apps/berthkeeper/caf\u00e9',
	'/cgi-bin/luci/',
	'/',
	'/apps/berthkeeperx/',
	'/apps/',
	'/apps/berthkeeper/../../cgi-bin/luci',
	'/apps/berthkeeper/%2e%2e/%2E%2E/cgi-bin/luci',
	'/apps/berthkeeper/.%2e/x',
	'/apps/berthkeeper/./x',
	'http://router.lan.evil.example:8192/apps/berthkeeper/',
	'http://evil.example/apps/berthkeeper/',
	'http://router.lan@evil.example/apps/berthkeeper/',
	'http://evil.example@router.lan:8192/apps/berthkeeper/',
	'http://router.lan:8192@evil.example/apps/berthkeeper/',
	'http://router.lan./apps/berthkeeper/',
	'http://router.lan:8192/cgi-bin/luci',
	'http://router.lan:8192',
	'http://router.lan:8192?r=/apps/berthkeeper/',
	'http://router.lan:8192#/apps/berthkeeper/',
	'http://router.lan:99999/apps/berthkeeper/',
	'http://router.lan:/apps/berthkeeper/',
	'http://router.lan:abc/apps/berthkeeper/',
	'http://router.lan:8192\\@evil.example/apps/berthkeeper/',
	'http://*/apps/berthkeeper/',
	'http:/router.lan/apps/berthkeeper/',
	'https:router.lan/apps/berthkeeper/',
	'HTTP://router.lan:8192/apps/berthkeeper/',
	'ftp://router.lan/apps/berthkeeper/',
	'javascript:alert(1)//apps/berthkeeper/',
	'data:text/html,<script>alert(1)</script>',
	'http://[fd00::2]:8192/apps/berthkeeper/',
	'/apps/berthkeeper/' + join('', map(split(sprintf('%2100s', ''), ''), () => 'a')),
];
for (let a in refused) {
	let label = sprintf('%J', length(a) > 60 ? substr(a, 0, 60) + '...' : a);
	r = run({ query: { return: a } });
	equal('refused (query) ' + label, r.headers.location, HOME);
	equal('refused (query) keeps the cookie ' + label, r.headers['set-cookie'], cookie_for(SID));
	r = run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=' + urlencode(a) } });
	equal('refused (cookie) ' + label, r.headers.location, HOME);
}
// Decoded exactly once: a double-encoded address stays encoded and is refused.
r = run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=' + urlencode(urlencode('/apps/berthkeeper/')) } });
equal('refused: double-encoded cookie', r.headers.location, HOME);
// A repeated query parameter (an array) is refused.
r = run({ query: { return: [ '/apps/berthkeeper/', '//evil.example/' ] } });
equal('refused: repeated return', r.headers.location, HOME);
// An over-long cookie is not even decoded.
r = run({ env: { HTTP_COOKIE: 'quorvik_openwrt_return=' + join('', map(split(sprintf('%7000s', ''), ''), () => 'a')) } });
equal('refused: over-long cookie', r.headers.location, HOME);

// ---- the fallback address ----

const fallbacks = [
	[ 'port from listen', { uci: { listen: '192.168.1.1:9000' } }, 'http://router.lan:9000/apps/berthkeeper/' ],
	[ 'IPv6 listen', { uci: { listen: '[::]:9100' } }, 'http://router.lan:9100/apps/berthkeeper/' ],
	[ 'bare port', { uci: { listen: '9200' } }, 'http://router.lan:9200/apps/berthkeeper/' ],
	[ 'unset listen', { uci: { listen: null } }, HOME ],
	[ 'bad listen', { uci: { listen: 'x:70000' } }, HOME ],
	[ 'unset base', { uci: { base_path: null } }, HOME ],
	[ 'base without slashes', { uci: { base_path: ' docker ' } }, 'http://router.lan:8192/docker/' ],
	[ 'base /', { uci: { base_path: '/' } }, 'http://router.lan:8192/' ],
	[ 'bad base', { uci: { base_path: '/a;b/' } }, HOME ],
	[ 'dot base', { uci: { base_path: '/a/../b/' } }, HOME ],
	[ 'host with port', { env: { HTTP_HOST: 'Router.LAN:80' } }, HOME ],
	[ 'IPv6 host', { env: { HTTP_HOST: '[FD00::1]:80' } }, 'http://[fd00::1]:8192/apps/berthkeeper/' ],
	[ 'IPv4 host', { env: { HTTP_HOST: '192.168.1.1' } }, 'http://192.168.1.1:8192/apps/berthkeeper/' ],
	[ 'no host header', { env: { HTTP_HOST: null } }, '/apps/berthkeeper/' ],
	[ 'odd host header', { env: { HTTP_HOST: 'evil.example/x' } }, '/apps/berthkeeper/' ],
	[ 'host header with userinfo', { env: { HTTP_HOST: 'a@evil.example' } }, '/apps/berthkeeper/' ],
	[ 'https LuCI: still http to the manager', { env: { HTTPS: 'on' } }, HOME ],
];
for (let f in fallbacks)
	equal('fallback: ' + f[0], run(f[1]).headers.location, f[2]);
r = run({ uci: { base_path: 'docker' }, query: { return: '/docker/images' } });
equal('other base: accepted', r.headers.location, '/docker/images');
r = run({ uci: { base_path: 'docker' }, query: { return: '/apps/berthkeeper/' } });
equal('other base: old base refused', r.headers.location, 'http://router.lan:8192/docker/');
r = run({ uci: { allowed_hosts: 'docker.example.net other.example' }, query: { return: 'http://other.example/apps/berthkeeper/' } });
equal('allowed_hosts as a single option', r.headers.location, 'http://other.example/apps/berthkeeper/');
r = run({ uci: { allowed_hosts: null }, query: { return: 'http://docker.example.net/apps/berthkeeper/' } });
equal('no allowed_hosts: only the request host', r.headers.location, HOME);

// ---- cookie attributes ----

const attributes = [
	// name, request, want cookie
	[ 'http to http', { query: { return: 'http://router.lan:8192/apps/berthkeeper/' } }, cookie_for(SID) ],
	[ 'https to https', { env: { HTTPS: 'on' }, query: { return: 'https://router.lan:9443/apps/berthkeeper/' } },
		cookie_for(SID) + '; Secure' ],
	[ 'https to a path', { env: { HTTPS: 'on' }, query: { return: '/apps/berthkeeper/' } }, cookie_for(SID) + '; Secure' ],
	[ 'https to http', { env: { HTTPS: 'on' }, query: { return: 'http://router.lan:8192/apps/berthkeeper/' } },
		cookie_for(SID) ],
	[ 'https to the fallback', { env: { HTTPS: 'on' } }, cookie_for(SID) ],
	[ 'http to https', { query: { return: 'https://router.lan:9443/apps/berthkeeper/' } }, cookie_for(SID) ],
	[ 'http to a path', { query: { return: '/apps/berthkeeper/' } }, cookie_for(SID) ],
	[ 'HTTPS=off', { env: { HTTPS: 'off' }, query: { return: '/apps/berthkeeper/' } }, cookie_for(SID) ],
	[ 'base without slashes', { uci: { base_path: 'docker' } }, cookie_for(SID, '/docker') ],
	[ 'base /', { uci: { base_path: '/' } }, cookie_for(SID, '/') ],
	[ 'configured name', { uci: { auth_cookie: ' bk_sid ' } }, 'bk_sid=' + SID + '; Path=/apps/berthkeeper; HttpOnly; SameSite=Lax' ],
	[ 'unset name', { uci: { auth_cookie: null } }, cookie_for(SID) ],
	[ 'bad name', { uci: { auth_cookie: 'a=b; Domain=evil.example' } }, null ],
	[ 'blank inside the name', { uci: { auth_cookie: 'a b' } }, null ],
];
for (let a in attributes) {
	r = run(a[1]);
	equal('cookie: ' + a[0], r.headers['set-cookie'], a[2]);
	equal('cookie: ' + a[0] + ' (redirected)', r.status_code, 302);
}

// ---- sessions that are not a login ----

const sessions = [
	[ 'missing', null ],
	[ 'empty', '' ],
	[ 'anonymous', ZEROS ],
	[ 'upper case', uc(SID) ],
	[ '31 characters', substr(SID, 1) ],
	[ '33 characters', SID + 'a' ],
	[ 'not hex', 'g123456789abcdef0123456789abcdef' ],
	[ 'attribute injection', SID + '; Domain=evil.example' ],
	[ 'line break', SID + '\r\nX: y' ],
	[ 'not a string', [ SID ] ],
];
for (let s in sessions) {
	r = run({ sid: s[1], query: { return: deep } });
	equal('session ' + s[0] + ': no cookie', r.headers['set-cookie'], null);
	equal('session ' + s[0] + ': still sent back', r.headers.location, deep);
	equal('session ' + s[0] + ': 302', r.status_code, 302);
}

print(sprintf('%d passed, %d failed\n', passed, failed));
exit(failed ? 1 : 0);
