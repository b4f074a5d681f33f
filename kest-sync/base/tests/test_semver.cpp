// Version order: the one comparison behind the update server, the update check and the desktop.
#include <gtest/gtest.h>

#include "base/semver.h"

namespace kest {
namespace {

TEST(SemVer, Order) {
  // Each version is older than the next.
  const char* ordered[] = {"0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                           "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                           "0.1.0",        "0.1.9",         "0.1.10",
                           "0.2.0",        "1.0.0",         "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseSemVer(ordered[i]), b = ParseSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(CompareSemVer(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(CompareSemVer(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(CompareSemVer(*ParseSemVer("1.2.3+build.7"), *ParseSemVer("1.2.3")), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-",
                          "1.2.3-a..b", "1.2.3-01", "..", "1.2.3/..", "99999999999999999999.0.0"})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

TEST(SemVer, NewerVersion) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.9", "0.2.0", false},       // an older manifest is no update
      {"0.2.0-rc.1", "0.2.0", false},  // nor is the release's own candidate
      {"0.10.0", "0.9.0", true},       // numbers, not text
      {"0.2.0", "0.2.0-rc.1", true},
      {"0.2.0", "0.2.0", false},
      {"0.2.0+build.2", "0.2.0", false},
      {"garbage", "0.2.0", false},  // a malformed manifest offers nothing
      {"0.3.0", "not-a-version", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace kest
