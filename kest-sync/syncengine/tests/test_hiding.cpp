/*
 * Checks how chats get hidden and brought back. Archiving puts a tombstone in the store and moves
 * the chat's local files into the archive; restoring moves them back and ends the hiding. Most
 * tests go through ArchiveChat or RestoreChat and then look at three places: the store, the local
 * project directory and the archive directory. hiddenSidsFromRemote works from the listing it is
 * handed, so a fresh listing is taken after a change. The tree tests call moveTree directly.
 */
#include <sys/stat.h>

#include "engine_fixture.h"

namespace kest::syncengine {
namespace {

TEST(NamesTest, LocalVocabulary) {
  std::set<std::string> sids = {"s1"};
  std::set<std::string> none;
  // The chat id is what precedes .jsonl or the first slash, and it must be in sids. So
  // s1/sub/a.txt gives s1 and passes, while .jsonl gives an empty id and fails. A .tmp name fails
  // even inside a known chat.
  struct Case {
    std::string name;
    bool in_scope;
  } cases[] = {
      {"s1.jsonl", true},      {".jsonl", false},   {"s1/sub/a.txt", true},
      {"s2/a.txt", false},  // no transcript s2
      {"s1.jsonl.tmp", false}, {"s1/a.tmp", false}, {"s1.thread.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inScope(c.name, sids, none), c.in_scope);
  }
  // Exclusions hold transcript file names, not ids: s1.jsonl also covers s1/deep/x, but not
  // s1.thread.json.
  std::set<std::string> ex = {"s1.jsonl"};
  EXPECT_TRUE(excludedSession("s1.jsonl", ex));
  EXPECT_TRUE(excludedSession("s1/deep/x", ex));
  EXPECT_FALSE(excludedSession("s1.thread.json", ex));
  EXPECT_FALSE(excludedSession("s1.jsonl", none));
  EXPECT_FALSE(inScope("s1/x", sids, ex));
  EXPECT_EQ(mustRel("/a/b", "/a/b/c/d"), "c/d");
  // A path outside the root falls back to its last component.
  EXPECT_EQ(mustRel("/a/b", "/x/y"), "y");
}

class HidingTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // With an empty archive_root no local file would move.
    eng_.archive_root = dir_.Sub("home/.kest/archive");
  }
  std::string Archived(const std::string& name) {
    return eng_.archiveProjectDir(project_) + "/" + name;
  }
};

TEST_F(HidingTest, ArchiveRestoreRoundTrip) {
  WriteLocal("s1.jsonl", "t", 100);
  WriteLocal("s1/sub/a.txt", "a", 100);
  WriteLocal("s1.thread.json", "{}", 100);
  ASSERT_TRUE(eng_.ArchiveChat(project_, "s1", "deleted", "mac", 1234).ok());
  EXPECT_EQ(testing::ReadAll(Stored("s1.tombstone.json")),
            R"({"sid":"s1","action":"deleted","byDevice":"mac","ts":1234})");
  // The ts argument serves twice, in the JSON and as the tombstone's modification time.
  EXPECT_EQ(ModTime(Stored("s1.tombstone.json")), 1234);
  EXPECT_FALSE(PathExists(Local("s1.jsonl")));
  EXPECT_EQ(testing::ReadAll(Archived("s1/sub/a.txt")), "a");
  EXPECT_EQ(ModTime(Archived("s1.jsonl")), 100);
  auto listed = store_->RemoteList("t1", "p1");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(eng_.hiddenSidsFromRemote(project_, *listed), (std::set<std::string>{"s1"}));

  ASSERT_TRUE(eng_.RestoreChat(project_, "s1", "mac", 1300).ok());
  EXPECT_EQ(testing::ReadAll(Local("s1/sub/a.txt")), "a");
  EXPECT_FALSE(PathExists(Archived("s1.jsonl")));
  listed = store_->RemoteList("t1", "p1");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(eng_.hiddenSidsFromRemote(project_, *listed).empty());
}

TEST_F(HidingTest, BadInputWritesNothing) {
  WriteLocal("s1.jsonl", "t", 100);
  auto s = eng_.ArchiveChat(project_, "s1", "hidden", "mac", 1);
  EXPECT_EQ(s.message(), R"(archive: action must be "archived" or "deleted", got "hidden")");
  // The id becomes part of file paths, so one that is empty, climbs up or holds a slash is
  // refused.
  for (const std::string& sid : std::vector<std::string>{"", "..", "a/b"}) {
    EXPECT_FALSE(eng_.ArchiveChat(project_, sid, "archived", "mac", 1).ok()) << sid;
    EXPECT_FALSE(eng_.RestoreChat(project_, sid, "mac", 1).ok()) << sid;
  }
  // Not even the project's store directory exists, so the arguments are checked before the first
  // write.
  EXPECT_FALSE(PathExists(store_->dir("t1", "p1")));
  EXPECT_TRUE(PathExists(Local("s1.jsonl")));
}

TEST_F(HidingTest, UnreadableTombstoneHides) {
  // A tombstone that cannot be parsed still hides its chat; a readable one with action restored
  // does not.
  WriteStored("s1.tombstone.json", "not json", 5);
  WriteStored("s2.tombstone.json", R"({"sid":"s2","action":"restored","byDevice":"","ts":1})", 5);
  auto listed = store_->RemoteList("t1", "p1");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(eng_.hiddenSidsFromRemote(project_, *listed), (std::set<std::string>{"s1"}));
}

TEST_F(HidingTest, ExistingArchiveCopyIsNeverOverwritten) {
  testing::WriteAll(Archived("s1.jsonl"), "older archived");
  WriteLocal("s1.jsonl", "local", 100);
  WriteLocal("s1.thread.json", "{}", 100);
  ASSERT_TRUE(eng_.ArchiveChat(project_, "s1", "archived", "mac", 1).ok());
  // Pieces move one by one: the transcript stays because its place is taken, the thread file still
  // moves, and the call succeeds.
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), "local");
  EXPECT_EQ(testing::ReadAll(Archived("s1.jsonl")), "older archived");
  EXPECT_TRUE(PathExists(Archived("s1.thread.json")));
  EXPECT_FALSE(PathExists(Local("s1.thread.json")));
}

TEST_F(HidingTest, NoArchiveRootMovesNothing) {
  eng_.archive_root.clear();
  WriteLocal("s1.jsonl", "t", 100);
  ASSERT_TRUE(eng_.ArchiveChat(project_, "s1", "archived", "mac", 1).ok());
  EXPECT_TRUE(PathExists(Local("s1.jsonl")));
  EXPECT_TRUE(PathExists(Stored("s1.tombstone.json")));
}

TEST(TreeTest, MoveAcrossFileSystemsCopiesWithTimes) {
  testing::TempDir a;
  std::string other_base = "/dev/shm";
  struct stat sa, sb;
  // A rename cannot cross devices, so differing st_dev values force moveTree to copy and delete.
  if (::stat(a.path().c_str(), &sa) != 0 || ::stat(other_base.c_str(), &sb) != 0 ||
      sa.st_dev == sb.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  // mkdtemp fills in the X characters in place, which needs a writable array.
  char tmpl[] = "/dev/shm/kest-tree-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string b = tmpl;
  testing::WriteAll(a.Sub("src/x/y.txt"), "yy");
  testing::WriteAll(a.Sub("src/z.txt"), "z");
  ASSERT_TRUE(transport::SetModTime(a.Sub("src/x/y.txt"), 4242).ok());
  ASSERT_TRUE(moveTree(RealFileSystem(), a.Sub("src"), b + "/deep/dst").ok());
  EXPECT_FALSE(PathExists(a.Sub("src")));
  EXPECT_EQ(testing::ReadAll(b + "/deep/dst/x/y.txt"), "yy");
  auto fi = transport::StatFile(b + "/deep/dst/x/y.txt");
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->mod_time, 4242);
  std::error_code ec;
  std::filesystem::remove_all(b, ec);
}

TEST(TreeTest, MoveOfNothingAndOntoSomething) {
  testing::TempDir d;
  EXPECT_TRUE(moveTree(RealFileSystem(), d.Sub("missing"), d.Sub("dst")).ok());
  EXPECT_FALSE(PathExists(d.Sub("dst")));
  testing::WriteAll(d.Sub("src"), "new");
  testing::WriteAll(d.Sub("dst"), "old");
  // Success does not mean that something moved: an occupied destination leaves both files as they
  // were.
  EXPECT_TRUE(moveTree(RealFileSystem(), d.Sub("src"), d.Sub("dst")).ok());
  EXPECT_EQ(testing::ReadAll(d.Sub("src")), "new");
  EXPECT_EQ(testing::ReadAll(d.Sub("dst")), "old");
}

}  // namespace
}  // namespace kest::syncengine
