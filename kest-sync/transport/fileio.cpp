/*
 * Lists directories, copies streams into files, and reads or sets file times, turning failed
 * system calls into errors that name the operation and path. Both listing functions share one
 * reader, which differs only in whether it stats each entry. CopyToNewFile creates its file
 * through the FileSystem and passes the descriptor to CopyToFd, or writes through the file object
 * when it has none. It then sets the time, syncs and closes, in that order.
 */
#include "transport/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/text.h"

namespace kest::transport {

Error SysError(const char* op, const std::string& path, int err) {
  return SysErr(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

namespace {

Result<std::vector<DirEntry>> readDir(const std::string& dir, bool with_stat) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno. A value
    // left by an earlier call would make the end look like an error.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first because closedir may change errno.
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return SysError("readdir", dir, err);
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::move(name);
    unsigned char type = e->d_type;
    if (with_stat) {
      struct stat st;
      if (::fstatat(::dirfd(d), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A FIFO or socket also becomes DT_REG; only the directory and link flags are taken from
        // type.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        de.size = st.st_size;
        de.mod_time = st.st_mtim.tv_sec;
        de.change_time = st.st_ctim.tv_sec;
        de.mod_nsec = st.st_mtim.tv_nsec;
        de.change_nsec = st.st_ctim.tv_nsec;
        de.ino = static_cast<uint64_t>(st.st_ino);
      } else if (errno == ENOENT) {
        // Renamed or removed since readdir (a writer's temporary file moving into place): the
        // directory no longer holds it, so neither does the listing.
        continue;
      } else {
        // The entry stays in the listing with its errno, so the caller decides whether one bad
        // entry fails the whole read.
        de.stat_errno = errno;
      }
    }
    // Reached when the file system reports no type and no stat above has settled it. If this stat
    // fails too, other than with ENOENT, both flags stay false.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
      } else if (errno == ENOENT) {
        continue;
      }
    }
    de.is_dir = type == DT_DIR;
    de.is_symlink = type == DT_LNK;
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) { return readDir(dir, false); }

Result<std::vector<DirEntry>> ReadDirStat(const std::string& dir) { return readDir(dir, true); }

namespace {

Status WriteFull(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    // A short write is not an error: with 1,048,576 bytes to go and 300,000 taken, the next pass
    // offers the other 748,576.
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

}  // namespace

Result<int64_t> CopyToFd(Reader& src, int fd, const std::string& path) {
  int64_t total = 0;
#ifdef __linux__
  // A file source is copied inside the kernel; other streams (and file systems that refuse
  // copy_file_range) go through a buffer.
  if (auto* fr = dynamic_cast<FdReader*>(&src)) {
    for (;;) {
      // Null offsets use and advance both descriptors' own positions, so each pass continues where
      // the last ended. At 1 GiB a call, a 2.5 GiB file takes at least three passes, plus one that
      // returns 0.
      ssize_t k = ::copy_file_range(fr->fd(), nullptr, fd, nullptr, size_t{1} << 30, 0);
      if (k > 0) {
        total += k;
        continue;
      }
      if (k == 0) return total;
      if (errno == EINTR) continue;
      // Falling back is right only while nothing is copied; after that, the same errno is reported
      // as a failure.
      if (total == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                         errno == EOPNOTSUPP || errno == EBADF)) {
        break;
      }
      return SysError("copy", path, errno);
    }
  }
#endif
  std::vector<char> buf(1 << 20);
  for (;;) {
    KEST_ASSIGN(size_t n, src.Read(buf.data(), buf.size()));
    if (n == 0) return total;
    KEST_TRY(WriteFull(fd, buf.data(), n, path));
    total += static_cast<int64_t>(n);
  }
}

Result<int64_t> CopyToNewFile(FileSystem& fs, Reader& src, const std::string& tmp_path, mode_t mode,
                              const NewFileOptions& opts) {
  auto file = fs.Create(tmp_path, mode);
  // The directory is there for all but the first file: it is made only when the open says so.
  if (!file.ok() && IsNotFound(file.error()) && opts.make_parents) {
    KEST_TRY(MkdirAllDurable(fs, DirName(tmp_path), 0755));
    file = fs.Create(tmp_path, mode);
  }
  if (!file.ok()) return std::move(file).error();
  WritableFile& f = **file;
  // Holds the byte count or the first failure; later steps other than Close run only while it is
  // ok.
  Result<int64_t> n = int64_t{0};
  if (f.fd() >= 0) {
    n = CopyToFd(src, f.fd(), tmp_path);
  } else {
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto got = src.Read(buf.data(), buf.size());
      if (!got.ok()) {
        n = std::move(got).error();
        break;
      }
      if (*got == 0) break;
      Status w = WriteFully(f, std::string_view(buf.data(), *got), tmp_path);
      if (!w.ok()) {
        n = std::move(w).error();
        break;
      }
      *n += static_cast<int64_t>(*got);
    }
  }
  // Set after the last write, which would move the time again, and before the sync.
  if (n.ok() && opts.mod_time) {
    Status t = f.SetModTime(*opts.mod_time, 0);
    if (!t.ok()) n = std::move(t).error();
  }
  if (n.ok()) {
    Status synced = f.Sync();
    if (!synced.ok()) n = std::move(synced).error();
  }
  Status closed = f.Close();
  // A close error counts only if nothing failed earlier, so the first cause is the one reported.
  if (n.ok() && !closed.ok()) n = std::move(closed).error();
  if (!n.ok()) {
    (void)fs.Remove(tmp_path);
    return std::move(n).error();
  }
  return n;
}

Status SetModTime(const std::string& path, int64_t t) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  // With flags 0 a symlink is followed, and its target gets the times.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return SysError("chtimes", path, errno);
  return Ok();
}

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st;
  // A dangling symlink fails here with ENOENT, just as a missing path does.
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  FileInfo fi;
  fi.size = st.st_size;
  fi.mod_time = st.st_mtim.tv_sec;
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

}  // namespace kest::transport
