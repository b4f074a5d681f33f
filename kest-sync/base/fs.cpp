/*
 * Wraps system calls in functions that answer a Status or Result instead of errno: whole-file
 * reads and writes, directory creation, path handling and flock-based locks. The write and
 * directory functions find parents through DirName, which like CleanPath works on the text alone
 * without looking at the disk. Both lock types own a descriptor; the lock lasts while it is open,
 * and a move hands it on.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/text.h"

namespace kest {

namespace {

Error SysErr(std::string_view op, const std::string& path, int err) {
  return kest::SysErr(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path, errno);
    }
    // write may take fewer bytes than asked, so the next round goes on from where this one
    // stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

bool IsNotFound(const Error& e) { return e.code == ErrorCode::kNotFound; }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is a hint that saves reallocations. The loop reads to the end regardless, so a file
  // that grows meanwhile or reports size 0 is still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SysErr("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErr("open", path, errno);
  Status st = WriteAll(fd, data, path);
  // close stands first in the condition so that it runs even after a failed write; swapping the
  // two tests would leak the descriptor.
  if (::close(fd) != 0 && st.ok()) st = SysErr("close", path, errno);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysErr("open", tmp, errno);
  // A stale temporary file keeps its old mode; credentials must not stay readable.
  ::fchmod(fd, mode);
  Status st = WriteAll(fd, data, tmp);
  // Flushed before the rename: otherwise a crash can leave the new name on an empty file.
  if (st.ok() && ::fsync(fd) != 0) st = SysErr("sync", tmp, errno);
  if (::close(fd) != 0 && st.ok()) st = SysErr("close", tmp, errno);
  // Reached with st still ok only if the data was written, flushed and closed, so a partial file
  // is not moved over the old one.
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = SysErr("rename", tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  return SyncDir(DirName(path));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory; their entries are as durable as they get.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return SysErr("sync", dir, err);
  return Ok();
}

// Climbs to the nearest existing ancestor, then creates downwards as the calls return. An empty
// path succeeds, a link to a directory counts as one, and mode, less the umask, applies to each
// directory created on the way.
Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysErr("mkdir " + dir + ": not a directory", ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") KEST_TRY(MkdirAll(parent, mode));
  // Another process may create the directory between the stat above and this call, so EEXIST is no
  // error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysErr("mkdir", dir, errno);
  return Ok();
}

Status MkdirPrivate(const std::string& dir) {
  std::string parent = DirName(dir);
  if (parent != dir) KEST_TRY(MkdirAll(parent, 0755));
  KEST_TRY(MkdirAll(dir, 0700));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysErr("stat", dir, errno);
  // MkdirAll leaves an existing directory's mode alone, hence this correction. The mask covers the
  // setuid, setgid and sticky bits too, so 02700 also counts as different.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return SysErr("chmod", dir, errno);
  }
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still exists here, while IsDir
  // follows links.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves "." and ".." and doubled slashes by keeping a stack of elements: "/a/./b//../c" pushes
// a and b, drops b, pushes c and gives "/a/c". Links are not consulted, so the result can name
// another place than the system would reach if b is a link.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..". With nothing to
      // cancel it is dropped at the root and kept in a relative path: "/../x" gives "/x",
      // "../../x" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return SysErr("getwd: " + ErrnoText(errno), errno);
    // ERANGE means the buffer is too small for the path, so it doubles and tries again.
    buf.resize(buf.size() * 2);
  }
  return CleanPath(JoinPath(buf.data(), path));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  // One slash is dropped from b, so "a/" and "/b" join as "a/b". An absolute b does not replace a.
  out.append(b[0] == '/' ? b.substr(1) : b);
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Cuts at the last slash without trimming a trailing one first, unlike BaseName: "/a/b/" gives
// "/a/b", while "/a/b" gives "/a" and "a" gives ".".
std::string DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return CleanPath(path.substr(0, pos));
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SysErr("open", path, errno);
  // Waits without limit for the current holder. O_CLOEXEC above keeps a program started through
  // exec from inheriting the descriptor and with it the lock.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return SysErr("lock", path, err);
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held is released before the other is taken over; other is then set to -1 so
    // that one object alone closes the descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Polls about every 50 ms rather than blocking, so it can give up. The lock is tried before the
// deadline is checked, so a wait of 0 still gets one attempt, and a wait of 120 ms ends after
// about 150. The waiting callback runs at most once, on the first refusal.
Result<PidLock> PidLock::Take(const std::string& path, std::chrono::milliseconds wait,
                              int64_t* holder, const std::function<void(int64_t pid)>& waiting) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("open", path, errno);
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return SysErr("lock", path, err);
    }
    if (!told) {
      told = true;
      if (waiting) waiting(Holder(path));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (holder != nullptr) *holder = Holder(path);
      return Err(ErrorCode::kConflict, "lock " + path + ": held by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The pid only serves messages: failing to write it does not make the lock less held.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave old digits behind: "99" written over "12345" would
  // read "99", then "45" on the next line.
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
  }
  return PidLock(fd);
}

// Answers 0 when the file cannot be read or holds no positive number. The text is not cleared on
// release, so a pid found here does not prove that the lock is held.
int64_t PidLock::Holder(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return 0;
  char* end = nullptr;
  long long pid = std::strtoll(text->c_str(), &end, 10);
  return pid > 0 ? static_cast<int64_t>(pid) : 0;
}

PidLock::PidLock(PidLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PidLock& PidLock::operator=(PidLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidLock::~PidLock() {
  // Closing the descriptor releases the lock; the file stays on disk for the next taker.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kest
