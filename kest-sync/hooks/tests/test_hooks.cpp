// The assistant's settings file before and after installing and removing our hooks, on disk.
#include "hooks/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/json.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"

namespace kest::hooks {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// The path ends in "kest-sync", so the written command "/h/.kest/bin/kest-sync hook open" contains
// "kest-sync hook", the text by which Install and Uninstall recognise their own entries. With
// another file name a second Install would append duplicates and Uninstall would find nothing to
// remove.
constexpr char kSidecar[] = "/h/.kest/bin/kest-sync";

// A group as we write it, in the file's compact JSON.
std::string Ours(const std::string& action, int timeout, bool async = false) {
  // The pieces join into one group without list brackets, so cases can splice it after other
  // groups. Ours("flush", 30, true) gives
  // {"hooks":[{"async":true,"command":"/h/.kest/bin/kest-sync hook
  // flush","timeout":30,"type":"command"}]}.
  return std::string(R"({"hooks":[{)") + (async ? R"("async":true,)" : "") + R"("command":")" +
         kSidecar + " hook " + action + R"(","timeout":)" + std::to_string(timeout) +
         R"(,"type":"command"}]})";
}
// Actions, timeouts and the async mark repeat the table in hooks.cpp by hand. A change to that
// table has to be made here and in the literal text of NewFileHasTheExactLayout as well.
const std::string kOpen = Ours("open", 60);
const std::string kFlush = Ours("flush", 30, true);
const std::string kClose = Ours("close", 60);

// GoogleTest builds a new fixture object for each test, so the paths below hang off that test's
// own dir_ and no settings file or backup carries over.
class Hooks : public ::testing::Test {
 protected:
  std::string HomeDir() const { return dir_.Sub("home"); }
  std::string Settings() const { return SettingsPath(HomeDir()); }
  std::string Backup() const { return BackupPath(HomeDir()); }
  bool Exists(const std::string& p) const { return std::filesystem::exists(p); }
  // The text of a JSON value laid out the way the settings file is written.
  static std::string Layout(const std::string& compact) {
    // Parsing first sorts the keys, so expected values may list SessionStart, Stop, SessionEnd in
    // processing order although the file holds SessionEnd first. The indent and the unescaped
    // UTF-8 match the dump call in hooks.cpp, and no line end follows the last brace.
    return Json::parse(compact).dump(2, ' ', false);
  }
  // Flattens a report to strings such as "Stop: added". The order of the events is kept, so
  // comparing the vectors also checks the processing order, which the sorted file cannot show.
  static std::vector<std::string> Changes(const Report& r) {
    std::vector<std::string> out;
    for (const auto& e : r.events) out.push_back(e.event + ": " + ChangeText(e.change));
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(Hooks, NewFileHasTheExactLayout) {
  auto r = Install(HomeDir(), kSidecar);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->settings_path, Settings());
  EXPECT_TRUE(r->written);
  // Spelled out instead of built with Layout, so that indent, key order and the missing final line
  // end are checked without relying on the same dump call. SessionEnd precedes SessionStart
  // because "E" sorts before "S".
  EXPECT_EQ(ReadAll(Settings()),
            "{\n"
            "  \"hooks\": {\n"
            "    \"SessionEnd\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/h/.kest/bin/kest-sync hook close\",\n"
            "            \"timeout\": 60,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "    \"SessionStart\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/h/.kest/bin/kest-sync hook open\",\n"
            "            \"timeout\": 60,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "    \"Stop\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"async\": true,\n"
            "            \"command\": \"/h/.kest/bin/kest-sync hook flush\",\n"
            "            \"timeout\": 30,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // With no settings file beforehand there are no bytes to keep, so BackUp returns early.
  EXPECT_FALSE(Exists(Backup()));
}

struct InstallCase {
  // Becomes part of the GoogleTest test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // An existing file of nothing but blanks is a different case from nullopt: it is treated as an
  // empty object too, but it does get a backup.
  std::optional<std::string> before;  // nullopt: no settings file
  std::string after;                  // compact JSON of what the file must hold
  std::vector<std::string> changes;
};

// Hooks already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InstallTable : public Hooks, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTable, RewritesKeepingTheRest) {
  const InstallCase& c = GetParam();
  if (c.before) WriteAll(Settings(), *c.before);
  auto r = Install(HomeDir(), kSidecar);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Changes(*r), c.changes);
  EXPECT_EQ(ReadAll(Settings()), Layout(c.after));
  if (c.before) {
    // The backup is compared with the raw input and not with its Layout, because it must hold the
    // bytes as read, spacing and key order included.
    EXPECT_EQ(ReadAll(Backup()), *c.before);
  } else {
    EXPECT_FALSE(Exists(Backup()));
  }
}

const std::vector<std::string> kAllAdded = {"SessionStart: added", "Stop: added",
                                            "SessionEnd: added"};

// Each expected value contains the whole file, so a lost foreign member fails the case too. In
// OlderPathCountsAsInstalled the old path and its timeout of 5 both stay: an entry counts as
// present once its command contains "kest-sync hook" and the action, and it is not updated.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallTable,
    ::testing::Values(
        InstallCase{"NoFile", std::nullopt,
                    R"({"hooks":{"SessionStart":[)" + kOpen + R"(],"Stop":[)" + kFlush +
                        R"(],"SessionEnd":[)" + kClose + "]}}",
                    kAllAdded},
        InstallCase{"BlanksOnly", " \n\t \n",
                    R"({"hooks":{"SessionStart":[)" + kOpen + R"(],"Stop":[)" + kFlush +
                        R"(],"SessionEnd":[)" + kClose + "]}}",
                    kAllAdded},
        InstallCase{
            "OtherMembersAndHooksStay",
            R"({"model": "x", "permissions": {"allow": ["Bash"]}, "hooks": {"SessionStart": [)"
            R"({"matcher": "startup", "hooks": [{"type": "command", "command": "echo hi"}]}]}})",
            R"({"model":"x","permissions":{"allow":["Bash"]},"hooks":{"SessionStart":[)"
            R"({"matcher":"startup","hooks":[{"type":"command","command":"echo hi"}]},)" +
                kOpen + R"(],"Stop":[)" + kFlush + R"(],"SessionEnd":[)" + kClose + "]}}",
            kAllAdded},
        InstallCase{"OlderPathCountsAsInstalled",
                    R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":)"
                    R"("/old/place/kest-sync hook open","timeout":5}]}]}})",
                    R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":)"
                    R"("/old/place/kest-sync hook open","timeout":5}]}],"Stop":[)" +
                        kFlush + R"(],"SessionEnd":[)" + kClose + "]}}",
                    {"SessionStart: already present", "Stop: added", "SessionEnd: added"}},
        // Our hook for another event is not this event's hook.
        InstallCase{"OtherActionDoesNotCount",
                    R"({"hooks":{"Stop":[{"hooks":[{"command":"kest-sync hook open"}]}]}})",
                    R"({"hooks":{"SessionStart":[)" + kOpen +
                        R"(],"Stop":[{"hooks":[{"command":"kest-sync hook open"}]},)" + kFlush +
                        R"(],"SessionEnd":[)" + kClose + "]}}",
                    kAllAdded},
        InstallCase{"StopHoldingAnObjectIsLeftAlone",
                    R"({"hooks":{"Stop":{"weird":1}}})",
                    R"({"hooks":{"SessionStart":[)" + kOpen + R"(],"Stop":{"weird":1},)" +
                        R"("SessionEnd":[)" + kClose + "]}}",
                    {"SessionStart: added", "Stop: not a list, left alone", "SessionEnd: added"}},
        // Keys come out in byte order and non-ASCII text stays UTF-8.
        InstallCase{"KeyOrderAndUtf8", R"({"zeta":"\u00e9t\u00e9","Zeta":1,"a":{"y":2,"x":[]}})",
                    R"({"Zeta":1,"a":{"x":[],"y":2},"hooks":{"SessionEnd":[)" + kClose +
                        R"(],"SessionStart":[)" + kOpen + R"(],"Stop":[)" + kFlush +
                        R"(]},"zeta":"été"})",
                    kAllAdded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hooks, Utf8IsWrittenAsIs) {
  WriteAll(Settings(), R"({"name":"\u00e9t\u00e9 \u2028"})");
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  EXPECT_NE(ReadAll(Settings()).find("\"name\": \"été \xE2\x80\xA8\""), std::string::npos)
      << ReadAll(Settings());
}

struct BadCase {
  const char* name;
  std::string content;
  std::string error;  // exact, or the prefix when it ends in ": "
};

class BadSettings : public Hooks, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSettings, FailsAndLeavesTheFile) {
  const BadCase& c = GetParam();
  WriteAll(Settings(), c.content);
  // Both operations run on the same file without resetting it, which works only because a failure
  // leaves the content untouched; the check at the end of the first round guards the second.
  for (bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall ? "uninstall" : "install");
    auto r = uninstall ? Uninstall(HomeDir()) : Install(HomeDir(), kSidecar);
    ASSERT_FALSE(r.ok());
    // Prefix cases are those whose message goes on with parser text or the temporary path. The
    // size check then makes sure that a cause really follows the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.message().starts_with(c.error)) << r.message();
      EXPECT_GT(r.message().size(), c.error.size()) << "no cause after the prefix";
    } else {
      EXPECT_EQ(r.message(), c.error);
    }
    EXPECT_EQ(ReadAll(Settings()), c.content);
  }
}

// The cases stop at different stages: invalid UTF-8 before parsing, broken JSON in the parser, a
// non-object root after it, and a bad "hooks" member only once Load has succeeded. A null "hooks"
// is refused and not treated as absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(BadCase{"NotJson", "{\"hooks\": {", "parse settings: "},
                      BadCase{"TrailingGarbage", "{} x", "parse settings: "},
                      BadCase{"Array", "[{\"hooks\": {}}]", "settings.json is not an object"},
                      BadCase{"Text", "\"hooks\"", "settings.json is not an object"},
                      BadCase{"Number", "42", "settings.json is not an object"},
                      BadCase{"HooksNull", "{\"hooks\": null}", "hooks is not an object"},
                      BadCase{"HooksArray", "{\"hooks\": []}", "hooks is not an object"},
                      BadCase{"InvalidUtf8", "{\"a\": \"\xff\"}", "read settings: "}),
    [](const auto& info) { return std::string(info.param.name); });

// "[1]" parses but is no object, so Load fails before Install reaches BackUp.
TEST_F(Hooks, ParseErrorsMakeNoBackup) {
  WriteAll(Settings(), "[1]");
  ASSERT_FALSE(Install(HomeDir(), kSidecar).ok());
  EXPECT_FALSE(Exists(Backup()));
}

TEST_F(Hooks, UnreadableFileIsNotReplaced) {
  // A directory where the file should be cannot be read even by root.
  std::filesystem::create_directories(Settings());
  auto r = Install(HomeDir(), kSidecar);
  ASSERT_FALSE(r.ok());
  // Opening a directory for reading succeeds and the read itself fails, hence "read" in the
  // message here and "open" in the permission case below.
  EXPECT_EQ(r.message(), "read settings: read " + Settings() + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(Settings()));

  if (::geteuid() == 0) return;  // root reads anything
  // This removes an empty directory only, so it also relies on the failed Install having put
  // nothing inside.
  std::filesystem::remove(Settings());
  WriteAll(Settings(), "{\"a\": 1}");
  ::chmod(Settings().c_str(), 0);
  r = Install(HomeDir(), kSidecar);
  ::chmod(Settings().c_str(), 0644);
  // The mode is restored before any assertion, because a failed ASSERT leaves the test at once and
  // ReadAll below needs a readable file.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "read settings: open " + Settings() + ": permission denied");
  EXPECT_EQ(ReadAll(Settings()), "{\"a\": 1}");
}

TEST_F(Hooks, NoHomeAndHomeNotADirectory) {
  EXPECT_EQ(Install("", kSidecar).message(), "no HOME");
  EXPECT_EQ(Uninstall("").message(), "no HOME");
  WriteAll(dir_.Sub("file"), "x");
  // Creating .claude below a regular file fails with an errno, and Install then replaces the whole
  // message with the plain errno text, so neither path nor prefix appears.
  EXPECT_EQ(Install(dir_.Sub("file"), kSidecar).message(), "not a directory");
}

TEST_F(Hooks, SecondRunChangesNothingAndKeepsTheFirstBackup) {
  const std::string original = "{\"model\":\"x\"}";
  WriteAll(Settings(), original);
  ::chmod(Settings().c_str(), 0600);
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  const std::string first = ReadAll(Settings());

  // A different sidecar path shows that entries are matched by command text and not by location:
  // the first path stays in the file. Install still rewrites it, so written is true while the
  // bytes are equal.
  auto again = Install(HomeDir(), "/elsewhere/kest-sync");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(Changes(*again),
            (std::vector<std::string>{"SessionStart: already present", "Stop: already present",
                                      "SessionEnd: already present"}));
  EXPECT_TRUE(again->written);
  EXPECT_EQ(ReadAll(Settings()), first);
  // The backup holds the content from before the first Install. Had the second run replaced it, it
  // would equal first.
  EXPECT_EQ(ReadAll(Backup()), original);
  // The rewrite must carry over the mode read from the old file; the default for a new file is
  // 0644.
  EXPECT_EQ(testing::FileMode(Settings()), 0600);
  EXPECT_FALSE(Exists(Settings() + ".tmp"));
}

TEST_F(Hooks, ExistingBackupIsNeverReplaced) {
  WriteAll(Backup(), "before kest");
  WriteAll(Settings(), "{}");
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  // Uninstall has entries to remove here, so it reaches BackUp as well and both callers are
  // covered.
  ASSERT_TRUE(Uninstall(HomeDir()).ok());
  EXPECT_EQ(ReadAll(Backup()), "before kest");
}

// The single byte 0xFF becomes the three bytes EF BF BD, which is U+FFFD, so the settings file
// remains valid UTF-8.
TEST_F(Hooks, InvalidUtf8InTheSidecarPathIsReplaced) {
  ASSERT_TRUE(Install(HomeDir(), "/h/k\xff/kest-sync").ok());
  EXPECT_NE(ReadAll(Settings()).find("\"/h/k\xEF\xBF\xBD/kest-sync hook open\""),
            std::string::npos);
}

TEST_F(Hooks, SymbolicLinkStaysALink) {
  const std::string real = dir_.Sub("dotfiles/settings.json");
  WriteAll(real, "{\"a\":1}");
  // The link needs its parent directory now, before Install would create it.
  std::filesystem::create_directories(dir_.Sub("home/.claude"));
  std::filesystem::create_symlink(real, Settings());
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(Settings()));
  // Reads the link's target directly: the new content must land in the dotfiles file, not in a
  // regular file that took the link's place.
  EXPECT_NE(ReadAll(real).find("hook open"), std::string::npos);
}

TEST_F(Hooks, FailedWriteLeavesTheOldFile) {
  WriteAll(Backup(), "{}");  // so the settings file is the only write
  WriteAll(Settings(), "{\"a\":1}");
  testing::FaultyFileSystem fs(dir_.path());
  // BackUp ignores the result of its write, so a fault hitting the backup would let Install
  // succeed and the test would miss the settings write.
  fs.fail_write_at = 1;
  auto r = Install(HomeDir(), kSidecar, fs);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with("write settings: ")) << r.message();
  EXPECT_EQ(ReadAll(Settings()), "{\"a\":1}");
  EXPECT_FALSE(Exists(Settings() + ".tmp"));
}

TEST_F(Hooks, UninstallGivesBackTheOtherEntries) {
  // The empty group under SessionStart and the empty Notification list were there before, so they
  // must survive. SessionEnd is absent, so the list Install creates for it must vanish again.
  const std::string original =
      R"({"model":"x","hooks":{"SessionStart":[{"matcher":"startup","hooks":[)"
      R"({"type":"command","command":"echo hi"}]},{"hooks":[]}],)"
      R"("Stop":[{"hooks":[{"type":"command","command":"other"}]}],"Notification":[]}})";
  WriteAll(Settings(), original);
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  auto r = Uninstall(HomeDir());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Changes(*r), (std::vector<std::string>{"SessionStart: removed", "Stop: removed",
                                                   "SessionEnd: removed"}));
  EXPECT_EQ(ReadAll(Settings()), Layout(original));
  EXPECT_EQ(ReadAll(Backup()), original);
}

TEST_F(Hooks, UninstallTakesOnlyOurEntryOutOfASharedGroup) {
  // Of three entries in one group only the "close" one goes. "kest-sync hook open" stays because
  // entries under SessionEnd are matched against that event's own action.
  WriteAll(Settings(),
           R"({"hooks":{"SessionEnd":[{"hooks":[{"command":"a"},)"
           R"({"command":"/x/kest-sync hook close"},{"command":"kest-sync hook open"}]}]}})");
  ASSERT_TRUE(Uninstall(HomeDir()).ok());
  EXPECT_EQ(ReadAll(Settings()), Layout(R"({"hooks":{"SessionEnd":[{"hooks":[{"command":"a"},)"
                                        R"({"command":"kest-sync hook open"}]}]}})"));
}

TEST_F(Hooks, UninstallOfEverythingLeavesAnEmptyObject) {
  ASSERT_TRUE(Install(HomeDir(), kSidecar).ok());
  ASSERT_TRUE(Uninstall(HomeDir()).ok());
  // Removal cascades: the entry empties its group, the group its event list, and the lists the
  // "hooks" member. The file itself stays, although Install created it.
  EXPECT_EQ(ReadAll(Settings()), "{}");
}

TEST_F(Hooks, UninstallWithNothingOfOursWritesNothing) {
  auto r = Uninstall(HomeDir());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->written);
  // Unlike Install, Uninstall does not create the directory.
  EXPECT_FALSE(Exists(dir_.Sub("home/.claude")));

  // The unsorted keys and compact spacing would change in any rewrite, so equal text below proves
  // that none took place. The "Stop" list under "a" lies outside "hooks" and must not be looked
  // at.
  const std::string text = R"({"b":1, "a":{"Stop":[]}, "hooks":{"Stop":{"x":1}}})";
  WriteAll(Settings(), text);
  r = Uninstall(HomeDir());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->written);
  EXPECT_EQ(Changes(*r),
            (std::vector<std::string>{"SessionStart: not installed", "Stop: not a list, left alone",
                                      "SessionEnd: not installed"}));
  EXPECT_EQ(ReadAll(Settings()), text);
  // BackUp runs only after something was found to remove, so a run that changes nothing leaves no
  // backup either.
  EXPECT_FALSE(Exists(Backup()));
}

}  // namespace
}  // namespace kest::hooks
