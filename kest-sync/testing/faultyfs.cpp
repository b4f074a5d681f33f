/*
 * Carries out real file operations under a root while modelling what a crash would leave, and can
 * fail a chosen call of several kinds. live_ and durable_ map each directory's names to file ids;
 * content_ and flushed_ map ids to the bytes written and the bytes synced. Writes, renames and
 * removals change the live side, Sync and SyncDir copy it to the durable side, and Crash makes the
 * disk match the durable side. mu_ guards the model and the call counters.
 */
#include "testing/faultyfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/stream.h"
#include "base/text.h"

namespace kest::testing {

namespace {

// Injected and real errors are both built here, so a caller sees the same form for either.
Error Fault(std::string_view op, const std::string& path, int err) {
  return kest::SysErr(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

// Puts data at path as a plain file, outside the model (used by Crash only).
void Restore(const std::string& path, const std::string& data) {
  // Uses plain system calls, so no fault counter moves and mu_, which Crash already holds, is not
  // taken again.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t k = ::write(fd, data.data() + off, data.size() - off);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  ::close(fd);
}

}  // namespace

// Owns the descriptor and points back to the file system object, which must outlive it. Writes and
// syncs are booked by id, with the path used for messages, so a file renamed while open still
// updates its own content.
class FaultyFileSystem::File : public WritableFile {
 public:
  File(FaultyFileSystem* fs, int id, int fd, std::string path)
      : fs_(fs), id_(id), fd_(fd), path_(std::move(path)) {}
  ~File() override {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Write(const char* data, size_t n) override {
    size_t done = 0;
    // done can be less than n, so a caller has to write the rest itself.
    KEST_TRY(fs_->write(id_, path_, fd_, data, n, done));
    return done;
  }
  Status Sync() override { return fs_->sync(id_, path_, fd_); }
  Status SetModTime(int64_t sec, int64_t nsec) override {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(sec);
    ts[0].tv_nsec = static_cast<long>(nsec);
    ts[1] = ts[0];
    if (::futimens(fd_, ts) != 0) return Fault("chtimes", path_, errno);
    return Ok();
  }
  Status Close() override {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again after a
    // failure.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fault("close", path_, errno);
    return Ok();
  }
  Status Stat(struct stat& out) const override {
    if (::fstat(fd_, &out) != 0) return Fault("stat", path_, errno);
    return Ok();
  }
  // No descriptor: every byte must pass through Write to be seen by the model.
  int fd() const override { return -1; }

 private:
  FaultyFileSystem* fs_;
  int id_;
  int fd_;
  std::string path_;
};

FaultyFileSystem::FaultyFileSystem(const std::string& root) : root_(CleanPath(root)) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  // Indexing creates an empty entry, so the root is known even when it holds no files.
  live_[root_];
  for (auto it = fsys::recursive_directory_iterator(root_, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    if (it->is_directory(ec)) {
      live_[CleanPath(p)];
    } else if (it->is_regular_file(ec)) {
      int id = next_id_++;
      live_[DirName(p)][BaseName(p)] = id;
      auto data = ReadFile(p);
      content_[id] = data.ok() ? *data : std::string();
      flushed_[id] = content_[id];
    }
  }
  // Files found at the start count as fully synced, names as well as bytes.
  durable_ = live_;
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::Create(const std::string& path,
                                                               mode_t mode) {
  return create(path, mode, false);
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateNew(const std::string& path,
                                                                  mode_t mode) {
  return create(path, mode, true);
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::create(const std::string& path, mode_t mode,
                                                               bool excl) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before the comparison, so 1 fails the first call. OpenAppend shares this counter.
    if (++creates_ == fail_create_at) return Fault("open", path, EIO);
  }
  // With O_EXCL an existing file is an error; with O_TRUNC it is emptied and keeps its id.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (excl ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Fault("open", path, errno);
  std::lock_guard<std::mutex> lk(mu_);
  Entries& dir = live_[DirName(path)];
  auto it = dir.find(BaseName(path));
  int id;
  if (it != dir.end()) {
    id = it->second;  // truncated in place: the same file
  } else {
    id = next_id_++;
    dir[BaseName(path)] = id;
  }
  // flushed_ keeps the former bytes, so a crash before the next Sync brings the old content back
  // if the name is durable.
  content_[id].clear();
  return std::unique_ptr<WritableFile>(new File(this, id, fd, path));
}

Status FaultyFileSystem::write(int id, const std::string& path, int fd, const char* data, size_t n,
                               size_t& done) {
  std::lock_guard<std::mutex> lk(mu_);
  ++writes_;
  // Fails before any byte reaches the disk or the model.
  if (writes_ == fail_write_at) return Fault("write", path, write_errno);
  // Forces short writes: with a limit of 4, a write of 10 bytes reports 4.
  if (max_write_bytes > 0 && n > max_write_bytes) n = max_write_bytes;
  ssize_t k = ::write(fd, data, n);
  if (k < 0) return Fault("write", path, errno);
  done = static_cast<size_t>(k);
  content_[id].append(data, done);
  return Ok();
}

Status FaultyFileSystem::sync(int id, const std::string& path, int /*fd*/) {
  std::lock_guard<std::mutex> lk(mu_);
  ++syncs_;
  if (syncs_ == fail_sync_at) return Fault("sync", path, EIO);
  // Durability is only modelled, with no fsync made. The name of a new file still needs SyncDir on
  // its directory, and a sync failed above leaves the earlier flushed bytes in place.
  flushed_[id] = content_[id];
  return Ok();
}

// The caller holds mu_. A file the model has not met is taken as already durable, in both bytes
// and name.
int FaultyFileSystem::idOf(const std::string& path) {
  Entries& dir = live_[DirName(path)];
  auto it = dir.find(BaseName(path));
  if (it != dir.end()) return it->second;
  int id = next_id_++;
  auto data = ReadFile(path);
  content_[id] = data.ok() ? *data : std::string();
  flushed_[id] = content_[id];
  dir[BaseName(path)] = id;
  durable_[DirName(path)][BaseName(path)] = id;
  return id;
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::OpenAppend(const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (++creates_ == fail_create_at) return Fault("open", path, EIO);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fault("open", path, errno);
  std::lock_guard<std::mutex> lk(mu_);
  // Looked up before anything is appended, so an unknown file's existing bytes are read as its
  // starting content.
  int id = idOf(path);
  return std::unique_ptr<WritableFile>(new File(this, id, fd, path));
}

Result<std::unique_ptr<Reader>> FaultyFileSystem::Open(const std::string& path) {
  // Reads are neither counted nor made to fail.
  return FdReader::Open(path);
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lk(mu_);
  ++renames_;
  if (renames_ == fail_rename_at) return Fault("rename", from, EIO);
  if (::rename(from.c_str(), to.c_str()) != 0) return Fault("rename", from, errno);
  Entries& src = live_[DirName(from)];
  auto it = src.find(BaseName(from));
  int id;
  if (it != src.end()) {
    id = it->second;
    src.erase(it);
  } else {
    // Made behind the model's back: take it as written and never flushed.
    id = next_id_++;
    // Read from the new path, because the rename on disk has already happened.
    auto data = ReadFile(to);
    content_[id] = data.ok() ? *data : std::string();
  }
  // durable_ is left alone, so until SyncDir a crash restores the old name and whatever to held
  // before. After SyncDir the new name survives, but with the flushed bytes only, which are none
  // if the file was never synced.
  live_[DirName(to)][BaseName(to)] = id;
  return Ok();
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fault("remove", path, errno);
  std::lock_guard<std::mutex> lk(mu_);
  // The durable entry stays, so a crash brings the file back unless SyncDir follows.
  live_[DirName(path)].erase(BaseName(path));
  return Ok();
}

Status FaultyFileSystem::SyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  if (++syncdirs_ == fail_syncdir_at) return Fault("sync", dir, EIO);
  std::string d = CleanPath(dir);
  // Takes over additions and removals of names in this one directory; file contents and
  // subdirectories are not touched.
  durable_[d] = live_[d];
  return Ok();
}

Status FaultyFileSystem::MkdirAll(const std::string& dir, mode_t mode) {
  KEST_TRY(kest::MkdirAll(dir, mode));
  std::lock_guard<std::mutex> lk(mu_);
  // Walks up to, but not including, the root: with root /t, the path /t/a/b enters /t/a/b and
  // /t/a. Directories are durable at once, without a SyncDir on the parent.
  for (std::string d = CleanPath(dir); d.size() > root_.size(); d = DirName(d)) {
    live_[d];
    durable_[d];
  }
  return Ok();
}

void FaultyFileSystem::Crash() {
  std::lock_guard<std::mutex> lk(mu_);
  // Names are gathered first because the indexing below can add entries to either map, and a
  // directory may be known to one side only.
  std::set<std::string> dirs;
  for (const auto& [d, _] : live_) dirs.insert(d);
  for (const auto& [d, _] : durable_) dirs.insert(d);
  for (const auto& d : dirs) {
    const Entries& now = live_[d];
    const Entries& kept = durable_[d];
    for (const auto& [name, id] : now) {
      // A name that was not made durable disappears, whether or not its bytes were synced.
      if (!kept.count(name)) ::unlink((d + "/" + name).c_str());
    }
    for (const auto& [name, id] : kept) {
      auto f = flushed_.find(id);
      // Writing abc, Sync, writing def, SyncDir and then a crash leaves abc; a file never synced
      // comes back empty.
      Restore(d + "/" + name, f == flushed_.end() ? std::string() : f->second);
    }
  }
  // The model restarts from what survived, so a test can carry on as after a reboot. The call
  // counters keep running.
  live_ = durable_;
  content_ = flushed_;
}

}  // namespace kest::testing
