// Group commit of directory flushes: writers renaming into one directory at once share flushes,
// and a crash right after keeps every file whose write was reported done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/filesystem.h"
#include "base/fs.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"

namespace kest {
namespace {

// Counts directory flushes and makes each take a while, as a disk's does.
class SlowDirFlushes : public FileSystem {
 public:
  // Keeps a reference, so the wrapped file system must outlive this object. Of the overrides,
  // SyncDir alone adds behaviour; the others forward unchanged.
  explicit SlowDirFlushes(FileSystem& inner) : inner_(inner) {}
  Result<std::unique_ptr<WritableFile>> Create(const std::string& p, mode_t m) override {
    return inner_.Create(p, m);
  }
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& p, mode_t m) override {
    return inner_.CreateNew(p, m);
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& p) override {
    return inner_.OpenAppend(p);
  }
  Result<std::unique_ptr<Reader>> Open(const std::string& p) override { return inner_.Open(p); }
  Status Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  Status Remove(const std::string& p) override { return inner_.Remove(p); }
  Status MkdirAll(const std::string& d, mode_t m) override { return inner_.MkdirAll(d, m); }
  Status SyncDir(const std::string& d) override {
    // Counted before the failure check, so a refused flush counts as well.
    ++dir_flushes;
    // The pause lets other writers finish their renames while a flush is under way. Without it
    // flushes could end too quickly to overlap, and none might be shared.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Returns before inner_ is reached, so an injected failure flushes nothing.
    if (fail_dir_flushes) return SysErr("sync " + d + ": injected failure", EIO);
    return inner_.SyncDir(d);
  }
  // Both members are atomic because writer threads call SyncDir at the same time.
  std::atomic<int> dir_flushes{0};
  std::atomic<bool> fail_dir_flushes{false};

 private:
  FileSystem& inner_;
};

TEST(DirFlusherTest, ConcurrentRenamesShareFlushesAndSurviveACrash) {
  testing::TempDir tmp;
  testing::FaultyFileSystem disk(tmp.path());
  // Wrapping the fault-injecting disk lets one run count the flushes and then simulate the crash.
  SlowDirFlushes fs(disk);
  DirFlusher flusher;
  ASSERT_TRUE(fs.MkdirAll(tmp.path() + "/d", 0755).ok());
  constexpr int kWriters = 16;
  // Sized up front and never grown, so each thread can write its own slot without a lock; the
  // slots are read after the joins.
  std::vector<Status> got(kWriters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; i++) {
    ts.emplace_back([&, i] {
      std::string dst = tmp.path() + "/d/f" + std::to_string(i);
      auto f = fs.Create(dst + ".tmp", 0644);
      if (!f.ok()) {
        got[i] = std::move(f).error();
        return;
      }
      // Length and letter both depend on the writer: f0 holds 1000 times 'a', f15 holds 1015 times
      // 'p'. A truncated or swapped file therefore shows up.
      std::string data(1000 + i, static_cast<char>('a' + i));
      Status st = WriteFully(**f, data, dst);
      // The contents must be flushed before the rename, since flushing the directory covers the
      // name and not the data.
      if (st.ok()) st = (*f)->Sync();
      if (st.ok()) st = (*f)->Close();
      if (st.ok()) st = RenameDurable(fs, dst + ".tmp", dst, flusher);
      got[i] = std::move(st);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWriters; i++) EXPECT_TRUE(got[i].ok()) << i << ": " << got[i].message();
  // One flush per rename would make 16, so a smaller count proves that at least two writers shared
  // one.
  EXPECT_LT(fs.dir_flushes.load(), kWriters) << "no flush was shared";
  disk.Crash();
  for (int i = 0; i < kWriters; i++) {
    std::string dst = tmp.path() + "/d/f" + std::to_string(i);
    ASSERT_TRUE(PathExists(dst)) << "f" << i << " reported done, lost in the crash";
    EXPECT_EQ(testing::ReadAll(dst), std::string(1000 + i, static_cast<char>('a' + i)));
  }
}

TEST(DirFlusherTest, AFailedFlushIsReportedAndTheNextWriterFlushesAgain) {
  testing::TempDir tmp;
  SlowDirFlushes fs(RealFileSystem());
  DirFlusher flusher;
  fs.fail_dir_flushes = true;
  EXPECT_FALSE(flusher.Sync(fs, tmp.path()).ok());
  fs.fail_dir_flushes = false;
  // Read after the failed flush, so the increase of one below shows that the second Sync really
  // flushed instead of repeating an earlier result.
  int before = fs.dir_flushes;
  EXPECT_TRUE(flusher.Sync(fs, tmp.path()).ok());
  EXPECT_EQ(fs.dir_flushes, before + 1);
}

}  // namespace
}  // namespace kest
