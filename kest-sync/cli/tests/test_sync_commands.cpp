// push, pull and sync, run as the real binary against a shared-folder store.
#include <gtest/gtest.h>
#include <utime.h>

#include "base/fs.h"
#include "cli/tests/cli_fixture.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

class SyncCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_EQ(Kest({"init", "--tenant", "acme", "--device", "mac"}).exit_code, 0);
  }
  std::string Stored(const std::string& project, const std::string& name) const {
    return Store() + "/acme/" + project + "/sessions/" + name;
  }
  // A stored file written by "another device", newer than anything local.
  void RemoteWrite(const std::string& project, const std::string& name, const std::string& data) {
    WriteAll(Stored(project, name), data);
    struct utimbuf t {
      4000000000, 4000000000
    };
    ASSERT_EQ(::utime(Stored(project, name).c_str(), &t), 0);
  }
};

TEST_F(SyncCommands, NothingLinkedNothingPrinted) {
  for (const char* cmd : {"sync", "push", "pull"}) {
    auto r = Kest({cmd});
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_EQ(r.out + r.err, "") << cmd;
  }
  auto j = Kest({"sync", "--json"});
  EXPECT_EQ(j.exit_code, 0);
  EXPECT_EQ(j.out, "{\n  \"synced\": []\n}\n");
}

TEST_F(SyncCommands, BadTransportIsSkippedAndTheRestSyncs) {
  std::string good = dir_.Sub("w/good");
  Chat(good, "s1");
  ASSERT_EQ(
      Kest({"link", "--id", "p0", "--name", "плохой", "--folder", dir_.Sub("w/bad")}).exit_code, 0);
  std::string reg = ReadAll(Home() + "/registry.json");
  reg.replace(reg.find("\"type\": \"local\""), 15, "\"type\": \"Folder\"");
  WriteAll(Home() + "/registry.json", reg);
  LinkFolder("p1", good);

  auto r = Kest({"sync"});
  EXPECT_EQ(r.exit_code, 7);  // the first failed project's kind: an unknown transport type
  // "%-16s" pads by characters: six Cyrillic letters take ten blanks.
  EXPECT_EQ(r.err,
            "[skip] плохой" + std::string(10, ' ') +
                " transport: unknown transport type \"Folder\"\n"
                "error: 1 of 2 project(s) failed: плохой (unknown transport type \"Folder\")\n");
  EXPECT_EQ(r.out,
            "[pull] good             0 chat(s), 0 file(s)\n"
            "[push] good             1 chat(s), 2 file(s)\n");
  EXPECT_TRUE(PathExists(Stored("p1", "s1.jsonl")));

  // Limited to the good project: nothing fails.
  auto one = Kest({"push", "--project", "p1"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "[push] good             0 chat(s), 0 file(s)\n");
  auto none = Kest({"sync", "--project", "nope"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out + none.err, "");

  // A project whose pull and push both fail is one failed project, named with its first error.
  WriteAll(dir_.Sub("file-store"), "x");
  Chat(dir_.Sub("w/broken"), "b1");
  ASSERT_EQ(Kest({"link", "--id", "p2", "--name", "broken", "--folder", dir_.Sub("w/broken"),
                  "--transport-folder", dir_.Sub("file-store")})
                .exit_code,
            0);
  auto two = Kest({"sync", "--project", "p2"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("[pull] broken           error: "), std::string::npos) << two.err;
  EXPECT_NE(two.err.find("[push] broken           error: "), std::string::npos) << two.err;
  EXPECT_NE(two.err.find("error: 1 of 1 project(s) failed: broken (stat "), std::string::npos)
      << two.err;
}

TEST_F(SyncCommands, ExcludeLeavesTheOpenChatAlone) {
  std::string app = dir_.Sub("w/app");
  std::string s1 = Chat(app, "s1", "open chat");
  Chat(app, "s2");
  WriteAll(LocalDir(app) + "/s1/tool-results/t.txt", "tool");
  LinkFolder("p1", app);

  auto push = Kest({"push", "--exclude", "s1"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(push.out, "[push] app              1 chat(s), 2 file(s)\n");
  EXPECT_FALSE(PathExists(Stored("p1", "s1.jsonl")));
  EXPECT_FALSE(PathExists(Stored("p1", "s1/tool-results/t.txt")));

  // Another device's newer copies of both chats.
  std::string theirs = "{\"type\":\"user\",\"message\":{\"content\":\"theirs\"}}\n";
  RemoteWrite("p1", "s1.jsonl", theirs);
  RemoteWrite("p1", "s2.jsonl", theirs);
  auto pull = Kest({"pull", "-exclude=s1"});
  ASSERT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_NE(pull.out.find("[pull] app              1 chat(s), 2 file(s)\n"), std::string::npos)
      << pull.out;
  EXPECT_NE(ReadAll(s1).find("open chat"), std::string::npos);
  EXPECT_EQ(ReadAll(LocalDir(app) + "/s2.jsonl"), theirs);

  // With --json the exclusion is ignored and push also pulls.
  auto j = Kest({"push", "--json", "--exclude", "s1"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out.rfind("{\n  \"synced\": [\n    {\n      \"id\": \"p1\",\n      \"name\": "
                        "\"app\",\n      \"pushed\": ",
                        0),
            0u)
      << j.out;
  EXPECT_NE(j.out.find("\"pulled\": 1,\n"), std::string::npos) << j.out;
  // The open chat's own version was kept aside, and the record counts it.
  EXPECT_NE(j.out.find("\"conflicts\": 1\n"), std::string::npos) << j.out;
  EXPECT_EQ(ReadAll(s1), theirs);  // pulled
}

}  // namespace
}  // namespace kest::cli
