// Stand-in for LuCI's request object (the global `http` of a ucode
// controller, luci/http.uc), built from a CGI environment, for running this
// project's real controllers outside a router (the ucode tests and
// tests/fakes/luci-standin). Behaves like LuCI where the controllers depend
// on it:
//   getenv(name)              the CGI variable
//   formvalue(name, noparse)  from QUERY_STRING, percent-decoded without "+"
//                             handling; a repeated name gives an array. A
//                             call without noparse would read the body too
//                             and is counted in body_reads.
//   getcookie(name)           the raw (not decoded) value from HTTP_COOKIE
//   urldecode(v, plus)        percent-decoding, "+" as blank when plus
//   header(name, value)       kept under the lower-cased name: a second
//                             Set-Cookie replaces the first, as in LuCI
//   status(code, msg), redirect(url) (302 + Location), write(s)
// Bytes are handled one by one: the regex functions stop at a NUL.

export function urldecode(s, plus) {
	if (type(s) != 'string')
		return null;
	let out = '';
	for (let i = 0; i < length(s); i++) {
		let c = substr(s, i, 1);
		let h = substr(s, i + 1, 2);
		if (c == '%' && length(h) == 2 && match(h, /^[0-9A-Fa-f]{2}$/)) {
			out += chr(hex(h));
			i += 2;
		}
		else
			out += (plus && c == '+') ? ' ' : c;
	}
	return out;
}

export function urlencode(s) {
	let out = '';
	for (let i = 0; i < length(s); i++) {
		let c = substr(s, i, 1);
		out += match(c, /^[A-Za-z0-9_.~-]$/) ? c : sprintf('%%%02X', ord(c));
	}
	return out;
}

// parse_query: the parameters of a query string ("&" or ";" separated).
export function parse_query(qs) {
	let params = {};
	for (let pair in split(qs ?? '', /[&;]/)) {
		if (pair == '')
			continue;
		let eq = index(pair, '=');
		let k = urldecode(eq < 0 ? pair : substr(pair, 0, eq), false);
		let v = eq < 0 ? '' : urldecode(substr(pair, eq + 1), false);
		if (!(k in params))
			params[k] = v;
		else if (type(params[k]) == 'array')
			push(params[k], v);
		else
			params[k] = [ params[k], v ];
	}
	return params;
}

export function new_http(env) {
	let query = parse_query(env.QUERY_STRING);
	let self = {
		status_code: 200,
		status_message: 'OK',
		headers: {},
		set_cookie_calls: 0,
		body_reads: 0,
		closed: false,
		body: '',
	};
	self.getenv = (name) => (name == null) ? env : env[name];
	self.formvalue = function(name, noparse) {
		if (!noparse)
			self.body_reads++;
		return query[name];
	};
	self.getcookie = function(name) {
		for (let pair in split(env.HTTP_COOKIE ?? '', /;[ ]*/)) {
			let eq = index(pair, '=');
			if (eq > 0 && substr(pair, 0, eq) == name)
				return substr(pair, eq + 1);
		}
		return null;
	};
	self.urldecode = urldecode;
	self.urlencode = urlencode;
	self.status = function(code, message) {
		self.status_code = code;
		self.status_message = message ?? '';
	};
	self.header = function(name, value) {
		if (self.closed)
			die('header after the response was closed');
		if (lc(name) == 'set-cookie')
			self.set_cookie_calls++;
		self.headers[lc(name)] = value;
	};
	self.redirect = function(url) {
		self.status(302, 'Found');
		self.header('Location', url);
		self.closed = true;
	};
	self.write = function(s) {
		self.body += '' + s;
	};
	self.close = function() {
		self.closed = true;
	};
	return self;
}
