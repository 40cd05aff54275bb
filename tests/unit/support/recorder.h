// A ResponseWriter that records what a handler wrote, for in-process tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::testing {

// Keeps a handler's output in memory. Headers are an ordered list of name/value pairs, matched
// without regard to letter case. Only the first status is kept, and the body is the appended
// writes. Setting gone makes Write and Flush report failure.
class Recorder : public http::ResponseWriter {
 public:
  // Replaces the header: every earlier value under the name, in any letter case, is dropped, and
  // the new one goes at the end.
  void SetHeader(std::string_view n, std::string_view v) override {
    DelHeader(n);
    AddHeader(n, v);
  }
  void AddHeader(std::string_view n, std::string_view v) override { headers.emplace_back(n, v); }
  std::string GetHeader(std::string_view n) const override {
    // The first value in insertion order wins, and "" comes back when the name is absent.
    for (const auto& [k, v] : headers)
      if (str::EqualFold(k, n)) return v;
    return {};
  }
  std::vector<std::string> HeaderValues(std::string_view n) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (str::EqualFold(k, n)) out.push_back(v);
    return out;
  }
  void DelHeader(std::string_view n) override {
    std::erase_if(headers, [&](const auto& kv) { return str::EqualFold(kv.first, n); });
  }
  void WriteHeader(int s) override {
    // Only the first status counts, so a later call, or one after Write defaulted it to 200, is
    // ignored.
    if (status == 0) status = s;
  }
  bool Write(std::string_view d) override {
    // The default status is set before the gone check, so even a failed write leaves Written true;
    // writes counts only the appends that succeed.
    if (status == 0) status = 200;
    if (gone) return false;
    body.append(d);
    ++writes;
    return true;
  }
  bool Flush() override {
    ++flushes;
    return !gone;
  }
  bool Written() const override { return status != 0 || !body.empty(); }
  int Status() const override { return status; }
  size_t BytesWritten() const override { return body.size(); }
  std::optional<http::Hijacked> Hijack() override { return std::nullopt; }
  void Abort() override { aborted = true; }

  int status = 0;
  int flushes = 0;
  int writes = 0;
  bool gone = false;  // the client went away: writes fail
  bool aborted = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request for in-process routing.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Splits at the first '?': "/a%20b?x=1" gives raw_path "/a%20b" and raw_query "x=1", and a
  // target without '?' gives an empty query.
  auto q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : r.target.substr(q + 1);
  // Falls back to the raw path when Unescape returns no value.
  r.path = url::Unescape(r.raw_path, false).value_or(r.raw_path);
  r.headers = std::move(headers);
  r.remote_addr = "192.0.2.10:5555";
  r.ctx = Context::WithCancel(Context::Background());
  return r;
}

}  // namespace bk::testing
