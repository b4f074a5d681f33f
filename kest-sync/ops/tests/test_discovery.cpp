// Counting, FirstCwd, Discover and existingID.
#include <gtest/gtest.h>

#include "ops/status.h"
#include "ops/tests/ops_fixture.h"

namespace kest::ops {
namespace {

using testing::WriteAll;

class Discovery : public OpsTest {};

TEST_F(Discovery, CountsTopLevelTranscriptsOnly) {
  std::string d = dir_.Sub("counts");
  WriteAll(d + "/a.jsonl", "x");
  WriteAll(d + "/.jsonl", "x");  // counts: the name ends in .jsonl
  WriteAll(d + "/b.json", "x");
  WriteAll(d + "/a/inner.jsonl", "x");
  WriteAll(d + "/dir.jsonl/x", "x");  // a directory named like a transcript
  WriteAll(d + "/big.jsonl", std::string(2048, 'x'));
  EXPECT_EQ(CountSessions(d), 3);
  EXPECT_EQ(CountSessions(dir_.Sub("missing")), 0);

  struct Case {
    int64_t limit;
    int64_t syncable, held;
  } cases[] = {{1024, 2, 1}, {2048, 3, 0}, {0, 3, 0}, {-5, 3, 0}, {1, 2, 1}};
  for (const auto& c : cases) {
    SessionCounts got = countSessionsBySize(d, c.limit);
    EXPECT_EQ(got.syncable, c.syncable) << "limit " << c.limit;
    EXPECT_EQ(got.held, c.held) << "limit " << c.limit;
  }
  SessionCounts none = countSessionsBySize(dir_.Sub("missing"), 10);
  EXPECT_EQ(none.syncable + none.held, 0);

  std::vector<transport::FileMeta> remote = {{"a.jsonl", 1, 1},
                                             {"a/sub.jsonl", 1, 1},
                                             {"a.thread.json", 1, 1},
                                             {"b.jsonl", 1, 1},
                                             {"b.tombstone.json", 1, 1}};
  EXPECT_EQ(countRemoteChats(remote), 2);
  // An archived chat is neither here nor missing.
  EXPECT_EQ(countRemoteChats(remote, {"b"}), 1);
}

TEST_F(Discovery, FirstCwdScansAtMost300Lines) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"first line", "{\"cwd\":\"/a\"}\n{\"cwd\":\"/b\"}\n", "/a"},
      {"skips bad and empty", "not json\n{\"cwd\":\"\"}\n{\"cwd\":5}\n[1]\n{\"cwd\":\"/c\"}", "/c"},
      {"nested cwd ignored", "{\"x\":{\"cwd\":\"/n\"}}\n{\"cwd\":\"/top\"}\n", "/top"},
      {"crlf lines", "{\"a\":1}\r\n{\"cwd\":\"/crlf\"}\r\n", "/crlf"},
      {"line 300",
       std::string() +
           [] {
             std::string s;
             for (int i = 0; i < 299; ++i) s += "{}\n";
             return s;
           }() +
           "{\"cwd\":\"/late\"}\n",
       "/late"},
      {"line 301",
       std::string() +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "{}\n";
             return s;
           }() +
           "{\"cwd\":\"/too-late\"}\n",
       ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    std::string p = dir_.Sub("t/" + c.name + ".jsonl");
    WriteAll(p, c.content);
    EXPECT_EQ(FirstCwd(p), c.want) << c.name;
  }
  EXPECT_EQ(FirstCwd(dir_.Sub("t/missing.jsonl")), "");
}

TEST_F(Discovery, FirstCwdStopsAtAnOverlongLine) {
  std::string p = dir_.Sub("long.jsonl");
  std::string big = "{\"pad\":\"" + std::string((16u << 20) + 10, 'x') + "\"}\n";
  WriteAll(p, big + "{\"cwd\":\"/after\"}\n");
  EXPECT_EQ(FirstCwd(p), "");
  // A long line under the limit is read and parsed.
  std::string ok = "{\"pad\":\"" + std::string(3u << 20, 'x') + "\",\"cwd\":\"/big\"}\n";
  WriteAll(p, ok);
  EXPECT_EQ(FirstCwd(p), "/big");
}

TEST_F(Discovery, DiscoverFindsWorkingFoldersUnderParent) {
  EXPECT_TRUE(Discover(context::Context::FromEnvironment(), "/work")
                  ->empty());  // no projects directory yet

  Chat("/work/a", "s1");
  Chat("/work/a", "s2");
  Chat("/work", "s3");         // the parent itself
  Chat("/work/a/deep", "s4");  // nested under a child
  Chat("/work/ab", "s5");      // /work/ab is under /work but not under /work/a
  Chat("/workshop", "s6");     // not under /work
  // A second directory whose chats name an already taken folder: listed once, first one wins.
  WriteAll(ClaudeDir() + "/zz-dup/x.jsonl", "{\"cwd\":\"/work/a\"}\n");
  // A directory whose transcripts carry no cwd; and one with no transcripts.
  WriteAll(ClaudeDir() + "/-nocwd/x.jsonl", "{\"type\":\"user\"}\n");
  WriteAll(ClaudeDir() + "/-empty/notes.txt", "x");
  // A plain file in the projects directory.
  WriteAll(ClaudeDir() + "/stray.jsonl", "{\"cwd\":\"/work/stray\"}\n");

  auto got = Discover(context::Context::FromEnvironment(), "/work");
  ASSERT_TRUE(got.ok()) << got.message();
  std::vector<std::pair<std::string, int64_t>> flat;
  for (const auto& d : *got) flat.push_back({d.cwd, d.sessions});
  // Directory name order: "-work" < "-work-a" < "-work-a-deep" < "-work-ab".
  std::vector<std::pair<std::string, int64_t>> want = {
      {"/work", 1}, {"/work/a", 2}, {"/work/a/deep", 1}, {"/work/ab", 1}};
  EXPECT_EQ(flat, want);

  auto only_a = Discover(context::Context::FromEnvironment(), "/work/a");
  ASSERT_TRUE(only_a.ok());
  ASSERT_EQ(only_a->size(), 2u);
  EXPECT_EQ((*only_a)[0].cwd, "/work/a");
  EXPECT_EQ((*only_a)[1].cwd, "/work/a/deep");
}

TEST_F(Discovery, DiscoverReportsAnUnreadableProjectsDirectory) {
  WriteAll(ClaudeDir(), "not a directory");
  auto got = Discover(context::Context::FromEnvironment(), "/work");
  EXPECT_FALSE(got.ok());
}

TEST_F(Discovery, ExistingIDPrefersRegistryThenMarker) {
  std::string folder = dir_.Sub("proj");
  registry::Registry reg;
  EXPECT_EQ(existingID(reg, folder), "");
  identity::Project marker;
  marker.project_id = "from-marker";
  ASSERT_TRUE(identity::WriteProject(folder, marker).ok());
  EXPECT_EQ(existingID(reg, folder), "from-marker");
  registry::Upsert(reg, {"from-registry", "proj", folder, {}});
  EXPECT_EQ(existingID(reg, folder), "from-registry");
  // A broken marker is no marker.
  std::string other = dir_.Sub("other");
  WriteAll(other + "/.kest/project.json", "{broken");
  EXPECT_EQ(existingID(reg, other), "");
}

}  // namespace
}  // namespace kest::ops
