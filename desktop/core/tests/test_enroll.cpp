/*
 * Runs the desktop's hook installation, enrolment and device naming against a fake sidecar and a
 * temporary home, then reads back what landed on disk. Most checks go through Invoke by command
 * name, so the JSON argument handling is exercised together with the function behind it. FAKE_MODE
 * picks how the sidecar ends, and Args() gives back the arguments it was started with. A
 * successful enrolment also installs the hooks, so settings.json is evidence in both groups of
 * tests. Name lookup gets its sources as paths, which keeps the result independent of the machine
 * running the test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/core/commands.h"
#include "desktop/core/enroll.h"
#include "desktop/core/tests/fake_sidecar.h"
#include "identity/identity.h"

namespace kest::desktop {
namespace {

using kest::testing::ReadAll;
using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

using DesktopHooks = testing::SidecarTest;

TEST_F(DesktopHooks, EnsureHooksOnTheSettingsFileAsFound) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no file
    const char* error;     // nullptr: success
    // Length of hooks.SessionStart after a successful run. Rows that fail never read it, so their
    // 0 says nothing.
    int session_start_groups;
    // True when the file already had something under Stop. It must survive as it is, even though
    // {"a":1} is not the array the installer would write.
    bool stop_left_alone;
  };
  // "not json" has a null error and still must fail: the message ends in the parser's own text, so
  // the loop handles that row by name. In "entry present" the old path already counts as the hook,
  // so SessionStart stays at 1 group and does not grow to 2.
  const Case cases[] = {
      {"missing", nullptr, nullptr, 1, false},
      {"blank", "  \n", nullptr, 1, false},
      {"array", "[1]", "settings.json is not an object", 0, false},
      {"not json", "{", nullptr, 0, false},
      {"hooks not an object", R"({"hooks":[]})", "hooks is not an object", 0, false},
      {"entry present",
       R"({"model":"x","hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"/old/kest-sync hook open"}]}],"Stop":{"a":1}}})",
       nullptr, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's backup along with its settings; a leftover .kest.bak would
    // satisfy the backup check below for the wrong reason.
    std::filesystem::remove_all(HomeDir() + "/.claude");
    std::string path = HomeDir() + "/.claude/settings.json";
    // For "missing" not even the .claude directory exists at this point, so the command has to
    // create it.
    if (c.settings) WriteAll(path, c.settings);
    auto r = Invoke(host_, "ensure_hooks", Json::object());
    if (std::string(c.name) == "not json") {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.message().rfind("parse settings: ", 0), 0u) << r.message();
      EXPECT_EQ(ReadAll(path), c.settings);
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
      EXPECT_EQ(ReadAll(path), c.settings) << "the settings file was changed";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    auto j = ParseJson(ReadAll(path), "settings");
    ASSERT_TRUE(j.ok());
    const Json& hooks = (*j)["hooks"];
    EXPECT_EQ(hooks["SessionStart"].size(), static_cast<size_t>(c.session_start_groups));
    if (c.stop_left_alone) {
      EXPECT_EQ(hooks["Stop"], (Json{{"a", 1}}));
      EXPECT_EQ((*j)["model"], "x");
    } else {
      // Index 0 is right because these rows start without a Stop entry. Comparing the whole object
      // also catches an extra or missing key.
      EXPECT_EQ(hooks["Stop"][0]["hooks"][0], (Json{{"type", "command"},
                                                    {"command", SidecarPath() + " hook flush"},
                                                    {"timeout", 30},
                                                    {"async", true}}));
    }
    EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0]["command"], SidecarPath() + " hook close");
    // A backup only of a file that was there.
    EXPECT_EQ(std::filesystem::exists(path + ".kest.bak"), c.settings != nullptr);
  }
}

// The second run finds a file that already has the hooks in it. Were the backup taken again, it
// would hold that text and the user's original would be lost.
TEST_F(DesktopHooks, BackupIsMadeOnce) {
  std::string path = HomeDir() + "/.claude/settings.json";
  WriteAll(path, R"({"first":true})");
  ASSERT_TRUE(Invoke(host_, "ensure_hooks", Json::object()).ok());
  std::string after_first = ReadAll(path);
  ASSERT_TRUE(Invoke(host_, "ensure_hooks", Json::object()).ok());
  EXPECT_EQ(ReadAll(path + ".kest.bak"), R"({"first":true})");
  EXPECT_EQ(ReadAll(path), after_first) << "a second installation added something";
}

using Enroll = testing::SidecarTest;

TEST_F(Enroll, Errors) {
  struct Case {
    const char* mode;
    const char* error;
    ErrorCode kind;
  };
  const Case cases[] = {
      {"fail1", "error: code expired", ErrorCode::kInternal},
      {"fail2", "enroll завершился с кодом 2", ErrorCode::kInvalid},
      {"exit3", "enroll завершился с кодом 3", ErrorCode::kUnauthorized},
      {"killed", "enroll завершился с кодом сигнала 9", ErrorCode::kInternal},
      {"text", "parse enroll json: ", ErrorCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_MODE", c.mode);
    auto r = Invoke(host_, "enroll_device", Json{{"code", "123456"}});
    ASSERT_FALSE(r.ok());
    // Compares only as many characters as the expected text has, because "parse enroll json: " is
    // followed by details that are not fixed here.
    EXPECT_EQ(r.message().substr(0, std::string(c.error).size()), c.error) << r.message();
    EXPECT_EQ(r.error().code, c.kind);
  }
  // One check after the loop covers all the modes, since nothing in the loop removes the file.
  EXPECT_FALSE(std::filesystem::exists(HomeDir() + "/.claude/settings.json"))
      << "hooks were installed after a failed enrolment";
}

// A null appVersion leaves the flag out altogether, while a string adds --app-version after
// --json.
TEST_F(Enroll, PassesTheArgumentsAndInstallsHooks) {
  ScopedEnv host("HOSTNAME", "ignored-when-the-machine-has-a-name");
  auto r = Invoke(host_, "enroll_device_jwt", Json{{"jwt", "j.w.t"}, {"appVersion", nullptr}});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(WriteJson(*r, JsonStyle::kCompact), R"({"device_id":"d1","tenant":"t1"})");
  // The machine's real name differs from run to run, so the expected arguments are built with the
  // same function.
  std::string name = ComputerName();
  EXPECT_EQ(Args(), "enroll\n--jwt\nj.w.t\n--name\n" + name + "\n--json\n");
  EXPECT_TRUE(std::filesystem::exists(HomeDir() + "/.claude/settings.json"));

  ASSERT_TRUE(Invoke(host_, "enroll_device", Json{{"code", "42"}, {"appVersion", "0.1.21"}}).ok());
  EXPECT_EQ(Args(), "enroll\n--code\n42\n--name\n" + name + "\n--json\n--app-version\n0.1.21\n");
}

// Blank text counts as no token, and the answer follows the file and the environment at each call:
// after one true result, pointing KEST_HOME at another directory gives false again.
TEST_F(Enroll, IsEnrolledWhenTheTokenFileHoldsText) {
  std::string token = HomeDir() + "/.kest/token";
  EXPECT_FALSE(IsEnrolled());
  WriteAll(token, " \n\t");
  EXPECT_FALSE(IsEnrolled());
  WriteAll(token, "tok\n");
  EXPECT_TRUE(IsEnrolled());
  ::unsetenv("HOME");
  EXPECT_TRUE(IsEnrolled()) << "the token is in KEST_HOME, where kest-sync reads it";
  ScopedEnv other("KEST_HOME", dir_.Sub("other-home"));
  EXPECT_FALSE(IsEnrolled());
}

// The sidebar names this device as the Devices list does: by the name it was enrolled with, even
// after the computer was renamed.
TEST_F(Enroll, DeviceNameIsTheEnrolledName) {
  std::string host = dir_.Sub("hostname");
  WriteAll(host, "renamed-box\n");
  // The program and the machine-info file do not exist, so the lookup can only reach the hostname
  // file: "renamed-box" then proves that the machine's name was used.
  NameSources src{{dir_.Sub("absent")}, dir_.Sub("absent"), host};
  struct Case {
    const char* name;
    const char* device_json_name;  // nullptr: no device record
    bool enrolled;
    const char* want;
  };
  // The recorded name wins only with a token present and a name that is not empty. In "linked, not
  // enrolled" the record is written without a token, so the result is still "renamed-box".
  const Case cases[] = {
      {"nothing yet", nullptr, false, "renamed-box"},
      {"linked, not enrolled", "Ноутбук Ани", false, "renamed-box"},
      {"enrolled", "Ноутбук Ани", true, "Ноутбук Ани"},
      {"enrolled without a name", "", true, "renamed-box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(LocalLayout().DeviceFile().c_str());
    ::unlink(LocalLayout().TokenFile().c_str());
    if (c.device_json_name) {
      WriteAll(LocalLayout().DeviceFile(), identity::DeviceJson({"d-1", c.device_json_name}));
    }
    if (c.enrolled) WriteAll(LocalLayout().TokenFile(), "tok");
    EXPECT_EQ(DeviceName(src), c.want);
  }
  // The command takes no sources, so it must agree with DeviceName() on its defaults, here in the
  // state left by the last row.
  auto answered = Invoke(host_, "device_name", Json::object());
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, DeviceName());
}

class ComputerNameTest : public kest::testing::TempDirTest {};

// The order is program output, machine-info, hostname file, COMPUTERNAME, HOSTNAME, then a fixed
// text. Each row takes away or blanks the earlier sources to expose the next one.
TEST_F(ComputerNameTest, FallsBackInOrder) {
  std::string blank = dir_.Sub("blank-pretty");
  // Prints only spaces, which must count as no answer and let machine-info decide.
  kest::testing::WriteAll(blank, "#!/bin/sh\necho '   '\n");
  ::chmod(blank.c_str(), 0755);
  std::string pretty = dir_.Sub("pretty");
  kest::testing::WriteAll(pretty, "#!/bin/sh\necho \"  Anna's laptop \"\n");
  ::chmod(pretty.c_str(), 0755);
  std::string info = dir_.Sub("machine-info"), host = dir_.Sub("hostname");
  WriteAll(info, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Studio Mac\"\n");
  WriteAll(host, "studio\n");
  std::string none = dir_.Sub("absent");

  struct Case {
    std::string prog, info, host;
    const char* computername;  // nullptr: unset
    const char* hostname;
    const char* want;
  };
  const Case cases[] = {
      {pretty, info, host, nullptr, nullptr, "Anna's laptop"},
      {blank, info, host, nullptr, nullptr, "Studio Mac"},
      {none, none, host, nullptr, nullptr, "studio"},
      {none, none, none, "", "h", ""},  // set but empty is used as it is
      {none, none, none, nullptr, "h", "h"},
      {none, none, none, nullptr, nullptr, "это устройство"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Both guards stand before the direct setenv and unsetenv calls, so that a row's changes do
    // not outlive its pass.
    ScopedEnv cn("COMPUTERNAME", "x"), hn("HOSTNAME", "x");
    if (c.computername)
      ::setenv("COMPUTERNAME", c.computername, 1);
    else
      ::unsetenv("COMPUTERNAME");
    if (c.hostname)
      ::setenv("HOSTNAME", c.hostname, 1);
    else
      ::unsetenv("HOSTNAME");
    EXPECT_EQ(ComputerName({{c.prog}, c.info, c.host}), c.want);
  }
}

}  // namespace
}  // namespace kest::desktop
