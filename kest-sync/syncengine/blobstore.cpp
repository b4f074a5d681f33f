#include "syncengine/blobstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace kest::syncengine {

namespace {

bool IsDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Err("write " + path + ": " + ErrnoText(errno), errno);
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Ok();
}

}  // namespace

std::string blobStore::blobPath(std::string_view digest) const {
  std::string p = dir;
  p += '/';
  p.append(digest.substr(0, 2));
  p += '/';
  p.append(digest);
  return p;
}

Status blobStore::put(std::string_view digest, std::string_view bytes) {
  if (dir.empty()) return Ok();
  // The digest becomes a path: only our own hex digests may.
  if (!IsDigest(digest)) return Err("blob put: invalid digest " + Quote(digest));
  std::string path = blobPath(digest);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Ok();
  KEST_TRY(MkdirAll(DirName(path), 0755));
  // A name of its own per writer: two pushes storing the same blob at once must not write into
  // one temporary file.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + "." + HexEncode(RandomBytes(6)) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt >= 8))
      return Err("open " + tmp + ": " + ErrnoText(errno), errno);
  }
  Status st_write = WriteAll(fd, bytes, tmp);
  if (::close(fd) != 0 && st_write.ok())
    st_write = Err("close " + tmp + ": " + ErrnoText(errno), errno);
  if (!st_write.ok()) {
    ::unlink(tmp.c_str());
    return st_write;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err("rename " + tmp + ": " + ErrnoText(e), e);
  }
  added += static_cast<int64_t>(bytes.size());
  return Ok();
}

}  // namespace kest::syncengine
