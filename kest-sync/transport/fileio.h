// File plumbing shared by the folder backend and the sync engine: sorted directory reads, stream
// copies into files (in-kernel when the source is a file) and modification times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/result.h"
#include "base/stream.h"

namespace kest::transport {

// "<op> <path>: <errno text>", keeping errno for IsNotFound.
Error SysError(const char* op, const std::string& path, int err);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
  // Filled by ReadDirStat only (from lstat); stat_errno != 0 when that failed.
  int64_t size = 0;
  int64_t mod_time = 0;
  int64_t change_time = 0;  // status change time (Unix seconds)
  int64_t mod_nsec = 0, change_nsec = 0;
  uint64_t ino = 0;
  int stat_errno = 0;
};

// The entries of dir (without "." and ".."), in byte order of their names. Types come from the
// directory itself where it tells them, else from lstat.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);
// The same with every entry's lstat information, taken relative to the open directory (cheaper
// than stat-ing full paths one by one).
Result<std::vector<DirEntry>> ReadDirStat(const std::string& dir);

// Copies the rest of src into fd (path names it in errors) and answers the number of bytes.
Result<int64_t> CopyToFd(Reader& src, int fd, const std::string& path);

struct NewFileOptions {
  bool make_parents = false;        // create missing parent directories
  std::optional<int64_t> mod_time;  // give the file this modification time (Unix seconds)
};

// Creates or truncates tmp_path with mode (before the umask) through fs, copies src into it,
// flushes it to the disk and closes it: renamed into place afterwards (RenameDurable), it survives
// a crash whole. On any failure the file is removed. Answers the bytes written.
Result<int64_t> CopyToNewFile(FileSystem& fs, Reader& src, const std::string& tmp_path, mode_t mode,
                              const NewFileOptions& opts = {});

// Sets access and modification times to t (whole Unix seconds).
Status SetModTime(const std::string& path, int64_t t);

// Modification time in whole Unix seconds and size of path (following symlinks).
struct FileInfo {
  int64_t size = 0;
  int64_t mod_time = 0;
  bool is_dir = false;
};
Result<FileInfo> StatFile(const std::string& path);

}  // namespace kest::transport
