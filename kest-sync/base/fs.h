// File-system helpers. Errors read like the system's: "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest {

// True when the error came from a file that does not exist.
bool IsNotFound(const Error& e);

Result<std::string> ReadFile(const std::string& path);

// Writes data to path + ".tmp" with the given mode, flushes it, renames it over path and flushes
// the directory, so neither a reader nor a crash ever sees a half-written file. The parent
// directory must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Makes dir's entries (creations, renames, removals) survive a crash.
Status SyncDir(const std::string& dir);

// Writes data in place (truncating), creating the file with the given mode.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and its parents with the given mode; an existing directory is fine.
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// Creates dir (parents 0755) as 0700, or tightens an existing one to 0700: a directory that holds
// credentials must not be listed or entered by other users.
Status MkdirPrivate(const std::string& dir);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

// Lexical clean: collapses "//", "." and ".." like a shell would without touching the disk.
std::string CleanPath(std::string_view path);
// Absolute and clean, relative paths taken from the current directory.
Result<std::string> AbsPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// Last element of a cleaned path ("/" for the root, "." for an empty path).
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// An exclusive advisory lock on a file (created when missing), released when destroyed. Used to
// serialise read-change-write cycles between processes.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An exclusive advisory lock (flock) on a file that names its holder: the holder's pid is written
// inside so that whoever waits can say for whom. The kernel releases it when the holder dies.
class PidLock {
 public:
  // Takes the lock on path (created 0600 when missing), trying for up to wait (zero: one try).
  // waiting, when given, is called once with the holder's pid when the first try fails. When the
  // lock is still held after wait, fails with kConflict and sets *holder (0 when unknown).
  static Result<PidLock> Take(const std::string& path, std::chrono::milliseconds wait,
                              int64_t* holder,
                              const std::function<void(int64_t pid)>& waiting = {});
  // The pid written in the lock file at path; 0 when none can be read.
  static int64_t Holder(const std::string& path);
  PidLock(PidLock&& other) noexcept;
  PidLock& operator=(PidLock&& other) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  ~PidLock();

 private:
  explicit PidLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kest
