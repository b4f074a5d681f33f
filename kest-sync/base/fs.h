// File-system helpers. Errors read like the system's: "open <path>: no such file or directory".
#pragma once

#include <sys/types.h>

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

}  // namespace kest
