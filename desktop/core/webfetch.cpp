/*
 * Carries out HTTP requests described as JSON for the page and keeps its cookies between them.
 * PageFetch passes the URL through UrlAllowed, adds the jar's matching cookies, sends the request,
 * and stores the cookies that came back before it answers. SplitUrl is shared by the allow-list
 * and the jar, so both see the same host and path. The jar's list is guarded by a mutex and
 * written to disk after each stored cookie.
 */
#include "desktop/core/webfetch.h"

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/proc.h"
#include "httpc/httpc.h"

namespace kest::desktop {

namespace {

struct WebUrl {
  std::string scheme, host, port, path;
};

// No user part: "http://127.0.0.1:1@elsewhere" must not pass for loopback.
std::optional<WebUrl> SplitUrl(const std::string& url) {
  auto parts = ParseUrl(url);
  if (!parts || !parts->userinfo.empty()) return std::nullopt;
  WebUrl p{parts->scheme, parts->host, parts->port, parts->rest};
  // A URL without a path, or with something else right after the host, still gets a leading slash,
  // so a cookie with path "/" matches it.
  if (p.path.empty() || p.path[0] != '/') p.path = "/" + p.path;
  return p;
}

}  // namespace

AllowList DefaultAllowList() {
  const BuildSettings& s = Settings();
  return {s.server_base, s.identity_host, s.identity_domain};
}

// Allows a URL when one of the rules matches; an empty setting switches its rule off, while
// loopback needs no setting.
bool UrlAllowed(const AllowList& allow, const std::string& url) {
  auto p = SplitUrl(url);
  if (!p) return false;
  if (!allow.server_base.empty() && StartsWith(url, allow.server_base + "/")) return true;
  if (p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "localhost") &&
      !p->port.empty()) {
    return true;
  }
  if (p->scheme == "https" && p->port.empty()) {
    if (!allow.identity_host.empty() && p->host == ToLower(allow.identity_host)) return true;
    // The leading dot asks for a real subdomain: auth.example.org passes for example.org, while
    // evilexample.org and example.org itself do not.
    if (!allow.identity_domain.empty() && EndsWith(p->host, "." + ToLower(allow.identity_domain))) {
      return true;
    }
  }
  return false;
}

CookieJar::CookieJar(std::string path) : path_(std::move(path)) { Load(); }

// Called from the constructor, before another thread can hold the jar, so it takes no lock. A
// missing or unparsable file just leaves the jar empty.
void CookieJar::Load() {
  auto text = ReadFile(path_);
  if (!text.ok()) return;
  auto j = ParseJson(*text, path_);
  if (!j.ok() || !j->is_array()) return;
  int64_t now = NowUnix();
  for (const Json& c : *j) {
    if (!c.is_object()) continue;
    Cookie k;
    k.name = c.value("name", "");
    k.value = c.value("value", "");
    k.domain = c.value("domain", "");
    k.path = c.value("path", "/");
    k.expires = c.value("expires", int64_t{0});
    k.secure = c.value("secure", false);
    // Cookies that ran out while the program was closed are dropped here, and the next Save
    // removes them from the file.
    if (!k.name.empty() && (k.expires == 0 || k.expires > now)) cookies_.push_back(k);
  }
}

// The caller must already hold mu_, as Store does. Locking it here would deadlock, since
// std::mutex is not recursive. Write errors are ignored: the cookies still work for this run.
void CookieJar::Save() {
  Json arr = Json::array();
  for (const Cookie& c : cookies_) {
    // Session cookies die with the run; only dated ones are kept on disk.
    if (c.expires == 0) continue;
    arr.push_back({{"name", c.name},
                   {"value", c.value},
                   {"domain", c.domain},
                   {"path", c.path},
                   {"expires", c.expires},
                   {"secure", c.secure}});
  }
  (void)MkdirAll(DirName(path_), 0700);
  (void)WriteFileAtomic(path_, WriteJson(arr, JsonStyle::kCompact), 0600);
}

std::string CookieJar::HeaderFor(const std::string& url) {
  auto p = SplitUrl(url);
  if (!p) return "";
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = NowUnix();
  std::string out;
  for (const Cookie& c : cookies_) {
    // Checked on each request because a cookie can run out while it sits in the jar.
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.secure && p->scheme != "https") continue;
    // A cookie for example.org goes to example.org and to id.example.org, but not to
    // evilexample.org.
    bool host_ok = p->host == c.domain || EndsWith(p->host, "." + c.domain);
    if (!host_ok || !StartsWith(p->path, c.path)) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

// Splits the header at semicolons: the first piece is the name and value, the rest are attributes
// with names in any letter case. Unknown ones such as HttpOnly are skipped.
void CookieJar::Store(const std::string& url, const std::string& set_cookie) {
  auto p = SplitUrl(url);
  if (!p) return;
  Cookie c;
  c.domain = p->host;
  bool first = true;
  size_t pos = 0;
  int64_t max_age = -1;
  bool has_max_age = false;
  while (pos <= set_cookie.size()) {
    size_t semi = set_cookie.find(';', pos);
    std::string part = TrimSpace(
        set_cookie.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    // Split at the first "=" only, so a value may contain more of them.
    size_t eq = part.find('=');
    std::string k = TrimSpace(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : TrimSpace(part.substr(eq + 1));
    if (first) {
      c.name = k;
      c.value = v;
      first = false;
    } else if (ToLower(k) == "domain" && !v.empty()) {
      std::string d = ToLower(v[0] == '.' ? v.substr(1) : v);
      // A server may only set cookies for its own host or a parent of it.
      if (p->host == d || EndsWith(p->host, "." + d)) c.domain = d;
    } else if (ToLower(k) == "path" && !v.empty()) {
      c.path = v;
    } else if (ToLower(k) == "max-age") {
      max_age = std::strtoll(v.c_str(), nullptr, 10);
      // Max-Age wins over Expires in either order: this flag blocks a later Expires, and an
      // earlier one is overwritten after the loop.
      has_max_age = true;
    } else if (ToLower(k) == "expires" && !has_max_age) {
      struct tm tm {};
      // Parsing ends after the seconds and leaves "GMT" unread; timegm then takes the fields as
      // UTC. A date that does not parse leaves expires unchanged.
      if (strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) != nullptr) c.expires = timegm(&tm);
    } else if (ToLower(k) == "secure") {
      c.secure = true;
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  if (c.name.empty()) return;
  // Max-Age=3600 received at 1000000 gives 1003600. Zero or less becomes 1, a moment long past,
  // because 0 would mean a session cookie.
  if (has_max_age) c.expires = max_age <= 0 ? 1 : NowUnix() + max_age;
  std::lock_guard<std::mutex> g(mu_);
  // Name, domain and path together identify a cookie. The old one goes even if the new one has
  // already expired, which is how a server deletes a cookie.
  std::erase_if(cookies_, [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (c.expires == 0 || c.expires > NowUnix()) cookies_.push_back(c);
  Save();
}

// Optional fields of the wrong type are skipped, not refused; only url is required. An HTTP error
// status such as 404 is a normal result for the page, and an error is returned only when the
// request is refused or the exchange fails.
Result<Json> PageFetch(const AllowList& allow, CookieJar& jar, const Json& request) {
  if (!request.is_object() || !request.contains("url") || !request["url"].is_string()) {
    return Err(ErrorCode::kInvalid, "fetch: url is required");
  }
  httpc::Request req;
  req.url = request["url"].get<std::string>();
  // Must come before the cookies are looked up and the request is sent.
  if (!UrlAllowed(allow, req.url)) {
    return Err(ErrorCode::kForbidden, "fetch: url not allowed: " + req.url);
  }
  if (request.contains("method") && request["method"].is_string()) {
    req.method = request["method"].get<std::string>();
  }
  if (request.contains("headers") && request["headers"].is_object()) {
    for (const auto& [k, v] : request["headers"].items()) {
      if (v.is_string()) req.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (request.contains("body") && request["body"].is_string()) {
    req.body = request["body"].get<std::string>();
  }
  std::string cookie = jar.HeaderFor(req.url);
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  httpc::Client client({.timeout_ms = 120000});
  auto r = client.Do(req);
  if (!r.ok()) return Wrap(std::move(r).error(), "fetch");
  Json headers = Json::array();
  for (const auto& [k, v] : r->headers) {
    if (ToLower(k) == "set-cookie") jar.Store(req.url, v);
    // Pairs in an array keep order and repeated names, which a JSON object would lose.
    headers.push_back(Json::array({k, v}));
  }
  // JSON strings must be UTF-8, so the body is converted first.
  return Json{{"status", r->status}, {"headers", headers}, {"body", LossyUtf8(r->body)}};
}

}  // namespace kest::desktop
