/*
 * Backs the FileSystem interface with system calls and builds crash-safe operations on top of it.
 * A durable write goes to a temporary file, is flushed and closed, then renamed, and last the
 * directory is flushed, either directly or through a DirFlusher that lets concurrent writers share
 * the flush. The scan for stale files and the check for missing parents look at the real disk,
 * even when another FileSystem is passed in.
 */
#include "base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace kest {

namespace {

Error SysErr(std::string_view op, const std::string& path, int err) {
  return kest::SysErr(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

class RealFile : public WritableFile {
 public:
  RealFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~RealFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  RealFile(const RealFile&) = delete;
  RealFile& operator=(const RealFile&) = delete;

  Result<size_t> Write(const char* data, size_t n) override {
    for (;;) {
      ssize_t k = ::write(fd_, data, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return SysErr("write", path_, errno);
    }
  }
  Status Sync() override {
    if (::fsync(fd_) != 0) return SysErr("sync", path_, errno);
    return Ok();
  }
  Status SetModTime(int64_t sec, int64_t nsec) override {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(sec);
    ts[0].tv_nsec = static_cast<long>(nsec);
    ts[1] = ts[0];
    if (::futimens(fd_, ts) != 0) return SysErr("chtimes", path_, errno);
    return Ok();
  }
  Status Close() override {
    int fd = fd_;
    // Cleared before closing, whatever close answers, so that the destructor cannot close the same
    // number again after the system has given it to another file. A second Close does nothing and
    // succeeds.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return SysErr("close", path_, errno);
    return Ok();
  }
  Status Stat(struct stat& out) const override {
    if (::fstat(fd_, &out) != 0) return SysErr("stat", path_, errno);
    return Ok();
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

class RealFS : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, mode_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return SysErr("open", path, errno);
    return std::unique_ptr<WritableFile>(new RealFile(fd, path));
  }
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, mode_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return SysErr("open", path, errno);
    return std::unique_ptr<WritableFile>(new RealFile(fd, path));
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return SysErr("open", path, errno);
    return std::unique_ptr<WritableFile>(new RealFile(fd, path));
  }
  Result<std::unique_ptr<Reader>> Open(const std::string& path) override {
    return FdReader::Open(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysErr("rename", from, errno);
    return Ok();
  }
  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysErr("remove", path, errno);
    return Ok();
  }
  // The kest:: prefix picks the free function; without it the method would call itself without
  // end.
  Status SyncDir(const std::string& dir) override { return kest::SyncDir(dir); }
  Status MkdirAll(const std::string& dir, mode_t mode) override {
    return kest::MkdirAll(dir, mode);
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static RealFS fs;
  return fs;
}

Status WriteFully(WritableFile& f, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    KEST_ASSIGN(size_t n, f.Write(data.data(), data.size()));
    // A write that takes nothing would make this loop spin forever, so it is turned into an EIO
    // error.
    if (n == 0) return SysErr("write " + path + ": no progress", EIO);
    data.remove_prefix(n);
  }
  return Ok();
}

Status WriteFileDurable(FileSystem& fs, const std::string& path, std::string_view data,
                        mode_t mode) {
  std::string tmp = path + ".tmp";
  auto file = fs.Create(tmp, mode);
  if (!file.ok()) return std::move(file).error();
  Status st = WriteFully(**file, data, tmp);
  if (st.ok()) st = (*file)->Sync();
  // Close runs even after a failed write, but its error counts only if nothing failed earlier. The
  // rename below is reached once write, flush and close have all succeeded.
  Status closed = (*file)->Close();
  if (st.ok()) st = closed;
  if (!st.ok()) {
    (void)fs.Remove(tmp);
    return st;
  }
  return RenameDurable(fs, tmp, path);
}

// Each caller takes a number, and done holds the highest number a successful flush covers. Say A
// asks as 1 and flushes; B and C ask as 2 and 3 meanwhile. When A finishes, done is 1, so one of
// them flushes with covers = 3 and the other returns without a flush of its own.
Status DirFlusher::Sync(FileSystem& fs, const std::string& dir) {
  std::unique_lock<std::mutex> lk(mu_);
  Dir& d = dirs_[dir];  // map nodes stay put while others are added
  uint64_t mine = ++d.asked;
  ++d.waiting;
  Status result = Ok();
  while (d.done < mine) {
    if (d.busy) {
      // The condition variable serves all directories, so a wake-up may concern another one; the
      // loop checks done again each time.
      cv_.wait(lk);
      continue;
    }
    // A flush that starts now covers every rename that asked so far.
    d.busy = true;
    // Must be read before the lock is released: a rename that asks during the flush may be missed
    // by it, and has to wait for the next.
    uint64_t covers = d.asked;
    lk.unlock();
    Status st = fs.SyncDir(dir);
    lk.lock();
    d.busy = false;
    if (st.ok()) d.done = std::max(d.done, covers);
    cv_.notify_all();
    if (!st.ok()) {
      // Only this writer learns of it; the others start a flush of their own.
      result = std::move(st);
      break;
    }
  }
  // The last caller out drops the entry, which keeps the map from growing with each directory
  // seen. Callers still holding a reference to it are counted in waiting, so d must not be touched
  // after this.
  if (--d.waiting == 0 && !d.busy) dirs_.erase(dir);
  return result;
}

Status RenameDurable(FileSystem& fs, const std::string& from, const std::string& to,
                     DirFlusher& flusher) {
  Status st = fs.Rename(from, to);
  if (!st.ok()) {
    (void)fs.Remove(from);
    return st;
  }
  // The new name is already in place here; an error from the flush means it may not survive a
  // crash, not that the rename was undone.
  return flusher.Sync(fs, DirName(to));
}

Status RenameDurable(FileSystem& fs, const std::string& from, const std::string& to) {
  Status st = fs.Rename(from, to);
  if (!st.ok()) {
    (void)fs.Remove(from);
    return st;
  }
  return fs.SyncDir(DirName(to));
}

Status MkdirAllDurable(FileSystem& fs, const std::string& dir, mode_t mode) {
  std::vector<std::string> missing;
  // Collected before MkdirAll, since afterwards nothing is missing. With only /a present, "/a/b/c"
  // yields "/a/b/c" and "/a/b"; walked backwards, that flushes /a first and then /a/b.
  for (std::string d = dir; !d.empty() && d != "/" && d != "." && !IsDir(d); d = DirName(d)) {
    missing.push_back(d);
  }
  if (missing.empty()) return Ok();
  KEST_TRY(fs.MkdirAll(dir, mode));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) KEST_TRY(fs.SyncDir(DirName(*it)));
  return Ok();
}

bool IsStaleTemp(std::string_view name, int64_t change_time, int64_t now) {
  // The age must exceed the limit: a file changed at 1000 is still kept at 87400 and becomes stale
  // at 87401.
  return EndsWith(name, ".tmp") && change_time + kStaleTempSeconds < now;
}

void RemoveStaleTemps(FileSystem& fs, const std::string& dir, int64_t now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!EndsWith(name, ".tmp")) continue;
    struct stat st {};
    // A symbolic link is judged as itself, not by its target, so the regular-file test below
    // leaves links alone, along with directories.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && IsStaleTemp(name, st.st_ctim.tv_sec, now)) stale.emplace_back(name);
  }
  ::closedir(d);
  // Removal waits until the scan is over, because deleting entries while readdir walks the
  // directory could disturb the walk.
  for (const auto& name : stale) (void)fs.Remove(dir + "/" + name);
}

}  // namespace kest
