/*
 * Checks which URLs the page's client may reach, and how cookies travel from a response into later
 * requests and a file on disk. The URL cases are a table run straight through UrlAllowed. The
 * cookie test sends real requests through PageFetch to a local fake server, while the refusal test
 * ends before a request is made.
 */
#include "desktop/core/webfetch.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::desktop {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

TEST(PageAllowList, OnlyTheServerTheSignInServiceAndLoopback) {
  // The sign-in host also lies under the domain here, so its row would pass by either rule;
  // auth.example.org passes by the domain rule alone.
  AllowList allow{"https://sync.kest.test", "id.example.org", "example.org"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://sync.kest.test/v0/projects", true},
      {"https://sync.kest.test.evil.net/x", false},
      {"https://sync.kest.test", false},  // the pattern wants a path
      {"https://id.example.org/authorize?x=1", true},
      {"https://auth.example.org/callback", true},
      {"http://auth.example.org/callback", false},
      {"https://example.org/", false},
      {"https://evilexample.org/", false},
      {"http://127.0.0.1:8471/v0/status", true},
      {"http://localhost:9/x", true},
      {"http://127.0.0.1/v0/status", false},  // a port is part of the pattern
      {"http://127.0.0.1:80@evil.net/", false},
      {"https://127.0.0.1:8471/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlAllowed(allow, c.url), c.allowed) << c.url;
}

class PageFetchTest : public kest::testing::TempDirTest {};

TEST_F(PageFetchTest, CookiesAreSentBackAndOutliveTheJar) {
  FakeServer srv([](const FakeRequest& r) {
    FakeReply rep = FakeReply::Json(200, "OK", R"({"path":")" + r.target + "\"}");
    if (r.target == "/login") {
      rep.headers.emplace_back("Set-Cookie", "sid=abc; Path=/; Max-Age=3600; HttpOnly");
      rep.headers.emplace_back("Set-Cookie", "tmp=1; Path=/");
      // Dated like sid, but /me does not start with /login, so it must be missing from both Cookie
      // headers checked below.
      rep.headers.emplace_back("Set-Cookie", "narrow=2; Path=/login; Max-Age=3600");
    }
    return rep;
  });
  // Empty entries switch their rules off, which leaves loopback with a port, where the fake server
  // listens.
  AllowList allow{"", "", ""};
  std::string file = dir_.Sub("cache/cookies.json");
  {
    CookieJar jar(file);
    auto r = PageFetch(allow, jar, Json{{"url", srv.Base() + "/login"}, {"method", "POST"}});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["body"], R"({"path":"/login"})");
    ASSERT_TRUE(PageFetch(allow, jar, Json{{"url", srv.Base() + "/me"}}).ok());
    EXPECT_EQ(srv.Requests().back().Get("cookie"), "sid=abc; tmp=1");
  }
  // A new run: the dated cookie is still there, the session one is gone.
  CookieJar again(file);
  ASSERT_TRUE(PageFetch(allow, again, Json{{"url", srv.Base() + "/me"}}).ok());
  EXPECT_EQ(srv.Requests().back().Get("cookie"), "sid=abc");
  EXPECT_EQ(kest::testing::FileMode(file), 0600);
}

TEST_F(PageFetchTest, RefusesUrlsOffTheList) {
  CookieJar jar(dir_.Sub("cookies.json"));
  auto r = PageFetch({"", "", ""}, jar, Json{{"url", "https://elsewhere.example/"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "fetch: url not allowed: https://elsewhere.example/");
  // A missing url is reported before the list is consulted.
  EXPECT_EQ(PageFetch({}, jar, Json{{"method", "GET"}}).message(), "fetch: url is required");
}

}  // namespace
}  // namespace kest::desktop
