// The page's own HTTP client: only for URLs on the allow-list (the sync server, the sign-in
// service, the daemon on loopback), with cookies kept in a file across runs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kest::desktop {

struct AllowList {
  std::string server_base;      // server_base + "/*"
  std::string identity_host;    // "https://" + host + "/*"
  std::string identity_domain;  // "https://*." + domain + "/*"
};

AllowList DefaultAllowList();
bool UrlAllowed(const AllowList& allow, const std::string& url);

struct Cookie {
  std::string name, value, domain, path = "/";
  int64_t expires = 0;  // Unix seconds; 0 for a session cookie
  bool secure = false;
};

// Cookies of the page's HTTP client, saved to a JSON file after each change.
class CookieJar {
 public:
  explicit CookieJar(std::string path);
  // The Cookie header value for url ("" when none).
  std::string HeaderFor(const std::string& url);
  // Takes in one Set-Cookie header received from url.
  void Store(const std::string& url, const std::string& set_cookie);

 private:
  void Load();
  void Save();
  std::string path_;
  std::mutex mu_;
  std::vector<Cookie> cookies_;
};

// {"url","method","headers":{..},"body"} -> {"status","headers":[[k,v]...],"body"}.
Result<Json> PageFetch(const AllowList& allow, CookieJar& jar, const Json& request);

}  // namespace kest::desktop
