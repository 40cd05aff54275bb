// Runs one action of a real LuCI controller the way LuCI's dispatcher calls a
// "function" node (this = the module, scope = LuCI's environment with http,
// ctx and uci), for tests/fakes/luci-standin. The controller is found
// through the module search path ("-L <package root>/usr/share/ucode").
//
// Standard input, one JSON object:
//   { "module": "luci.controller.x", "function": "action_y",
//     "env": { CGI variables }, "authsession": "<LuCI session id>",
//     "uci": { "<config>": { "<section>": { "<option>": value } } } }
// Standard output, one JSON object:
//   { "status": 302, "message": "Found", "headers": { lower-case name: value },
//     "body": "..." }

'use strict';

import * as fs from 'fs';
import { new_http } from 'standin_http';

let req = json(fs.stdin.read('all'));
let http = new_http(req.env ?? {});
let cursor = {
	get: (config, section, option) => req.uci?.[config]?.[section]?.[option],
};
let mod = require(req.module);
let fn = mod?.[req.function];
if (type(fn) != 'function')
	die(sprintf('%s has no function %s', req.module, req.function));
call(fn, mod, proto({
	http,
	uci: cursor,
	ctx: { authsession: req.authsession, authuser: req.authsession ? 'root' : null },
}, global));
print(sprintf('%J\n', {
	status: http.status_code,
	message: http.status_message,
	headers: http.headers,
	body: http.body,
}));
