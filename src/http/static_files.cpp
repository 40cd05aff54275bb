#include "http/static_files.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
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

// Whether the file is a build's hashed asset ("assets/index-B3x_9aQz.js"):
// its name changes with its contents, so it may be kept for a year.
bool IsHashedAsset(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, slash);
  if (!(dir == "assets" || dir.ends_with("/assets"))) return false;
  std::string_view name = path.substr(slash + 1);
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = name.substr(0, dot);
  constexpr size_t kHash = 8;
  if (stem.size() < kHash + 2 || stem[stem.size() - kHash - 1] != '-') return false;
  for (char c : stem.substr(stem.size() - kHash)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The q-value the Accept-Encoding header gives a coding (0 when it is not
// acceptable); "*" stands for any coding not named.
double AcceptQ(std::string_view header, std::string_view coding) {
  double star = -1, named = -1;
  for (const auto& part : str::Split(header, ",")) {
    auto fields = str::Split(part, ";");
    std::string name = str::ToLower(str::TrimSpace(fields[0]));
    double q = 1;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string f = str::ToLower(str::TrimSpace(fields[i]));
      if (f.starts_with("q=")) q = std::strtod(f.c_str() + 2, nullptr);
    }
    if (name == coding) named = q;
    else if (name == "*") star = q;
  }
  if (named >= 0) return named;
  return star >= 0 ? star : 0;
}

// A precompressed copy of a file.
struct Encoded {
  std::string coding;  // "br", "gzip"; empty: the file itself
  std::string path;
  struct stat st{};
};

// The copies the build wrote beside the file ("x.js.br", "x.js.gz"): a
// regular file (never a link) at least as new as the file itself.
std::vector<Encoded> CopiesOf(const std::string& path, const struct stat& st) {
  std::vector<Encoded> out;
  for (auto [coding, ext] : {std::pair{"br", ".br"}, std::pair{"gzip", ".gz"}}) {
    Encoded e{coding, path + ext, {}};
    if (::lstat(e.path.c_str(), &e.st) != 0 || !S_ISREG(e.st.st_mode)) continue;
    if (e.st.st_mtime < st.st_mtime) continue;  // older than the file: stale
    out.push_back(std::move(e));
  }
  return out;
}

// The best copy the client accepts: the smallest with a positive q-value,
// or the file itself.
Encoded ChooseEncoding(const std::string& accept, const std::string& path, const struct stat& st,
                       bool* has_copies) {
  auto copies = CopiesOf(path, st);
  *has_copies = !copies.empty();
  Encoded best{"", path, st};
  for (auto& c : copies) {
    if (AcceptQ(accept, c.coding) <= 0) continue;
    if (c.st.st_size < best.st.st_size) best = std::move(c);
  }
  return best;
}

// A strong validator of the file's contents, one per coding.
std::string StrongETag(std::string_view data, std::string_view coding) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 16; ++i) {
    tag += kHex[md[i] >> 4];
    tag += kHex[md[i] & 15];
  }
  if (!coding.empty()) tag += "-" + std::string(coding == "gzip" ? "gz" : coding);
  return tag + "\"";
}

// Whether an If-None-Match list names the tag ("*" names any); weak
// comparison, as the header asks for.
bool NoneMatchHits(std::string_view header, std::string_view tag) {
  if (str::TrimSpace(header) == "*") return true;
  for (const auto& part : str::Split(header, ",")) {
    std::string t = str::TrimSpace(part);
    if (t.starts_with("W/")) t = t.substr(2);
    if (t == tag) return true;
  }
  return false;
}

// The one byte range of a "bytes=first-last", "bytes=first-" or
// "bytes=-suffix" header within size bytes. Nothing for a header that is not
// a single byte range (the whole file is sent); `unsatisfiable` when it is
// one that lies past the end.
std::optional<std::pair<uint64_t, uint64_t>> ByteRange(std::string_view header, uint64_t size,
                                                       bool* unsatisfiable) {
  *unsatisfiable = false;
  std::string h = str::TrimSpace(header);
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string spec = str::TrimSpace(h.substr(6));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = str::TrimSpace(spec.substr(0, dash)), b = str::TrimSpace(spec.substr(dash + 1));
  auto number = [](const std::string& s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    uint64_t len = std::min(*n, size);
    return std::pair{size - len, size - 1};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  return std::pair{*first, last};
}

// The page with the markup put at the start of its <head> element (after
// "<head>" or "<head ...>", any case); a page without one stays as it is.
std::string WithHeadMarkup(std::string page, std::string_view markup) {
  std::string lower = str::ToLower(page);
  for (size_t at = lower.find("<head"); at != std::string::npos; at = lower.find("<head", at + 1)) {
    char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    size_t end = lower.find('>', at);
    if (end == std::string::npos) break;
    page.insert(end + 1, markup);
    break;
  }
  return page;
}

// Serves the file, or with head_markup the page made from it (see ServePage).
void ServeRegularFile(Exchange& x, const std::string& path, const struct stat& st,
                      std::optional<std::string_view> head_markup = std::nullopt) {
  std::string modified = timefmt::HTTPDate(st.st_mtime);
  std::string type = ContentTypeFor(path);
  bool html = type.starts_with("text/html");
  bool immutable = !head_markup && IsHashedAsset(path);

  // A page made at request time is sent as made: the build's compressed
  // copies hold the file without the markup.
  bool has_copies = false;
  Encoded chosen{"", path, st};
  if (!head_markup) chosen = ChooseEncoding(x.req.Header("Accept-Encoding"), path, st, &has_copies);
  if (has_copies) x.res.SetHeader("Vary", "Accept-Encoding");
  x.res.SetHeader("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
  x.res.SetHeader("Accept-Ranges", "bytes");

  // A file that is not kept for good is checked with its strong tag. Its
  // contents are read for it (these files are small); a page's inline
  // scripts are allowed by the hashes of the same contents, on a 304 too,
  // since a browser takes the headers of a 304 over for the page it keeps.
  std::optional<std::string> original;
  std::string etag;
  if (!immutable || html) {
    original = files::ReadFile(path, static_cast<size_t>(st.st_size) + 1).value_or(std::string());
    if (static_cast<off_t>(original->size()) != st.st_size) {
      NotFoundText(x);
      return;
    }
    if (head_markup) original = WithHeadMarkup(std::move(*original), *head_markup);
    if (html) AllowInlineScripts(x, *original);
  }
  if (!immutable) {
    etag = StrongETag(*original, chosen.coding);
    x.res.SetHeader("ETag", etag);
  }
  x.res.SetHeader("Last-Modified", modified);

  if (!etag.empty() && x.req.HasHeader("If-None-Match")) {
    if (NoneMatchHits(x.req.Header("If-None-Match"), etag)) {
      x.res.WriteHeader(304);
      return;
    }
  } else if (immutable && x.req.Header("If-Modified-Since") == modified) {
    x.res.WriteHeader(304);
    return;
  }

  std::string data;
  if (chosen.coding.empty() && original) {
    data = std::move(*original);
  } else {
    auto read = files::ReadFile(chosen.path, static_cast<size_t>(chosen.st.st_size) + 1);
    if (!read) {
      NotFoundText(x);
      return;
    }
    data = std::move(*read);
  }
  x.res.SetHeader("Content-Type", type);
  if (!chosen.coding.empty()) x.res.SetHeader("Content-Encoding", chosen.coding);

  // One byte range of the representation sent (the compressed copy when
  // one is sent), unless If-Range names another version.
  std::string range = x.req.Header("Range");
  std::string if_range = x.req.Header("If-Range");
  bool range_valid = if_range.empty() || (!etag.empty() && if_range == etag) ||
                     (etag.empty() && if_range == modified);
  if (!range.empty() && range_valid) {
    bool unsatisfiable = false;
    auto r = ByteRange(range, data.size(), &unsatisfiable);
    if (unsatisfiable) {
      x.res.SetHeader("Content-Range", "bytes */" + std::to_string(data.size()));
      x.res.WriteHeader(416);
      return;
    }
    if (r) {
      x.res.SetHeader("Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) +
                                           "/" + std::to_string(data.size()));
      x.res.WriteHeader(206);
      x.res.Write(std::string_view(data).substr(r->first, r->second - r->first + 1));
      return;
    }
  }
  x.res.WriteHeader(200);
  x.res.Write(data);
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


void ServePage(Exchange& x, const std::string& path, std::string_view head_markup) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NotFoundText(x);
    return;
  }
  ServeRegularFile(x, path, st, head_markup);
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
