#include "syncengine/blobstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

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

Status writeBlob(FileSystem& fs, std::set<std::string>& swept, const std::string& path,
                 std::string_view bytes) {
  std::string sub = DirName(path);
  KEST_TRY(MkdirAllDurable(fs, sub, 0755));
  // Once per sub-directory and push: only those written to are looked at, each once.
  if (swept.insert(sub).second) RemoveStaleTemps(fs, sub, static_cast<int64_t>(::time(nullptr)));
  // A name of its own per writer: two pushes storing the same blob at once must not write into
  // one temporary file.
  std::string tmp;
  std::unique_ptr<WritableFile> file;
  for (int attempt = 0; !file; ++attempt) {
    tmp = path + "." + HexEncode(RandomBytes(6)) + ".tmp";
    auto f = fs.CreateNew(tmp, 0644);
    if (f.ok()) {
      file = std::move(f).value();
    } else if (f.error().sys_errno != EEXIST || attempt >= 8) {
      return std::move(f).error();
    }
  }
  Status st = WriteFully(*file, bytes, tmp);
  if (st.ok()) st = file->Sync();
  Status closed = file->Close();
  if (st.ok()) st = closed;
  if (!st.ok()) {
    (void)fs.Remove(tmp);
    return st;
  }
  return RenameDurable(fs, tmp, path);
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
  if (!IsDigest(digest))
    return Err(ErrorCode::kInvalid, "blob put: invalid digest " + Quote(digest));
  std::string path = blobPath(digest);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Ok();
  if (fs == nullptr) return Err(ErrorCode::kInternal, "blob put: no file system");
  Status s = writeBlob(*fs, swept, path, bytes);
  if (!s.ok()) {
    failures++;
    last_failure = s;
    return s;
  }
  added += static_cast<int64_t>(bytes.size());
  return Ok();
}

}  // namespace kest::syncengine
