/*
 * Pins the exact bytes the JSON writer produces and how the reader reports bad input. Strings and
 * numbers are checked through tables, whole documents in both compact and indented style. The
 * field readers are checked for the difference between an absent value, which is accepted, and one
 * of the wrong type, which is an error.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace kest {
namespace {

TEST(JsonWriter, EscapesAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"euro \xe2\x82\xac\xe2\x80\xa8", "\"euro \xe2\x82\xac\\u2028\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"del\x7f", "\"del\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
    // Text a parser already checked takes the unchecked path to the same bytes.
    if (!IsValidUtf8(c.in)) continue;
    std::string checked_before;
    AppendJsonString(checked_before, c.in, /*known_valid=*/true);
    EXPECT_EQ(checked_before, c.want) << "input: " << c.in;
  }
}

// The table fixes where exponents begin: 1e20 is written out in full while 1e21 is not, and
// 0.000001 stays decimal while 1e-7 does not. Exponents carry no padding zeros, and whole doubles
// lose their ".0".
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.000001, "0.000001"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.0, "0"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << "input: " << c.in;

  // Integers read from JSON keep their digits.
  auto v = ParseJson(R"([9007199254740993, -42, 18446744073709551615, 1.0, 2.5e-8])", "t");
  ASSERT_TRUE(v.ok());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 18446744073709551615 is the
  // largest unsigned 64-bit value. Both would change if integers passed through a double.
  EXPECT_EQ(WriteJson(*v, JsonStyle::kCompact),
            "[9007199254740993,-42,18446744073709551615,1,2.5e-8]");
}

TEST(JsonWriter, IndentationAndKeyOrder) {
  // OrderedJson writes keys in the order they were inserted, so "zeta" stays ahead of "alpha".
  OrderedJson rec = OrderedJson::object();
  rec["zeta"] = 1;
  rec["alpha"] = OrderedJson::array();
  rec["mid"] = OrderedJson::object();
  rec["list"] = {1, "two", nullptr, true};
  rec["nested"] = {{"b", 1}};
  EXPECT_EQ(WriteJson(rec, JsonStyle::kIndented),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {},\n  \"list\": [\n    1,\n    "
            "\"two\",\n    null,\n    true\n  ],\n  \"nested\": {\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(WriteJson(rec, JsonStyle::kCompact),
            R"({"zeta":1,"alpha":[],"mid":{},"list":[1,"two",null,true],"nested":{"b":1}})");

  // Objects built key by key come out in byte order, upper case before lower, UTF-8 after ASCII.
  Json map = Json::object();
  map["b"] = 1;
  map["\xc3\xa9"] = 2;
  map["B"] = 3;
  map["a"] = 4;
  EXPECT_EQ(WriteJson(map, JsonStyle::kCompact), "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
  // The conversion takes over the sorted order of its source, not the order in which the keys were
  // assigned.
  EXPECT_EQ(WriteJson(ToOrdered(map), JsonStyle::kCompact),
            "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
}

TEST(JsonReader, ErrorsNameTheInputAndFieldTypes) {
  auto bad = ParseJson("{\"a\":", "/x/registry.json");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches at the start only, so this checks the input's name and leaves
  // the parser's own wording open.
  EXPECT_EQ(bad.error().message.rfind("/x/registry.json: ", 0), 0u) << bad.error().message;
  EXPECT_FALSE(ParseJsonObject("[1]", "f").ok());

  auto obj = ParseJson(R"({"s":"x","n":5,"nul":null,"b":true})", "t");
  ASSERT_TRUE(obj.ok());
  // The marker value shows that a missing key and a null both succeed without touching the output,
  // so callers can preset a default.
  std::string s = "keep";
  EXPECT_TRUE(ReadString(*obj, "missing", s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadString(*obj, "nul", s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadString(*obj, "s", s).ok());
  EXPECT_EQ(s, "x");
  // A number is not converted to a string; the wrong type is an error.
  EXPECT_FALSE(ReadString(*obj, "n", s).ok());
  long long n = 0;
  EXPECT_TRUE(ReadInt(*obj, "n", n).ok());
  EXPECT_EQ(n, 5);
  bool b = false;
  EXPECT_TRUE(ReadBool(*obj, "b", b).ok());
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace kest
