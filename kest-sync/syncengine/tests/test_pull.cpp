/*
 * Drives Pull over files planted with chosen times in the store and in the local directory, then
 * reads back the files and the result's names, current, failed and conflicts. The modification
 * time decides first: a local file as new as the stored one counts as current, and an older one is
 * due for an update. Hidden or excluded chats and unsafe names are left out of the pull.
 * Transcripts that went on in both places must not lose a turn, so the later tests look for
 * conflict copies or merged records. Several tests run a second Pull or Push to show that a
 * settled state causes no more transfers.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/json.h"
#include "engine_fixture.h"

namespace kest::syncengine {
namespace {

using Names = std::vector<std::string>;

class PullTest : public EngineTest {
 protected:
  // Files under the conflicts directory of the project, relative names.
  Names Conflicts() {
    Names out;
    std::string root = eng_.conflictsDir(project_);
    // The walk calls itself, and a lambda declared with auto could not be named inside its own
    // initializer, hence std::function.
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                           const std::string& rel) {
      auto entries = transport::ReadDirSorted(abs);
      // A directory that cannot be read adds nothing to the list and does not fail the test.
      if (!entries.ok()) return;
      for (const auto& e : *entries) {
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.is_dir) {
          walk(abs + "/" + e.name, r);
        } else {
          out.push_back(r);
        }
      }
    };
    walk(root, "");
    return out;
  }
};

TEST_F(PullTest, FirstPullCreatesTheDirectoryWithStoredTimes) {
  WriteStored("s1.jsonl", "line\n", 1700000000);
  WriteStored("s1/sub/a.txt", "a", 1700000001);
  WriteStored("s1.thread.json", "{}", 1700000000);
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  // This is not byte order, where the dot (0x2E) of s1.jsonl would sort before the slash (0x2F) of
  // s1/sub/a.txt. The nested file is expected ahead of its transcript.
  EXPECT_EQ(r.names, (Names{"s1/sub/a.txt", "s1.jsonl", "s1.thread.json"}));
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), "line\n");
  EXPECT_EQ(ModTime(Local("s1.jsonl")), 1700000000);
  EXPECT_EQ(ModTime(Local("s1/sub/a.txt")), 1700000001);
  EXPECT_EQ(log_.back(), "pull app: 3 ok, 0 current, 0 failed");

  r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.names.empty());
  // The first pull gave the local files the stored times, and equal times count as current.
  // Without that step every pull would fetch all three again.
  EXPECT_EQ(r.current, 3);
}

TEST_F(PullTest, NewerLocalFileWinsWhateverTheSize) {
  WriteStored("s1.jsonl", "a much longer stored copy\n", 1000);
  // One second newer is enough: 1001 beats 1000, although the stored copy has 26 bytes and the
  // local one 6.
  WriteLocal("s1.jsonl", "short\n", 1001);
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.current, 1);
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), "short\n");
}

TEST_F(PullTest, FailedOrShortDownloadLeavesTheLocalFile) {
  WriteStored("short.jsonl", std::string(1000, 'x'), 2000);
  WriteStored("gone.jsonl", "soon deleted", 2000);
  WriteStored("fine.jsonl", "ok", 2000);
  WriteLocal("short.jsonl", "local short", 1000);
  WriteLocal("gone.jsonl", "local gone", 1000);
  // The listing still promises 1000 bytes while the download ends after 600, so the length has to
  // be checked before the local file is replaced.
  store_->truncate_to["short.jsonl"] = 600;
  store_->vanish_after_list = {"gone.jsonl"};
  auto r = eng_.Pull(project_);
  // One bad file does not stop the others: fine.jsonl arrives, and the message gives the number of
  // failures with the first failed name as its example.
  EXPECT_EQ(r.message(), "pull: 2 file(s) failed (e.g. gone.jsonl)");
  EXPECT_EQ(r.names, (Names{"fine.jsonl"}));
  EXPECT_EQ(r.failed, (Names{"gone.jsonl", "short.jsonl"}));
  EXPECT_EQ(testing::ReadAll(Local("short.jsonl")), "local short");
  EXPECT_EQ(testing::ReadAll(Local("gone.jsonl")), "local gone");
  EXPECT_FALSE(PathExists(Local("short.jsonl.tmp")));
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& l) {
    return l == "pull FAIL short.jsonl (1000 b): short read: got 600 of 1000 bytes";
  }));
}

TEST_F(PullTest, UnsafeRemoteNamesAreNeverWritten) {
  WriteStored("ok.jsonl", "ok", 100);
  // These names exist in the listing alone, with no stored file behind them. The last one needs
  // its explicit length of 11, since a std::string built from the bare literal would stop at the
  // NUL and hold just "nul".
  for (const std::string& bad : std::vector<std::string>{
           "../escape.jsonl", "/abs.jsonl", "a/../../x.jsonl", "./a.jsonl", "a//b", "dir/",
           std::string("bad\xff.jsonl"), std::string("nul\0x.jsonl", 11)}) {
    store_->extra_listed.push_back({bad, 3, 100});
  }
  auto r = eng_.Pull(project_);
  // Unsafe names are skipped, not counted as failures, so one odd entry in the store cannot turn
  // every pull into an error.
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"ok.jsonl"}));
  EXPECT_FALSE(PathExists(ClaudeDir() + "/escape.jsonl"));
  EXPECT_FALSE(PathExists("/abs.jsonl"));
}

TEST_F(PullTest, ExcludedChatIsNeitherOverwrittenNorCreated) {
  WriteStored("a.jsonl", "stored a", 2000);
  WriteStored("a/x.txt", "stored x", 2000);
  WriteStored("b.jsonl", "stored b", 2000);
  WriteLocal("a.jsonl", "local a", 1000);
  // Both stored chats would otherwise be due: a.jsonl is newer in the store (2000 against 1000)
  // and b.jsonl is absent here. The entry a.jsonl also keeps out a/x.txt.
  eng_.exclude = {"a.jsonl", "b.jsonl"};
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.names.empty());
  EXPECT_EQ(testing::ReadAll(Local("a.jsonl")), "local a");
  EXPECT_FALSE(PathExists(Local("a/x.txt")));
  EXPECT_FALSE(PathExists(Local("b.jsonl")));
}

TEST_F(PullTest, DivergedLocalCopyIsKeptBeforeItIsReplaced) {
  // Continued on both sides: the local turn is not in the incoming copy.
  WriteLocal("s1.jsonl", "turn1\nturn2-here\n", 1000);
  WriteStored("s1.jsonl", "turn1\nturn2-there\nturn3\n", 2000);
  // Only extended elsewhere: nothing to keep.
  WriteLocal("s2.jsonl", "turn1\n", 1000);
  WriteStored("s2.jsonl", "turn1\nturn2\n", 2000);
  // Derived files are just replaced.
  WriteLocal("s1.thread.json", R"({"old":1})", 1000);
  WriteStored("s1.thread.json", R"({"new":1})", 2000);
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), "turn1\nturn2-there\nturn3\n");
  EXPECT_EQ(testing::ReadAll(Local("s2.jsonl")), "turn1\nturn2\n");
  // Of the three replaced files one leaves a copy. The local s2.jsonl is a prefix of the incoming
  // text, so nothing of it is lost, whereas turn2-here exists nowhere else.
  Names kept = Conflicts();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(StartsWith(kept[0], "s1.jsonl.")) << kept[0];
  std::string copy = eng_.conflictsDir(project_) + "/" + kept[0];
  EXPECT_EQ(testing::ReadAll(copy), "turn1\nturn2-here\n");
  // The copy keeps the time of the local file it preserves, not the time of the pull.
  EXPECT_EQ(ModTime(copy), 1000);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.find("diverged") != l.npos; }),
            1);

  // The same divergence again gets a second copy, never overwriting the first.
  WriteLocal("s1.jsonl", "turn1\nturn2-here\n", 1000);
  ASSERT_TRUE(eng_.Pull(project_).ok());
  EXPECT_EQ(Conflicts().size(), 2u);
}

TEST_F(PullTest, ArchivedElsewhereMovesToTheArchiveAndStaysOut) {
  eng_.archive_root = dir_.Sub("home/.kest/archive");
  WriteStored("s1.jsonl", "v1", 1000);
  WriteStored("s2.jsonl", "other", 1000);
  ASSERT_TRUE(eng_.Pull(project_).ok());

  // Another device archives s1 and pushes a newer copy of it.
  Engine other = eng_;
  // This copy of the engine shares the store and the local directory with eng_. With an archive
  // root it would move the local s1 itself, leaving nothing for the next Pull to do; without one
  // it just writes the tombstone.
  other.archive_root.clear();
  ASSERT_TRUE(other.ArchiveChat(project_, "s1", "archived", "mac", 1500).ok());
  WriteStored("s1.jsonl", "v2", 2000);
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r.names.empty());
  EXPECT_FALSE(PathExists(Local("s1.jsonl")));
  // The archive receives the local v1. The newer v2 in the store is not fetched, because the
  // tombstone outranks the modification time.
  EXPECT_EQ(testing::ReadAll(eng_.archiveProjectDir(project_) + "/s1.jsonl"), "v1");
  EXPECT_FALSE(PathExists(Local("s1.tombstone.json")));

  // Without an archive the local copy stays but is no longer updated.
  Engine plain = eng_;
  plain.archive_root.clear();
  plain.claude_dir = dir_.Sub("device2");
  testing::WriteAll(plain.LocalDir(project_) + "/s1.jsonl", "v0");
  // Time 10 is far older than the stored 2000, so the tombstone alone keeps v0 from being
  // replaced.
  ASSERT_TRUE(transport::SetModTime(plain.LocalDir(project_) + "/s1.jsonl", 10).ok());
  ASSERT_TRUE(plain.Pull(project_).ok());
  EXPECT_EQ(testing::ReadAll(plain.LocalDir(project_) + "/s1.jsonl"), "v0");

  // Restored: pulled again.
  ASSERT_TRUE(other.RestoreChat(project_, "s1", "mac", 2500).ok());
  // The restoring engine has no archive to move files back from, so v2 comes from the store.
  r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, (Names{"s1.jsonl"}));
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), "v2");
}

// Builds one transcript line, newline included. The parent argument links the turns: two turns
// with the same parent form a fork.
std::string Turn(const std::string& uuid, const std::string& parent) {
  return R"({"parentUuid":")" + parent + R"(","type":"user","message":{"content":"turn )" + uuid +
         R"("},"uuid":")" + uuid + "\"}\n";
}

// Every line of a transcript is a whole JSON record.
void ExpectWholeRecords(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A failed ASSERT returns from this helper alone; the calling test goes on, already marked as
    // failed.
    ASSERT_NE(nl, std::string::npos) << "unterminated last line in:\n" << text;
    auto j = ParseJson(std::string_view(text).substr(pos, nl - pos), "line");
    EXPECT_TRUE(j.ok() && j->is_object()) << "not a record: " << text.substr(pos, nl - pos);
    pos = nl + 1;
  }
}

TEST_F(PullTest, ARecordBeingWrittenHereIsNeverCutOrSplit) {
  std::string a = Turn("a", ""), b = Turn("b", "a"), c = Turn("c", "a");
  eng_.emit_thread_meta = false;
  WriteLocal("s1.jsonl", a, 1700000000);
  // Pushing first gives the store and this device the same starting text, so b and c are both
  // continuations of a.
  ASSERT_TRUE(eng_.Push(project_).ok());
  WriteStored("s1.jsonl", a + b, 1700000100);  // another device went on
  // The assistant is half-way through its next record: the file's time is now.
  testing::WriteAll(Local("s1.jsonl"), a + c.substr(0, 20));
  // The first 20 bytes of c are {"parentUuid":"a","t with no newline. Appending b now would put it
  // in the middle of that record, so the pull leaves the file alone and reports neither an error
  // nor a conflict.
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), a + c.substr(0, 20)) << "the half record moved";
  EXPECT_EQ(r.conflicts, 0);

  // The writer completes its line where it left off; the next round merges both turns.
  testing::WriteAll(Local("s1.jsonl"), a + c);
  r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  std::string merged = testing::ReadAll(Local("s1.jsonl"));
  ExpectWholeRecords(merged);
  EXPECT_NE(merged.find(R"("uuid":"b")"), std::string::npos);
  EXPECT_NE(merged.find(R"("uuid":"c")"), std::string::npos);
  // The merge happened locally, so the store lacks c until this push brings it the merged
  // transcript.
  ASSERT_TRUE(eng_.Push(project_).ok());
  EXPECT_EQ(testing::ReadAll(Stored("s1.jsonl")), merged);
}

TEST_F(PullTest, NewRecordsExtendTheLiveFileInPlace) {
  std::string a = Turn("a", ""), b = Turn("b", "a");
  eng_.emit_thread_meta = false;
  WriteLocal("s1.jsonl", a, 1700000000);
  ASSERT_TRUE(eng_.Push(project_).ok());
  struct stat before;
  // Replacing the file through a rename would give the path another inode, and a writer with the
  // old file open would go on writing to a file no longer found under that name.
  ASSERT_EQ(::stat(Local("s1.jsonl").c_str(), &before), 0);
  WriteStored("s1.jsonl", a + b, 1700000100);
  auto r = eng_.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.names, Names{"s1.jsonl"});
  EXPECT_EQ(testing::ReadAll(Local("s1.jsonl")), a + b);
  struct stat after;
  ASSERT_EQ(::stat(Local("s1.jsonl").c_str(), &after), 0);
  // The same file: a writer holding it open keeps writing into the live chat.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Agreed: neither side has anything left to do.
  r = eng_.Pull(project_);
  EXPECT_TRUE(r.names.empty());
  auto p = eng_.Push(project_);
  EXPECT_TRUE(p.names.empty());
}

TEST_F(PullTest, TwoDevicesRoundTrip) {
  WriteLocal("s1.jsonl", UserLine("from a"), 3000);
  WriteLocal("s1/subagents/agent-1.jsonl", UserLine("sub"), 3001);
  ASSERT_TRUE(eng_.Push(project_).ok());
  Engine b = MakeEngine(dir_.Sub("device-b"));
  auto r = b.Pull(project_);
  ASSERT_TRUE(r.ok()) << r.message();
  // The test never wrote s1.thread.json; the first device's Push produced it.
  EXPECT_EQ(r.names, (Names{"s1/subagents/agent-1.jsonl", "s1.jsonl", "s1.thread.json"}));
  EXPECT_EQ(testing::ReadAll(b.LocalDir(project_) + "/s1.jsonl"), UserLine("from a"));
  EXPECT_EQ(ModTime(b.LocalDir(project_) + "/s1.jsonl"), 3000);
  // B pushes nothing back: everything it has is current in the store.
  auto back = b.Push(project_);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.names.empty());
}

}  // namespace
}  // namespace kest::syncengine
