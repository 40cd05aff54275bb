// The login hand-over from LuCI to berth-keeper: the page
// admin/services/berth-keeper/auth (menu.d/luci-app-berth-keeper.json).
//
// berth-keeper lets a request in when a cookie holds a LuCI session id that
// ubus confirms. A visitor without one is sent here; the node sits under
// admin/, so LuCI asks for its login first. This action then
//   1. sets the manager's cookie (option auth_cookie of /etc/config/berth-keeper,
//      default berth_keeper_sid) to the LuCI session id,
//      "NAME=<sid>; Path=<base path without its last slash>; HttpOnly;
//      SameSite=Lax", plus "; Secure" when both this request and the
//      target are https; never a Domain (host-only);
//   2. redirects (302) to the return address: the query parameter "return",
//      else the cookie quorvik_openwrt_return (URL-decoded once) that the
//      manager sets with Path = this page, because LuCI's login drops the
//      query string.
// Only return addresses that stay on the manager are followed: a path under
// its base path, or an http(s) URL whose host is the one the browser used
// for LuCI or one of the config's allowed_hosts, any port, path under the
// base path. Anything else (other hosts, userinfo, backslashes, blanks,
// control characters, dot segments, other schemes, more than 2048 bytes)
// gives the manager's own page: http://<host of this request>:<port of
// option listen><base path>; the manager serves plain HTTP on its port.
// The session id is never put into a URL.

'use strict';

const CONFIG = 'berth-keeper';
const DEFAULT_BASE = '/apps/berthkeeper/';
const DEFAULT_PORT = 8192;
const DEFAULT_COOKIE = 'berth_keeper_sid';
const RETURN_COOKIE = 'quorvik_openwrt_return';
const MAX_RETURN = 2048;
const ANONYMOUS = '00000000000000000000000000000000';

// option: the trimmed value of an option of section main; '' when unset.
function option(name) {
	let v = uci.get(CONFIG, 'main', name);
	return (type(v) == 'string') ? trim(v) : '';
}

// base_path: the manager's base path with one leading and one trailing "/"
// (the server's rule); only plain path characters, as it goes into a header.
function base_path() {
	let b = option('base_path');
	if (b == '')
		return DEFAULT_BASE;
	if (substr(b, 0, 1) != '/')
		b = '/' + b;
	if (substr(b, -1) != '/')
		b += '/';
	if (!match(b, /^(\/[A-Za-z0-9._~-]+)*\/$/) || match(b, /\/\.\.?\//))
		return DEFAULT_BASE;
	return b;
}

// manager_port: the port of option listen ("0.0.0.0:8192", "[::]:8192", "8192").
function manager_port() {
	let m = match(option('listen'), /^(.*:)?([0-9]{1,5})$/);
	let p = m ? int(m[2]) : 0;
	return (p >= 1 && p <= 65535) ? p : DEFAULT_PORT;
}

// cookie_name: the configured cookie name; null when it is not a plain token.
function cookie_name() {
	let n = option('auth_cookie');
	if (n == '')
		return DEFAULT_COOKIE;
	return match(n, /^[A-Za-z0-9_.-]{1,64}$/) ? n : null;
}

// split_authority: [host in lower case (IPv6 in brackets), port or null] of
// "host[:port]"; null when it is not a plain host name or address.
function split_authority(authority) {
	let m = match(authority, /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:([0-9]{1,5}))?$/);
	if (!m || (m[3] != null && int(m[3]) > 65535))
		return null;
	return [ lc(m[1]), m[3] ];
}

// accepted_hosts: the host the browser used for LuCI and the config's
// allowed_hosts (a "*" there switches the server's Host check off, but
// never makes this page follow any host).
function accepted_hosts(request_host) {
	let hosts = {};
	if (request_host)
		hosts[request_host] = true;
	let list = uci.get(CONFIG, 'main', 'allowed_hosts');
	if (type(list) == 'string')
		list = split(list, /[ \t]+/);
	if (type(list) != 'array')
		return hosts;
	for (let h in list) {
		h = lc(trim('' + h));
		if (index(h, ':') >= 0 && substr(h, 0, 1) != '[')
			h = '[' + h + ']';
		let a = split_authority(h);
		if (a && a[1] == null)
			hosts[a[0]] = true;
	}
	return hosts;
}

// path_in_base: the path equals the base (without its last "/") or lies
// below it, and has no "." or ".." segment (also not percent-encoded), which
// a browser would resolve, possibly out of the base.
function path_in_base(path, base) {
	for (let seg in split(path, '/')) {
		let s = replace(lc(seg), '%2e', '.');
		if (s == '.' || s == '..')
			return false;
	}
	let b = rtrim(base, '/');
	if (b == '')
		return substr(path, 0, 1) == '/';
	return path == b || substr(path, 0, length(b) + 1) == b + '/';
}

// accepted_return: the address itself when it stays on the manager, else null.
function accepted_return(addr, base, hosts) {
	if (type(addr) != 'string' || addr == '' || length(addr) > MAX_RETURN)
		return null;
	// Printable ASCII only: no blanks, controls (browsers drop TAB/CR/LF
	// inside URLs, CR/LF would split the header) or NUL, and no backslash,
	// which browsers read as "/". Byte by byte: the regex functions stop at
	// a NUL and their negated lists never match a newline.
	for (let i = 0; i < length(addr); i++) {
		let c = ord(addr, i);
		if (c < 0x21 || c > 0x7e || c == 0x5c)
			return null;
	}
	if (substr(addr, 0, 1) == '/') {
		if (substr(addr, 0, 2) == '//')
			return null;
		return path_in_base(match(addr, /^[^?#]*/)[0], base) ? addr : null;
	}
	let m = match(addr, /^(https?):\/\/([^\/?#]*)([\/?#].*)?$/);
	if (!m || index(m[2], '@') >= 0)
		return null;
	let a = split_authority(m[2]);
	if (!a || !hosts[a[0]])
		return null;
	let path = match(m[3] ?? '', /^[^?#]*/)[0];
	return (substr(path, 0, 1) == '/' && path_in_base(path, base)) ? addr : null;
}

return {
	action_auth: function() {
		let base = base_path();
		let request = split_authority(http.getenv('HTTP_HOST') ?? '');
		let request_host = request ? request[0] : null;
		let https = lc(http.getenv('HTTPS') ?? '') == 'on';

		let addr = http.formvalue('return', true);
		if (addr == null || addr == '') {
			let raw = http.getcookie(RETURN_COOKIE);
			addr = (type(raw) == 'string' && length(raw) <= 3 * MAX_RETURN)
				? http.urldecode(raw, true) : null;
		}
		let target = accepted_return(addr, base, accepted_hosts(request_host));
		if (target == null)
			target = request_host
				? sprintf('http://%s:%d%s', request_host, manager_port(), base)
				: base;

		let sid = ctx.authsession;
		let name = cookie_name();
		if (name && type(sid) == 'string' && match(sid, /^[0-9a-f]{32}$/) && sid != ANONYMOUS) {
			let cookie = sprintf('%s=%s; Path=%s; HttpOnly; SameSite=Lax',
				name, sid, rtrim(base, '/') || '/');
			let https_target = substr(target, 0, 8) == 'https://' ||
				(https && substr(target, 0, 1) == '/');
			if (https && https_target)
				cookie += '; Secure';
			http.header('Set-Cookie', cookie);
		}
		http.redirect(target);
	}
};
