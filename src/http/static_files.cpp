#include "http/static_files.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace bk::http {

void NotFoundText(Exchange& x) {
  x.res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  x.res.SetHeader("X-Content-Type-Options", "nosniff");
  x.res.WriteHeader(404);
  x.res.Write("404 page not found\n");
}

namespace {

std::string ContentTypeFor(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},           {".xml", "text/xml; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext = str::ToLower(path.substr(dot));
    for (const auto& [e, t] : kTypes)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}



// " 'sha256-...'" for each inline script (a plain "<script>" element) of
// an HTML page: the sources that let exactly these scripts run.
std::string InlineScriptHashes(std::string_view html) {
  std::string out;
  size_t pos = 0;
  while ((pos = html.find("<script>", pos)) != std::string_view::npos) {
    size_t start = pos + 8;
    size_t end = html.find("</script>", start);
    if (end == std::string_view::npos) break;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(html.data() + start), end - start, md);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
    out += " 'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
    pos = end;
  }
  return out;
}

// A page's own inline scripts (the front end's loader) may run: their
// hashes join the script sources of the policy already set.
void AllowInlineScripts(Exchange& x, std::string_view html) {
  static constexpr std::string_view kScriptSelf = "script-src 'self'";
  std::string csp = x.res.GetHeader("Content-Security-Policy");
  auto at = csp.find(kScriptSelf);
  if (at == std::string::npos) return;
  std::string hashes = InlineScriptHashes(html);
  if (hashes.empty()) return;
  csp.insert(at + kScriptSelf.size(), hashes);
  x.res.SetHeader("Content-Security-Policy", csp);
}

void ServeRegularFile(Exchange& x, const std::string& path, const struct stat& st) {
  std::string modified = timefmt::HTTPDate(st.st_mtime);
  std::string type = ContentTypeFor(path);
  // A page is always sent whole: a 304 would bring the plain policy, which
  // the browser takes over for the page it keeps, without the hashes of the
  // page's inline scripts, and the page would no longer start.
  bool html = type.starts_with("text/html");
  if (!html && x.req.Header("If-Modified-Since") == modified) {
    x.res.WriteHeader(304);
    return;
  }
  auto data = files::ReadFile(path, static_cast<size_t>(st.st_size) + 1);
  if (!data) {
    NotFoundText(x);
    return;
  }
  if (html) AllowInlineScripts(x, *data);
  x.res.SetHeader("Content-Type", type);
  x.res.SetHeader("Last-Modified", modified);
  x.res.WriteHeader(200);
  x.res.Write(*data);
}

void ServeDirectory(Exchange& x, const std::string& dir) {
  std::string index = dir + "/index.html";
  struct stat st{};
  if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ServeRegularFile(x, index, st);
    return;
  }
  // No listing: what the directory holds is nobody's business.
  NotFoundText(x);
}

}  // namespace

std::optional<std::string> ResolveInside(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts;
  for (const auto& seg : str::Split(rel, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (seg.find('\0') != std::string::npos) return std::nullopt;
    if (seg.front() == '.') return std::nullopt;  // hidden files and directories are never served
    parts.push_back(seg);
  }
  std::string path = root;
  for (const auto& p : parts) path += "/" + p;
  char real_root[PATH_MAX], real_path[PATH_MAX];
  if (!::realpath(root.c_str(), real_root) || !::realpath(path.c_str(), real_path)) return std::nullopt;
  std::string_view rr(real_root), rp(real_path);
  if (rp != rr && !(rp.starts_with(rr) && (rr == "/" || rp[rr.size()] == '/'))) return std::nullopt;
  // Nor through a link: no name below the root may be hidden.
  if (rp.substr(rr.size()).find("/.") != std::string_view::npos) return std::nullopt;
  return std::string(real_path);
}


void Exchange::File(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    NotFoundText(*this);
    return;
  }
  if (S_ISDIR(st.st_mode)) ServeDirectory(*this, path);
  else ServeRegularFile(*this, path, st);
}

}  // namespace bk::http
