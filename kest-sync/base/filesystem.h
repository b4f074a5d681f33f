// The file-system seam: every write whose loss would cost a user's data goes through FileSystem,
// so tests can hand in a twin that fails the n-th write, cuts a write short, refuses a rename or
// "crashes" and drops what was never flushed. Reads may go straight to the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"

namespace kest {

// A file open for writing. Close is explicit so its error is seen; the destructor closes quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes up to n bytes and answers how many went through; a short write is not an error.
  virtual Result<size_t> Write(const char* data, size_t n) = 0;
  // What was written survives a crash once this returns.
  virtual Status Sync() = 0;
  // Sets the file's modification time (Unix seconds and nanoseconds).
  virtual Status SetModTime(int64_t sec, int64_t nsec) = 0;
  virtual Status Close() = 0;
  // The file's status now (what is open, whatever its name names by then).
  virtual Status Stat(struct stat& out) const = 0;
  // The descriptor behind the file, or -1 (lets a copy stay inside the kernel).
  virtual int fd() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates or truncates path with mode (before the umask).
  virtual Result<std::unique_ptr<WritableFile>> Create(const std::string& path, mode_t mode) = 0;
  // Creates path with mode, failing with EEXIST when it is there already.
  virtual Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, mode_t mode) = 0;
  // Opens an existing file for appending: every write lands at its end, after anything another
  // writer added meanwhile.
  virtual Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path) = 0;
  virtual Result<std::unique_ptr<Reader>> Open(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames, removals) survive a crash.
  virtual Status SyncDir(const std::string& dir) = 0;
  virtual Status MkdirAll(const std::string& dir, mode_t mode) = 0;
};

// The process's real file system.
FileSystem& RealFileSystem();

// Writes all of data, retrying short writes.
Status WriteFully(WritableFile& f, std::string_view data, const std::string& path);

// Replaces path by data so that a crash leaves either the old or the new file, whole: the bytes go
// to path + ".tmp", are flushed, renamed over path, and the directory is flushed.
Status WriteFileDurable(FileSystem& fs, const std::string& path, std::string_view data,
                        mode_t mode);

// Renames from over to and flushes the directory of to, so the new name survives a crash. On
// failure from is removed: a temporary file must not outlive its writer.
Status RenameDurable(FileSystem& fs, const std::string& from, const std::string& to);

// Directory flushes shared by concurrent writers (group commit): a writer that renamed a file into
// a directory calls Sync and returns once a flush of that directory that began after its rename
// has finished. Writers arriving while a flush runs share the next one, so many renames cost a
// few flushes instead of one each. Thread-safe.
class DirFlusher {
 public:
  Status Sync(FileSystem& fs, const std::string& dir);

 private:
  struct Dir {
    uint64_t asked = 0;  // renames that asked for a flush
    uint64_t done = 0;   // renames a finished flush covers
    bool busy = false;
    int waiting = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Dir> dirs_;
};

// RenameDurable, with the directory's flush shared through flusher.
Status RenameDurable(FileSystem& fs, const std::string& from, const std::string& to,
                     DirFlusher& flusher);

// Creates dir and its missing parents, then flushes the directory above each one it created, so
// files later flushed into them are not lost with a directory entry.
Status MkdirAllDurable(FileSystem& fs, const std::string& dir, mode_t mode);

// Temporary files whose status last changed longer ago than this belong to a writer that died.
// The status time, not the modification time: writers set the latter to the content's own time.
inline constexpr int64_t kStaleTempSeconds = 24 * 3600;

// True for a "*.tmp" name whose status change time (Unix seconds) is older than kStaleTempSeconds.
bool IsStaleTemp(std::string_view name, int64_t change_time, int64_t now);

// Removes the stale temporary files directly in dir (not below it) as of now (Unix seconds);
// errors are ignored, as the next sweep tries again.
void RemoveStaleTemps(FileSystem& fs, const std::string& dir, int64_t now);

}  // namespace kest
