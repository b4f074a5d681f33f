// Durable replacement of a file under the faults a disk can produce, checked with the
// fault-injecting file system: a failure is reported and never leaves a torn file under the final
// name, and a crash keeps every file whose write was reported done.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/filesystem.h"
#include "base/fs.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"

namespace kest {
namespace {

using testing::FaultyFileSystem;
using testing::ReadAll;

const std::string kOld = "old content that was committed\n";
const std::string kNew(100000, 'n');  // several writes' worth when writes are cut short

struct FaultCase {
  const char* name;
  void (*arm)(FaultyFileSystem&);
  bool fails;
};

const FaultCase kFaults[] = {
    {"disk full at the first write", [](FaultyFileSystem& f) { f.fail_write_at = 1; }, true},
    {"i/o error at the third write",
     [](FaultyFileSystem& f) {
       f.max_write_bytes = 4096;
       f.fail_write_at = 3;
       f.write_errno = EIO;
     },
     true},
    {"short writes", [](FaultyFileSystem& f) { f.max_write_bytes = 777; }, false},
    {"rename refused", [](FaultyFileSystem& f) { f.fail_rename_at = 1; }, true},
    {"flush refused", [](FaultyFileSystem& f) { f.fail_sync_at = 1; }, true},
};

TEST(DurableWrite, FaultsNeverTearTheFileUnderItsName) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string p = dir.Sub("state.json");
    testing::WriteAll(p, kOld);
    FaultyFileSystem fs(dir.path());
    c.arm(fs);
    Status st = WriteFileDurable(fs, p, kNew, 0644);
    EXPECT_EQ(st.ok(), !c.fails) << st.message();
    const std::string& want = c.fails ? kOld : kNew;
    EXPECT_EQ(ReadAll(p), want);
    EXPECT_FALSE(PathExists(p + ".tmp"));
    // And what the disk holds after a power cut is the same.
    fs.Crash();
    EXPECT_EQ(ReadAll(p), want);
    EXPECT_FALSE(PathExists(p + ".tmp"));
  }
}

TEST(DurableWrite, ErrorsNameTheFileAndCause) {
  testing::TempDir dir;
  FaultyFileSystem fs(dir.path());
  fs.fail_write_at = 1;
  Status st = WriteFileDurable(fs, dir.Sub("f"), "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write " + dir.Sub("f.tmp") + ": no space left on device");
}

TEST(DurableWrite, CrashKeepsCommittedFilesAndDropsUnflushedOnes) {
  testing::TempDir dir;
  std::string committed = dir.Sub("committed");
  std::string careless = dir.Sub("careless");
  testing::WriteAll(careless, kOld);
  testing::WriteAll(dir.Sub("sub/other"), kOld);
  FaultyFileSystem fs(dir.path());
  ASSERT_TRUE(WriteFileDurable(fs, committed, kNew, 0644).ok());
  // The same replacement without the flushes, as the code used to do it.
  {
    auto f = fs.Create(careless + ".tmp", 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(WriteFully(**f, kNew, careless + ".tmp").ok());
    ASSERT_TRUE((*f)->Close().ok());
    ASSERT_TRUE(fs.Rename(careless + ".tmp", careless).ok());
  }
  // A fresh file renamed and its directory flushed, but never flushed itself.
  std::string empty_after = dir.Sub("sub/empty-after");
  {
    auto f = fs.Create(empty_after + ".tmp", 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(WriteFully(**f, kNew, "").ok());
    ASSERT_TRUE((*f)->Close().ok());
    ASSERT_TRUE(fs.Rename(empty_after + ".tmp", empty_after).ok());
    ASSERT_TRUE(fs.SyncDir(dir.Sub("sub")).ok());
  }
  fs.Crash();
  EXPECT_EQ(ReadAll(committed), kNew);
  EXPECT_EQ(ReadAll(careless), kOld);
  EXPECT_FALSE(PathExists(careless + ".tmp"));
  EXPECT_EQ(ReadAll(empty_after), "");
}

TEST(DurableWrite, NewDirectoriesSurviveWithTheirFiles) {
  testing::TempDir dir;
  FaultyFileSystem fs(dir.path());
  std::string p = dir.Sub("a/b/c/file");
  ASSERT_TRUE(MkdirAllDurable(fs, DirName(p), 0755).ok());
  ASSERT_TRUE(WriteFileDurable(fs, p, kNew, 0644).ok());
  fs.Crash();
  EXPECT_EQ(ReadAll(p), kNew);
}

TEST(StaleTemps, OnlyOldTemporaryFilesGo) {
  testing::TempDir dir;
  for (const char* n : {"a.tmp", "b.json", "c.tmp.json"}) testing::WriteAll(dir.Sub(n), "x");
  int64_t now = static_cast<int64_t>(::time(nullptr));
  // Fresh: another writer may be filling it right now.
  RemoveStaleTemps(RealFileSystem(), dir.path(), now);
  EXPECT_TRUE(PathExists(dir.Sub("a.tmp")));
  RemoveStaleTemps(RealFileSystem(), dir.path(), now + kStaleTempSeconds + 5);
  EXPECT_FALSE(PathExists(dir.Sub("a.tmp")));
  EXPECT_TRUE(PathExists(dir.Sub("b.json")));
  EXPECT_TRUE(PathExists(dir.Sub("c.tmp.json")));
}

}  // namespace
}  // namespace kest
