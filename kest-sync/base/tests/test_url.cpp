/*
 * Checks URL escaping and decoding, the loopback test for hosts and whole URLs, and the splitting
 * and normalising of URLs. Many rows are near misses, such as a host that merely begins like a
 * loopback address, because the exact boundary between accepted and refused matters more than the
 * ordinary cases.
 */
#include <gtest/gtest.h>

#include "base/url.h"

namespace kest {
namespace {

// The two escapers differ in the slash: a segment turns it into %2F, a path keeps it as a
// separator. Other bytes are escaped one by one, so the two-byte "é" becomes %C3%A9.
TEST(Url, PathSegmentsAndNames) {
  struct Case {
    std::string in, segment, path;
  } cases[] = {
      {"abc-DEF_0.9~", "abc-DEF_0.9~", "abc-DEF_0.9~"},
      {"$&+:=@", "$&+:=@", "$&+:=@"},
      {"a b", "a%20b", "a%20b"},
      {"a/b", "a%2Fb", "a/b"},
      {";,?#%", "%3B%2C%3F%23%25", "%3B%2C%3F%23%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {"sid/sub dir/f;1.json", "sid%2Fsub%20dir%2Ff%3B1.json", "sid/sub%20dir/f%3B1.json"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(EscapePath(c.in), c.path) << c.in;
    // What the server's router decodes is what was sent.
    EXPECT_EQ(*PercentDecode(c.segment), c.in) << c.in;
  }
}

TEST(Url, PercentDecodeRefusesBrokenEscapes) {
  // The flag turns a literal "+" into a space, but a "+" that comes from %2B stays.
  EXPECT_EQ(*PercentDecode("a+b%2B", true), "a b+");
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  // An escape cut off by the end of the text has its own message, without the quoted escape.
  EXPECT_EQ(PercentDecode("ab%2").message(), "invalid URL escape");
  EXPECT_EQ(PercentDecode("a%zz").message(), "invalid URL escape \"%zz\"");
}

// An address needs all four numeric parts, so "127.1" is refused although some resolvers expand
// it. A name that starts with "127." or "localhost." is an ordinary DNS name that may point
// anywhere.
TEST(Url, LoopbackIsDecidedOnTheTextAlone) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost", true},
      {"127.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"0.0.0.0", false},
      {"127.1", false},
      {"::", false},
      {"", false},
      {"10.0.0.1", false},
      {"localhost.evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;

  struct UrlCase {
    const char* url;
    bool loopback;
  } urls[] = {
      {"http://127.0.0.1:8470/v0", true},
      {"http://[::1]:8470", true},
      {"https://localhost", true},
      // The host is what follows the userinfo.
      {"http://127.0.0.1:1@evil.example/", false},
      {"http://evil.example#@127.0.0.1", false},
      {"http://127.evil.example", false},
      {"127.0.0.1:8470", false},  // no scheme: not a URL
  };
  for (const UrlCase& c : urls) EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << c.url;
}

TEST(Url, PartsAndCanonicalForm) {
  // Scheme and host come back in lower case, while the userinfo and everything from the path on
  // keep their text.
  auto p = ParseUrl("HTTPS://user:pw@Example.COM:8443/a/b?q=1#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->userinfo, "user:pw");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, "8443");
  EXPECT_EQ(p->rest, "/a/b?q=1#f");
  p = ParseUrl("http://[::1]:80");
  ASSERT_TRUE(p);
  // The brackets belong to the URL syntax and are not part of the host.
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "80");
  for (const char* bad : {"example.com", "http://", "http://[::1", "http://h:8x/", "://h"})
    EXPECT_FALSE(ParseUrl(bad)) << bad;

  // Equal forms may differ in host case, in the scheme's default port (443 for https, 80 for http)
  // or in a bare trailing slash. The case of the path counts.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Kest.Example:443/", "https://kest.example", true},
      {"http://127.0.0.1:80", "http://127.0.0.1", true},
      {"http://[::1]:80/", "http://[::1]", true},
      {"https://kest.example:8443", "https://kest.example", false},
      {"https://kest.example", "http://kest.example", false},
      {"https://kest.example/a", "https://kest.example/A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CanonicalUrl(c.a) == CanonicalUrl(c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kest
