/*
 * Table tests of FlagSet parsing and usage text, and of the duration reader ParseDurationMs. A
 * test registers flags first and keeps the pointers it gets back, then calls Parse, which fills in
 * the values behind those pointers and returns an outcome with an error text. What follows the
 * flags is read through Rest. A flag that does not appear keeps its registered default.
 */
#include <gtest/gtest.h>

#include "cli/flags.h"

namespace kest::cli {
namespace {

// The defaults here equal those the loop registers ("dflt", false, 7), so a row lists only what
// its arguments change. Rows are filled by position, so reordering the fields changes what they
// mean.
struct FlagCase {
  const char* name;
  Args args;
  FlagSet::Outcome outcome;
  std::string str = "dflt";
  bool b = false;
  int64_t n = 7;
  Args rest = {};
  std::string error = "";
};

TEST(Flags, ParseTable) {
  using O = FlagSet::Outcome;
  // Values are split off at the first "=", so "-s=a=b" gives "a=b". Error texts name the flag with
  // two dashes even when it was typed with one.
  FlagCase cases[] = {
      {"no args", {}, O::kOk},
      {"one dash value next", {"-s", "v"}, O::kOk, "v"},
      {"two dashes value next", {"--s", "v"}, O::kOk, "v"},
      {"equals", {"-s=a=b"}, O::kOk, "a=b"},
      {"two dashes equals", {"--s=x"}, O::kOk, "x"},
      {"empty value by equals", {"-s="}, O::kOk, ""},
      {"value may start with dash", {"-s", "-x"}, O::kOk, "-x"},
      {"bool alone", {"-b"}, O::kOk, "dflt", true},
      {"bool equals true", {"--b=true"}, O::kOk, "dflt", true},
      {"bool equals 0", {"-b=0"}, O::kOk, "dflt", false},
      {"bool takes no next arg", {"-b", "false"}, O::kOk, "dflt", true, 7, {"false"}},
      {"int", {"-n", "42"}, O::kOk, "dflt", false, 42},
      {"int hex", {"-n=0x10"}, O::kOk, "dflt", false, 16},
      {"stop at non-flag", {"pos", "-b"}, O::kOk, "dflt", false, 7, {"pos", "-b"}},
      {"stop after double dash", {"-b", "--", "-s", "x"}, O::kOk, "dflt", true, 7, {"-s", "x"}},
      {"single dash is positional", {"-", "-b"}, O::kOk, "dflt", false, 7, {"-", "-b"}},
      {"flags then rest", {"-s", "v", "a", "b"}, O::kOk, "v", false, 7, {"a", "b"}},
      {"unknown", {"-zz"}, O::kError, "dflt", false, 7, {}, "flag provided but not defined: --zz"},
      {"missing value", {"-s"}, O::kError, "dflt", false, 7, {}, "flag needs an argument: --s"},
      {"bad bool",
       {"-b=maybe"},
       O::kError,
       "dflt",
       false,
       7,
       {},
       "invalid boolean value \"maybe\" for --b: parse error"},
      {"bad int",
       {"-n", "x1"},
       O::kError,
       "dflt",
       false,
       7,
       {},
       "invalid value \"x1\" for flag --n: parse error"},
      {"three dashes", {"---s"}, O::kError, "dflt", false, 7, {}, "bad flag syntax: ---s"},
      {"bare equals", {"-=x"}, O::kError, "dflt", false, 7, {}, "bad flag syntax: -=x"},
      {"help short", {"-h"}, O::kHelp},
      {"help long", {"--help"}, O::kHelp},
      {"help word", {"-help"}, O::kHelp},
  };
  for (const auto& c : cases) {
    // A new set for each row, so no value parsed by one row is seen by the next.
    FlagSet fs("test");
    std::string* s = fs.String("s", "dflt", "a string");
    bool* b = fs.Bool("b", false, "a bool");
    int64_t* n = fs.Int("n", 7, "an int");
    auto res = fs.Parse(c.args);
    EXPECT_EQ(res.outcome, c.outcome) << c.name;
    EXPECT_EQ(res.error, c.error) << c.name;
    // On an error or a help request only the outcome and the message are checked, not the values.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(*s, c.str) << c.name;
    EXPECT_EQ(*b, c.b) << c.name;
    EXPECT_EQ(*n, c.n) << c.name;
    EXPECT_EQ(fs.Rest(), c.rest) << c.name;
  }
}

TEST(Flags, UsageListsEveryFlagWithDefault) {
  // The flags are registered out of order, yet the text must list them by name. An empty string or
  // a false default gets no "(default ...)" note, and 30000 ms is shown as 30s.
  FlagSet fs("link");
  fs.String("folder", ".", "project working folder");
  fs.String("id", "", "project id");
  fs.Bool("json", false, "print JSON");
  fs.Int("n", 3, "count");
  fs.DurationMs("every", 30000, "interval");
  EXPECT_EQ(fs.Usage(),
            "Usage of link:\n"
            "  kest-sync link [flags]\n"
            "  --every duration\n    \tinterval (default 30s)\n"
            "  --folder string\n    \tproject working folder (default \".\")\n"
            "  --id string\n    \tproject id\n"
            "  --json\n    \tprint JSON\n"
            "  --n int\n    \tcount (default 3)\n");
}

TEST(Flags, NegativeDurationsAreRefused) {
  for (const char* v : {"-5m", "-1s", "-0.5s"}) {
    FlagSet fs("pair");
    fs.DurationMs("ttl", 0, "lifetime");
    auto res = fs.Parse({"--ttl", v});
    EXPECT_EQ(res.outcome, FlagSet::Outcome::kError) << v;
    EXPECT_EQ(res.error, "invalid value " + std::string("\"") + v +
                             "\" for flag --ttl: a duration cannot be negative")
        << v;
  }
  // Minus zero is still zero, so the sign alone is not a reason to refuse it.
  FlagSet fs("pair");
  int64_t* ttl = fs.DurationMs("ttl", 0, "lifetime");
  EXPECT_EQ(fs.Parse({"--ttl=-0s"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(*ttl, 0);
}

TEST(Flags, Durations) {
  // A bare "0" needs no unit but "10" does. Parts add up: 1m30s is 60000 + 30000 = 90000 ms.
  struct Case {
    const char* in;
    bool ok;
    int64_t ms;
  } cases[] = {{"30s", true, 30000},  {"1m30s", true, 90000}, {"250ms", true, 250},
               {"1h", true, 3600000}, {"0", true, 0},         {"1.5s", true, 1500},
               {"10", false, 0},      {"s", false, 0},        {"3x", false, 0},
               {".5s", true, 500},    {"1.2.3s", false, 0},   {".s", false, 0}};
  for (const auto& c : cases) {
    // No row expects -1, so a reader that reports success without storing a result fails even for
    // "0".
    int64_t ms = -1;
    EXPECT_EQ(ParseDurationMs(c.in, ms), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.in;
    }
  }
}

}  // namespace
}  // namespace kest::cli
