// A file system for tests that fails on purpose and can "crash". It works on the real disk under
// one root and keeps, beside it, what a crash of the machine would leave: a file's bytes count
// only once the file was flushed (Sync), a name only once its directory was (SyncDir). Crash()
// puts the disk back to that state: unflushed writes revert (a new file falls back to empty) and
// creations, renames and removals not followed by a directory flush are undone. Directories are
// taken to survive as soon as they are made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/filesystem.h"

namespace kest::testing {

class FaultyFileSystem : public FileSystem {
 public:
  // Everything already under root counts as flushed.
  explicit FaultyFileSystem(const std::string& root);

  // Faults. Counters are 1-based and count calls through this file system since construction;
  // 0 turns a fault off.
  int fail_create_at = 0;      // this create or open for writing fails with EIO, making nothing
  int fail_write_at = 0;       // this write call fails with write_errno, writing nothing
  int write_errno = ENOSPC;    // ENOSPC or EIO
  size_t max_write_bytes = 0;  // every write takes at most this many bytes (a short write)
  int fail_rename_at = 0;      // this rename fails with EIO, leaving both names as they were
  int fail_sync_at = 0;        // this file flush fails with EIO, flushing nothing
  int fail_syncdir_at = 0;     // this directory flush fails with EIO, flushing nothing

  int writes() const { return writes_; }
  // Calls of each kind so far: a test counts a clean run's, then fails each one in turn.
  int creates() const { return creates_; }
  int renames() const { return renames_; }
  int syncs() const { return syncs_; }
  int syncdirs() const { return syncdirs_; }

  // Drops everything not flushed, as a power cut would.
  void Crash();

  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, mode_t mode) override;
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, mode_t mode) override;
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path) override;
  Result<std::unique_ptr<Reader>> Open(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDir(const std::string& dir) override;
  Status MkdirAll(const std::string& dir, mode_t mode) override;

 private:
  class File;
  using Entries = std::map<std::string, int>;  // name -> file id

  Result<std::unique_ptr<WritableFile>> create(const std::string& path, mode_t mode, bool excl);
  // The model's id of the file at path; one made behind the model's back counts as flushed.
  int idOf(const std::string& path);  // mu_ held
  // Called by File.
  Status write(int id, const std::string& path, int fd, const char* data, size_t n, size_t& done);
  Status sync(int id, const std::string& path, int fd);

  std::string root_;
  std::mutex mu_;
  int next_id_ = 1;
  int creates_ = 0, writes_ = 0, renames_ = 0, syncs_ = 0, syncdirs_ = 0;
  std::map<std::string, Entries> live_;     // directory -> its entries now
  std::map<std::string, Entries> durable_;  // directory -> its entries as of its last flush
  std::map<int, std::string> content_;      // file id -> its bytes now
  std::map<int, std::string> flushed_;      // file id -> its bytes as of its last flush
};

}  // namespace kest::testing
