#include "transport/folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/sys.h"
#include "base/text.h"
#include "store/names.h"
#include "transport/fileio.h"

namespace kest::transport {

namespace {

constexpr char kLeaseExt[] = ".lease";
constexpr char kLockExt[] = ".lock";
constexpr char kTempExt[] = ".tmp";
// How long a lease take waits for another process's take of the same chat. The lock is released
// by the kernel when its holder dies, so only a stuck (not a crashed) holder can make this run out.
constexpr auto kLeaseLockWait = std::chrono::seconds(5);

// Serialises the read-change-write of one chat's lease between processes: an flock on
// "<sid>.lease.lock" beside the lease file. File systems without flock fall back to no lock.
// The lock file is removed when its lease is, so a taker that opened it just before may end up
// holding a lock on a file no longer under that name: after locking, a taker checks that the path
// still names the file it locked, and starts over when not.
class LeaseLock {
 public:
  // Waits up to wait for another holder; kConflict when it still holds the lock then.
  static Result<LeaseLock> Take(const std::string& path,
                                std::chrono::milliseconds wait = kLeaseLockWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return SysError("open", path, errno);
      for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
          ::close(fd);
          return LeaseLock(-1, path);
        }
        if (err != EWOULDBLOCK) {
          ::close(fd);
          return SysError("lock", path, err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          ::close(fd);
          if (wait == std::chrono::milliseconds(0))
            return Err(ErrorCode::kConflict, "lock " + path + ": held by another process");
          return SysErr("lock " + path + ": still held by another process after 5 seconds",
                        EWOULDBLOCK);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
      }
      struct stat held;
      struct stat named;
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return LeaseLock(fd, path);
      }
      ::close(fd);  // removed by its last holder: lock the file now under the name
    }
  }
  LeaseLock(LeaseLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LeaseLock& operator=(LeaseLock&&) = delete;
  ~LeaseLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Removes the lock file while still holding it (its lease is gone).
  void RemoveFile() {
    if (fd_ >= 0) ::unlink(path_.c_str());
  }

 private:
  LeaseLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

Result<Lease> ParseLeaseFile(const std::string& text, const std::string& path) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, path));
  auto l = LeaseFromJson(j);
  if (!l.ok()) return Wrap(std::move(l).error(), path);
  return l;
}

bool HasLeaseExt(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, kLeaseExt) == 0;
}

// A stored file's version: its inode and status change time. Every write puts a new file in place
// by a rename, so another version is another inode, and an inode number used again has a later
// status change time.
std::string VersionTag(uint64_t ino, int64_t ctime, int64_t ctime_ns) {
  return Sprintf("%llx-%llx.%09lld", static_cast<unsigned long long>(ino),
                 static_cast<unsigned long long>(ctime), static_cast<long long>(ctime_ns));
}

// Removes the lease file at path, and its lock file, when the lease is stale at now. A lock held
// by someone else means the lease is being taken or given back: it is left to them. Answers
// whether the file was removed.
bool RemoveStaleLease(const std::string& path, int64_t now) {
  auto lock = LeaseLock::Take(path + kLockExt, std::chrono::milliseconds(0));
  if (!lock.ok()) return false;
  // Re-read under the lock: it may have been renewed or taken since it was read.
  auto text = ReadFile(path);
  if (!text.ok()) return false;
  auto l = ParseLeaseFile(*text, path);
  if (!l.ok() || !l->Stale(now)) return false;
  if (::unlink(path.c_str()) != 0) return false;
  lock->RemoveFile();
  return true;
}

// A listing removes at most this many stale leases: it may answer a request on the server's I/O
// thread, and each removal costs two unlinks. The sweep removes the rest.
constexpr int kRemovalsPerListing = 32;

// Reads the lease files of one project's lease directory in lexical order, removing up to
// max_removals stale ones (-1: all); each other lease that is not stale is handed to keep with its
// session id. A file that cannot be read or parsed is passed over. Answers how many were removed,
// or the directory's read error.
Result<int> ScanLeases(const std::string& dir, int64_t now, int max_removals,
                       const std::function<void(std::string sid, Lease l)>& keep) {
  KEST_ASSIGN(auto entries, ReadDirSorted(dir));
  int removed = 0;
  for (const auto& e : entries) {
    if (e.is_dir || !HasLeaseExt(e.name)) continue;
    std::string path = dir + "/" + e.name;
    auto text = ReadFile(path);
    if (!text.ok()) continue;
    auto l = ParseLeaseFile(*text, path);
    if (!l.ok()) continue;
    if (l->Stale(now)) {
      if (max_removals < 0 || removed < max_removals) {
        if (RemoveStaleLease(path, now)) removed++;
      }
      continue;
    }
    if (keep) keep(e.name.substr(0, e.name.size() - (sizeof kLeaseExt - 1)), std::move(*l));
  }
  return removed;
}

// Recursive walk of the session directory in lexical order; stops at the first error. Temporary
// files left by writers that died are removed on the way: the listing stats them anyway.
Status Walk(FileSystem& fs, const std::string& abs, const std::string& rel, int64_t now,
            std::vector<FileMeta>& out) {
  auto entries = ReadDirStat(abs);
  // A directory removed since its parent was read holds nothing any more.
  if (!entries.ok() && IsNotFound(entries.error())) return Ok();
  if (!entries.ok()) return std::move(entries).error();
  for (auto& e : *entries) {
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.stat_errno != 0) return SysError("lstat", abs + "/" + e.name, e.stat_errno);
    if (e.is_dir) {
      KEST_TRY(Walk(fs, abs + "/" + e.name, name, now, out));
      continue;
    }
    if (EndsWith(name, kTempExt)) {
      if (IsStaleTemp(e.name, e.change_time, now)) (void)fs.Remove(abs + "/" + e.name);
      continue;
    }
    out.push_back(FileMeta{std::move(name), e.size, e.mod_time,
                           VersionTag(e.ino, e.change_time, e.change_nsec)});
  }
  return Ok();
}

Status checkSession(const char* op, const std::string& project_id, const std::string& session_id) {
  KEST_TRY(store::CheckSession(op, project_id, session_id));
  // The lease's lock file is the longest name made from a session id.
  if (session_id.size() + sizeof(kLeaseExt) - 1 + sizeof(kLockExt) - 1 > store::kMaxElementBytes) {
    return Err(ErrorCode::kInvalid, std::string(op) + " " + Quote(session_id) +
                                        ": session id too long for a lease file");
  }
  return Ok();
}

// A stored name's last element with the temporary suffix must still fit in a directory entry.
Status checkTempName(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t last = name.size() - (slash == std::string::npos ? 0 : slash + 1);
  if (last + sizeof(kTempExt) - 1 <= store::kMaxElementBytes) return Ok();
  return Err(ErrorCode::kInvalid, "write " + Quote(name) + ": name too long");
}

}  // namespace

std::string LeaseFileJson(const Lease& l) { return WriteJson(LeaseJson(l), JsonStyle::kIndented); }

Folder::Folder(std::string root, FileSystem& fs)
    : now([] { return NowUnix(); }), root_(std::move(root)), fs_(&fs) {}

std::string Folder::dir(const std::string& tenant, const std::string& project_id) const {
  return root_ + "/" + tenant + "/" + project_id + "/sessions";
}

std::string Folder::leasesDir(const std::string& tenant, const std::string& project_id) const {
  return root_ + "/" + tenant + "/" + project_id + "/leases";
}

std::string Folder::leaseFile(const std::string& tenant, const std::string& project_id,
                              const std::string& session_id) const {
  return leasesDir(tenant, project_id) + "/" + session_id + kLeaseExt;
}

Result<std::vector<FileMeta>> Folder::RemoteList(const std::string& tenant,
                                                 const std::string& project_id) {
  KEST_TRY(store::CheckProjectID("list", project_id));
  std::string d = dir(tenant, project_id);
  std::vector<FileMeta> out;
  struct stat st;
  if (::stat(d.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return SysError("stat", d, errno);
  }
  Status s = Walk(*fs_, d, "", now(), out);
  // The walk's partial result matters only to callers that ignore the error; ours do not.
  if (!s.ok()) return std::move(s).error();
  return out;
}

std::unique_ptr<Backend> Folder::Fork() const {
  auto f = std::make_unique<Folder>(root_, *fs_);
  f->now = now;
  f->stage_writes = stage_writes;
  f->flusher_ = flusher_;
  return f;
}

Result<std::optional<std::unique_ptr<Reader>>> Folder::OpenRemote(const std::string& tenant,
                                                                  const std::string& project_id,
                                                                  const std::string& name) {
  KEST_TRY(store::CheckName("open", project_id, name));
  auto r = FdReader::Open(dir(tenant, project_id) + "/" + name);
  if (!r.ok()) {
    // A name below a file ("a.jsonl/x") names nothing, as a missing one does.
    int e = r.error().sys_errno;
    if (e == ENOENT || e == ENOTDIR) return std::optional<std::unique_ptr<Reader>>();
    return std::move(r).error();
  }
  return std::optional<std::unique_ptr<Reader>>(std::move(r).value());
}

Status Folder::WriteRemote(const std::string& tenant, const std::string& project_id,
                           const std::string& name, Reader& content, int64_t mod_time) {
  KEST_TRY(WriteVersion(tenant, project_id, name, content, mod_time));
  return Ok();
}

Result<std::string> Folder::WriteVersion(const std::string& tenant, const std::string& project_id,
                                         const std::string& name, Reader& content,
                                         int64_t mod_time) {
  KEST_TRY(store::CheckName("write", project_id, name));
  // Also when staging: a name must fit every store it syncs to, and the devices sharing a folder
  // with an older Kest write "<name>.tmp" beside the file.
  KEST_TRY(checkTempName(name));
  std::string path = dir(tenant, project_id) + "/" + name;
  NewFileOptions opts;
  opts.make_parents = true;
  opts.mod_time = mod_time;  // set before the rename: the file appears with its time
  // Every write has a temporary file of its own, so writers of one name (devices sharing a folder,
  // uploads to a server) never write into each other's file; the last rename wins whole.
  std::string tmp;
  if (stage_writes) {
    std::string incoming = root_ + "/" + tenant + "/" + project_id + "/" + kIncomingDir;
    RemoveStaleTemps(*fs_, incoming, now());
    tmp = incoming + "/" + HexEncode(RandomBytes(12)) + kTempExt;
    KEST_TRY(CopyToNewFile(*fs_, content, tmp, 0666, opts));
    if (Status st = MkdirAllDurable(*fs_, DirName(path), 0755); !st.ok()) {
      (void)fs_->Remove(tmp);
      return std::move(st).error();
    }
  } else {
    tmp = DirName(path) + "/." + HexEncode(RandomBytes(8)) + kTempExt;
    KEST_TRY(CopyToNewFile(*fs_, content, tmp, 0666, opts));
  }
  struct stat written;
  bool known = ::lstat(tmp.c_str(), &written) == 0;
  KEST_TRY(RenameDurable(*fs_, tmp, path, *flusher_));
  // Another writer's rename may already have replaced this version: then its tag is not ours.
  struct stat now_st;
  if (!known || ::lstat(path.c_str(), &now_st) != 0 || now_st.st_ino != written.st_ino ||
      now_st.st_dev != written.st_dev) {
    return std::string();
  }
  return VersionTag(static_cast<uint64_t>(now_st.st_ino), now_st.st_ctim.tv_sec,
                    now_st.st_ctim.tv_nsec);
}

Result<std::optional<Lease>> Folder::LeaseGet(const std::string& tenant,
                                              const std::string& project_id,
                                              const std::string& session_id) {
  KEST_TRY(checkSession("lease", project_id, session_id));
  std::string path = leaseFile(tenant, project_id, session_id);
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.error())) return std::optional<Lease>();
    return std::move(text).error();
  }
  KEST_ASSIGN(Lease l, ParseLeaseFile(*text, path));
  return std::optional<Lease>(std::move(l));
}

Result<std::vector<SessionLease>> Folder::LeaseList(const std::string& tenant,
                                                    const std::string& project_id) {
  KEST_TRY(store::CheckProjectID("leases", project_id));
  std::string ld = leasesDir(tenant, project_id);
  std::vector<SessionLease> out;
  int64_t t = now();
  // Stale leases go on the way, so expired chats do not slow every later listing.
  auto scanned = ScanLeases(ld, t, kRemovalsPerListing, [&](std::string sid, Lease l) {
    if (l.device.empty() || !l.Live(t)) return;
    out.push_back(SessionLease{std::move(sid), std::move(l)});
  });
  if (!scanned.ok()) {
    if (IsNotFound(scanned.error())) return out;
    return std::move(scanned).error();
  }
  return out;
}

Status Folder::writeLease(const std::string& tenant, const std::string& project_id,
                          const std::string& session_id, const Lease& lease) {
  KEST_TRY(fs_->MkdirAll(leasesDir(tenant, project_id), 0755));
  return WriteFileDurable(*fs_, leaseFile(tenant, project_id, session_id), LeaseFileJson(lease),
                          0644);
}

Result<AcquireResult> Folder::LeaseAcquire(const std::string& tenant, const std::string& project_id,
                                           const std::string& session_id, const std::string& device,
                                           int64_t ttl) {
  // The take is a read followed by a replace; the lock makes it one step for every process on
  // this file system, so two takers of a free lease never both hear that they hold it.
  KEST_TRY(checkSession("lease", project_id, session_id));
  KEST_TRY(MkdirAll(leasesDir(tenant, project_id), 0755));
  KEST_ASSIGN(LeaseLock lock,
              LeaseLock::Take(leaseFile(tenant, project_id, session_id) + kLockExt));
  KEST_ASSIGN(std::optional<Lease> cur, LeaseGet(tenant, project_id, session_id));
  int64_t t = now();
  if (cur && cur->device != device && cur->Live(t)) return AcquireResult{*cur, false};
  int64_t since = t;
  if (cur && cur->device == device && cur->since != 0) since = cur->since;
  Lease l{device, since, ttl, t};
  KEST_TRY(writeLease(tenant, project_id, session_id, l));
  return AcquireResult{l, true};
}

Status Folder::LeaseRelease(const std::string& tenant, const std::string& project_id,
                            const std::string& session_id, const std::string& device) {
  KEST_TRY(checkSession("lease", project_id, session_id));
  KEST_ASSIGN(std::optional<Lease> cur, LeaseGet(tenant, project_id, session_id));
  if (!cur || cur->device != device) return Ok();
  std::string path = leaseFile(tenant, project_id, session_id);
  KEST_ASSIGN(LeaseLock lock, LeaseLock::Take(path + kLockExt));
  // Another device may have taken the expired lease since the first read.
  KEST_ASSIGN(cur, LeaseGet(tenant, project_id, session_id));
  if (!cur || cur->device != device) return Ok();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  lock.RemoveFile();
  return Ok();
}

Result<std::vector<std::string>> Folder::ListProjects(const std::string& tenant) {
  std::string td = root_ + "/" + tenant;
  std::vector<std::string> out;
  auto entries = ReadDirSorted(td);
  if (!entries.ok()) {
    if (IsNotFound(entries.error())) return out;
    return std::move(entries).error();
  }
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    if (IsDir(td + "/" + e.name + "/sessions")) out.push_back(e.name);
  }
  return out;
}

Result<int> Folder::DropDeviceLeases(const std::string& tenant, const std::string& device) {
  std::string td = root_ + "/" + tenant;
  auto projects = ReadDirSorted(td);
  if (!projects.ok()) {
    if (IsNotFound(projects.error())) return 0;
    return std::move(projects).error();
  }
  int removed = 0;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    std::string ld = td + "/" + p.name + "/leases";
    auto entries = ReadDirSorted(ld);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !HasLeaseExt(e.name)) continue;
      std::string path = ld + "/" + e.name;
      auto text = ReadFile(path);
      if (!text.ok()) continue;
      auto l = ParseLeaseFile(*text, path);
      if (!l.ok() || l->device != device) continue;
      auto lock = LeaseLock::Take(path + kLockExt);
      if (!lock.ok()) continue;
      // Re-read under the lock: the lease may have changed hands meanwhile.
      auto again = ReadFile(path);
      if (!again.ok()) continue;
      auto l2 = ParseLeaseFile(*again, path);
      if (!l2.ok() || l2->device != device) continue;
      if (::unlink(path.c_str()) == 0) {
        removed++;
        lock->RemoveFile();
      }
    }
  }
  return removed;
}

// ---- The project record: one file per device, so devices never write the same file.

namespace {
constexpr char kDevicesDir[] = "devices";
constexpr std::string_view kDeviceExt = ".json";
}  // namespace

Result<std::vector<store::ProjectDevice>> Folder::ProjectDevices(const std::string& tenant,
                                                                 const std::string& project_id) {
  KEST_TRY(store::CheckProjectID("project record", project_id));
  std::string dd = root_ + "/" + tenant + "/" + project_id + "/" + kDevicesDir;
  std::vector<store::ProjectDevice> out;
  auto entries = ReadDirSorted(dd);
  if (!entries.ok()) {
    if (IsNotFound(entries.error())) return out;
    return std::move(entries).error();
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !EndsWith(e.name, kDeviceExt)) continue;
    // A half-written or foreign file is skipped: one device's entry never hides the others.
    auto text = ReadFile(dd + "/" + e.name);
    if (!text.ok()) continue;
    auto j = ParseJsonObject(*text, e.name);
    if (!j.ok()) continue;
    auto d = store::ProjectDeviceFromJson(*j);
    if (!d.ok() || d->device + std::string(kDeviceExt) != e.name) continue;
    out.push_back(std::move(*d));
  }
  return out;
}

Status Folder::WriteProjectDevice(const std::string& tenant, const std::string& project_id,
                                  const store::ProjectDevice& entry) {
  KEST_TRY(store::CheckProjectID("project record", project_id));
  if (!store::ValidElement(entry.device)) {
    return Err(ErrorCode::kInvalid,
               "project record " + Quote(entry.device) + ": invalid device id");
  }
  std::string pd = root_ + "/" + tenant + "/" + project_id;
  // The sessions directory makes the project one of the store's projects before its first chat.
  KEST_TRY(MkdirAll(pd + "/sessions", 0755));
  KEST_TRY(MkdirAll(pd + "/" + kDevicesDir, 0755));
  std::string text = WriteJson(store::ProjectDeviceJson(entry), JsonStyle::kIndented);
  return WriteFileDurable(
      *fs_, pd + "/" + kDevicesDir + "/" + entry.device + std::string(kDeviceExt), text, 0644);
}

Result<int> Folder::SweepLeases(const std::string& tenant) {
  std::string td = root_ + "/" + tenant;
  auto projects = ReadDirSorted(td);
  if (!projects.ok()) {
    if (IsNotFound(projects.error())) return 0;
    return std::move(projects).error();
  }
  int64_t t = now();
  int removed = 0;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    // A project without leases (or one removed meanwhile) has nothing to sweep.
    auto n = ScanLeases(td + "/" + p.name + "/leases", t, -1, nullptr);
    if (n.ok()) removed += *n;
  }
  return removed;
}

}  // namespace kest::transport
