// Moving and copying a chat's files between the assistant's directory and the local archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/stream.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"

namespace kest::syncengine {

using transport::SysError;

namespace {

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Status copyTree(FileSystem& fs, const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return SysError("stat", src, errno);
  if (S_ISDIR(st.st_mode)) {
    KEST_TRY(fs.MkdirAll(dst, 0755));
    KEST_ASSIGN(auto entries, transport::ReadDirSorted(src));
    for (const auto& e : entries) KEST_TRY(copyTree(fs, src + "/" + e.name, dst + "/" + e.name));
    return Ok();
  }
  KEST_ASSIGN(auto in, FdReader::Open(src));
  KEST_TRY(fs.MkdirAll(DirName(dst), 0755));
  // Written in place: the destination is new (moveTree never copies over an existing one).
  KEST_TRY(transport::CopyToNewFile(fs, *in, dst, 0666));
  (void)transport::SetModTime(dst, st.st_mtim.tv_sec);
  return Ok();
}

Status moveTree(FileSystem& fs, const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return SysError("lstat", src, errno);
  }
  // Never overwrite: what is already at the destination stays, and so does the source.
  if (::lstat(dst.c_str(), &st) == 0) return Ok();
  KEST_TRY(fs.MkdirAll(DirName(dst), 0755));
  if (fs.Rename(src, dst).ok()) return Ok();
  Status copied = copyTree(fs, src, dst);
  if (!copied.ok()) {
    // A half copy would later pass for the archived chat while the source still holds it.
    RemoveAll(dst);
    return copied;
  }
  RemoveAll(src);
  return Ok();
}

}  // namespace kest::syncengine
