// The middleware run around every request: the access log and the recovery
// from exceptions.
#pragma once

#include "http/exchange.h"
#include "http/layer.h"

namespace bk::http {

// The access log on standard output, one line per request: local time,
// status, method, quoted path with query, duration and the peer address:
// "2026/01/02 15:04:05 200 GET "/apps/berthkeeper/api/status" 1.204ms remote=127.0.0.1:5100"
HandlerFunc RequestLogger();
// Catches exceptions escaping a handler: report and stack on standard error,
// 500 when nothing was written yet.
HandlerFunc Recovery();

}  // namespace bk::http
