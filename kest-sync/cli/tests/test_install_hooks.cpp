// install-hooks as the user runs it: the assistant's settings under HOME, the lines it prints and
// its exit statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

class InstallHooks : public CommandTest {
 protected:
  std::string Settings() const { return dir_.Sub("home/.claude/settings.json"); }
};

TEST_F(InstallHooks, InstallsThisBinaryOnceAndRemovesIt) {
  // An unrelated key is there from the start, so the test can tell that installing merges into the
  // file and uninstalling leaves that key alone.
  WriteAll(Settings(), R"({"model": "x"})");
  auto r = Kest({"install-hooks"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "SessionStart: added\nStop: added\nSessionEnd: added\nsettings: " + Settings() + "\n");
  EXPECT_EQ(r.err, "");
  // The command records its own path with links resolved, so the expected path is resolved the
  // same way before comparing.
  const std::string self = std::filesystem::canonical(testing::KestSyncBinary()).string();
  Json written = Json::parse(ReadAll(Settings()));
  EXPECT_EQ(written["model"], "x");
  EXPECT_EQ(written["hooks"]["Stop"][0]["hooks"][0]["command"], self + " hook flush");
  // The backup holds the old text byte for byte, not a reformatted copy.
  EXPECT_EQ(ReadAll(Settings() + ".kest.bak"), R"({"model": "x"})");

  r = Kest({"install-hooks"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "SessionStart: already present\nStop: already present\nSessionEnd: already present\n"
            "settings: " +
                Settings() + "\n");

  r = Kest({"install-hooks", "--uninstall", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"settings\": \"" + Settings() +
                       "\",\n  \"events\": {\n    \"SessionStart\": \"removed\",\n"
                       "    \"Stop\": \"removed\",\n    \"SessionEnd\": \"removed\"\n  },\n"
                       "  \"written\": true\n}\n");
  // Uninstalling drops the whole "hooks" key once it is empty. The file comes back indented, so it
  // equals the first one in content but not in bytes.
  EXPECT_EQ(ReadAll(Settings()), "{\n  \"model\": \"x\"\n}");
}

TEST_F(InstallHooks, BinFlagNamesTheSidecar) {
  // The test does not create this path: the flag's value goes into the command as given.
  auto r = Kest({"install-hooks", "--bin", "/opt/kest/kest-sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json written = Json::parse(ReadAll(Settings()));
  EXPECT_EQ(written["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "/opt/kest/kest-sync hook open");
}

TEST_F(InstallHooks, Failures) {
  // RunKest is called directly because this case needs an altered environment.
  auto env = Env();
  env["HOME"] = "";  // unset
  auto r = testing::RunKest({"install-hooks"}, env);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: no HOME\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("home/.claude")));

  // Valid JSON of the wrong shape must be refused by both directions, and the check after the loop
  // shows the file was left as it was.
  WriteAll(Settings(), "[1]");
  for (const auto& args : {std::vector<std::string>{"install-hooks"},
                           std::vector<std::string>{"install-hooks", "--uninstall"}}) {
    r = Kest(args);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: settings.json is not an object\n");
  }
  EXPECT_EQ(ReadAll(Settings()), "[1]");

  // A stray argument is a usage error with status 2, unlike the 7 given above for a missing HOME
  // or unusable settings.
  r = Kest({"install-hooks", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(StartsWith(r.err, "unexpected argument \"extra\"\nUsage of install-hooks:\n"))
      << r.err;
}

}  // namespace
}  // namespace kest::cli
