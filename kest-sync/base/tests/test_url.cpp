#include <gtest/gtest.h>

#include "base/url.h"

namespace kest {
namespace {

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
  EXPECT_EQ(*PercentDecode("a+b%2B", true), "a b+");
  EXPECT_EQ(*PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("ab%2").message(), "invalid URL escape");
  EXPECT_EQ(PercentDecode("a%zz").message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace kest
