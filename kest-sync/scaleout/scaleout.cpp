/*
 * Serves a sync server's files and leases from a database index and an object store. An upload
 * stores a new object first, then switches the index to it, then removes the object it replaced; a
 * read goes the other way, from name to key to object. Lease calls go to the index alone once
 * their ids are checked. Two Objects implementations, over S3 and over a directory, share the same
 * contract, and the readiness check pings the database and the objects with a short-lived cached
 * answer.
 */
#include "scaleout/scaleout.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/text.h"
#include "objstore/objstore.h"
#include "server/server.h"
#include "store/names.h"

namespace kest::scaleout {

namespace {

// A stored file's version tag: every upload is an object of its own, so its key names the version.
// Only a digest of it goes out: the key is the store's business.
std::string versionOf(const std::string& object_key) {
  // Keeps 24 of the 64 hex digits, which is 96 bits of the digest. An empty key gives an empty
  // tag.
  return object_key.empty() ? std::string() : Sha256Hex(object_key).substr(0, 24);
}

// An object store that does not answer is an outage of this server's store (503).
Error Outage(Error e) {
  // Only kUnreachable is turned into the 503 error; other codes pass through unchanged so that
  // callers can still tell them apart.
  if (e.code == ErrorCode::kUnreachable) return server::StoreUnavailable(std::move(e.message));
  return e;
}

// Forwards each call to the client and passes its errors through Outage, so an unreachable store
// looks the same whichever operation met it.
class S3 : public Objects {
 public:
  explicit S3(std::shared_ptr<objstore::S3Client> c) : c_(std::move(c)) {}
  Result<int64_t> Put(const std::string& key, Reader& content) override {
    auto r = c_->Put(key, content);
    if (!r.ok()) return Outage(std::move(r).error());
    return r->size;
  }
  Result<std::optional<std::unique_ptr<Reader>>> Get(const std::string& key) override {
    auto r = c_->Get(key);
    if (!r.ok()) return Outage(std::move(r).error());
    return r;
  }
  Status Delete(const std::string& key) override {
    Status st = c_->Delete(key);
    if (!st.ok()) return Outage(std::move(st).error());
    return st;
  }
  Status Ping() override {
    Status st = c_->Ping();
    if (!st.ok()) return Outage(std::move(st).error());
    return st;
  }

 private:
  std::shared_ptr<objstore::S3Client> c_;
};

// Keeps each object as a file whose path is the key under root_, so the slashes in a key become
// directories. Content is written to a ".part" file and gets its final name by rename, so a reader
// does not find a half-written object under the key.
class Dir : public Objects {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  Result<int64_t> Put(const std::string& key, Reader& content) override {
    FileSystem& fs = RealFileSystem();
    std::string path = root_ + "/" + key;
    // The joined path has at least the slash added after root_, so rfind finds one. With root "/o"
    // and key "t1/p/s.ab" the directory made is "/o/t1/p".
    size_t slash = path.rfind('/');
    KEST_TRY(MkdirAllDurable(fs, path.substr(0, slash), 0755));
    // Placed beside the target so that the rename stays within one directory.
    std::string part = path + ".part";
    KEST_ASSIGN(auto f, fs.CreateNew(part, 0644));
    int64_t size = 0;
    // The lambda gathers read, write, sync and close errors into one status, so the partial file
    // is removed in a single place below.
    Status st = [&]() -> Status {
      std::string buf(1 << 16, '\0');
      for (;;) {
        KEST_ASSIGN(size_t n, content.Read(buf.data(), buf.size()));
        if (n == 0) break;
        KEST_TRY(WriteFully(*f, std::string_view(buf.data(), n), part));
        size += static_cast<int64_t>(n);
      }
      // The data must be on disk before the rename; otherwise a crash could leave the final name
      // with incomplete content.
      KEST_TRY(f->Sync());
      // The result of Close counts too, because a file system may report a write error only then.
      return f->Close();
    }();
    if (!st.ok()) {
      (void)fs.Remove(part);
      return std::move(st).error();
    }
    KEST_TRY(RenameDurable(fs, part, path));
    return size;
  }
  Result<std::optional<std::unique_ptr<Reader>>> Get(const std::string& key) override {
    auto r = FdReader::Open(root_ + "/" + key);
    if (!r.ok()) {
      // Only a missing file means "no such object"; other errors, such as denied permission, stay
      // failures.
      if (r.error().sys_errno == ENOENT) return std::optional<std::unique_ptr<Reader>>();
      return std::move(r).error();
    }
    return std::optional<std::unique_ptr<Reader>>(std::move(r).value());
  }
  Status Delete(const std::string& key) override {
    Status st = RealFileSystem().Remove(root_ + "/" + key);
    // Removing an object that is already gone succeeds, so cleanup can be repeated.
    if (!st.ok() && st.error().sys_errno == ENOENT) return Ok();
    return st;
  }
  Status Ping() override {
    // Asks only whether the directory exists and can be written by this process; no file is
    // created.
    if (::access(root_.c_str(), W_OK) != 0)
      return server::StoreUnavailable("objects directory " + root_ + ": " + ErrnoText(errno));
    return Ok();
  }

 private:
  std::string root_;
};

// The steady clock is unaffected by changes to the wall time. Its values are good only for
// measuring differences within this process.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<Objects> S3Objects(std::shared_ptr<objstore::S3Client> client) {
  return std::make_shared<S3>(std::move(client));
}

std::shared_ptr<Objects> DirObjects(std::string root) {
  return std::make_shared<Dir>(std::move(root));
}

// Twelve random bytes become 24 hex digits, so "s.jsonl" of project "p" and tenant "t1" gets
// "t1/p/s.jsonl." plus those digits. Two uploads of one name therefore write to separate objects,
// and neither disturbs the other before the index switch.
std::string Store::NewKey(const std::string& tenant, const std::string& project_id,
                          const std::string& name) {
  return tenant + "/" + project_id + "/" + name + "." + HexEncode(RandomBytes(12));
}

Result<transport::AcquireResult> Store::LeaseAcquire(const std::string& tenant,
                                                     const std::string& project_id,
                                                     const std::string& session_id,
                                                     const std::string& device, int64_t ttl) {
  // The ids are checked before the database is asked; the lease rules themselves are applied by
  // the index.
  KEST_TRY(store::CheckSession("lease", project_id, session_id));
  return index_->LeaseAcquire(tenant, project_id, session_id, device, ttl);
}

Result<std::optional<transport::Lease>> Store::LeaseGet(const std::string& tenant,
                                                        const std::string& project_id,
                                                        const std::string& session_id) {
  KEST_TRY(store::CheckSession("lease", project_id, session_id));
  return index_->LeaseGet(tenant, project_id, session_id);
}

Result<std::vector<transport::SessionLease>> Store::LeaseList(const std::string& tenant,
                                                              const std::string& project_id) {
  KEST_TRY(store::CheckProjectID("leases", project_id));
  return index_->LeaseList(tenant, project_id);
}

Status Store::LeaseRelease(const std::string& tenant, const std::string& project_id,
                           const std::string& session_id, const std::string& device) {
  KEST_TRY(store::CheckSession("lease", project_id, session_id));
  return index_->LeaseRelease(tenant, project_id, session_id, device);
}

// Resolves the name through the index and opens the object it names. An unindexed name is an
// ordinary empty result, while an indexed name whose object stays absent through five lookups is
// an error.
Result<std::optional<std::unique_ptr<Reader>>> Store::OpenRemote(const std::string& tenant,
                                                                 const std::string& project_id,
                                                                 const std::string& name) {
  KEST_TRY(store::CheckName("open", project_id, name));
  // A writer may switch the name to a new object and remove the old one between the lookup and
  // the read: look again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The lookup belongs inside the loop: asking again for the old key could not find the object
    // that replaced it.
    KEST_ASSIGN(auto e, index_->File(tenant, project_id, name));
    if (!e) return std::optional<std::unique_ptr<Reader>>();
    KEST_ASSIGN(auto obj, objects_->Get(e->object_key));
    if (obj) return obj;
  }
  return Err(ErrorCode::kInternal, "open " + Quote(name) + ": its object is missing");
}

Result<std::vector<transport::FileMeta>> Store::RemoteList(const std::string& tenant,
                                                           const std::string& project_id) {
  KEST_TRY(store::CheckProjectID("list", project_id));
  KEST_ASSIGN(auto files, index_->Files(tenant, project_id));
  std::vector<transport::FileMeta> out;
  out.reserve(files.size());
  for (auto& f : files) {
    // The name is moved out of f, but the tag needs only object_key, which is left intact.
    out.push_back(
        transport::FileMeta{std::move(f.name), f.size, f.mod_time, versionOf(f.object_key)});
  }
  // The folder store's order: element by element, as its walk meets them ("s1/x" before
  // "s1.jsonl"), which is byte order with "/" below every other byte.
  std::sort(out.begin(), out.end(), [](const transport::FileMeta& a, const transport::FileMeta& b) {
    // In plain byte order "." (46) comes before "/" (47), which would put "s1.jsonl" ahead of
    // "s1/x". Here "/" ranks 0 and "." ranks 47, so "s1/x" comes first.
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
          // The cast keeps bytes from 128 up above ASCII where char is signed, and adding 1 leaves
          // rank 0 to "/" alone.
          auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
          return rank(x) < rank(y);
        });
  });
  return out;
}

// The same upload as WriteVersion, for callers that do not need the version tag.
Status Store::WriteRemote(const std::string& tenant, const std::string& project_id,
                          const std::string& name, Reader& content, int64_t mod_time) {
  KEST_TRY(WriteVersion(tenant, project_id, name, content, mod_time));
  return Ok();
}

// Stores the content under a new key, points the index at it and returns the new version's tag.
// Until the switch, readers keep getting the previous object, so a failed upload changes nothing
// they see.
Result<std::string> Store::WriteVersion(const std::string& tenant, const std::string& project_id,
                                        const std::string& name, Reader& content,
                                        int64_t mod_time) {
  KEST_TRY(store::CheckName("write", project_id, name));
  std::string key = NewKey(tenant, project_id, name);
  auto size = objects_->Put(key, content);
  // The index does not know this key yet, so whatever the failed upload may have left can be
  // removed without affecting readers.
  if (!size.ok()) {
    (void)objects_->Delete(key);
    return std::move(size).error();
  }
  // The recorded size is the one Put reports for the stored stream, not one announced by the
  // caller.
  auto old = index_->Switch(tenant, project_id, pgstore::FileEntry{name, *size, mod_time, key});
  if (!old.ok()) {
    // Not indexed: nobody refers to the new object. When the database went away, the commit may
    // have happened all the same: the object stays (an orphan at worst, never a name without
    // its content).
    if (old.error().code != ErrorCode::kUnreachable) (void)objects_->Delete(key);
    return std::move(old).error();
  }
  // Empty when the name had no object before. The old object may go only after the switch; a
  // failed delete is ignored because the new version is already in place. A reader still holding
  // the old key is served by the retry in OpenRemote.
  if (*old) (void)objects_->Delete(**old);
  // RemoteList derives its tags in the same way, so the value returned here matches the one listed
  // for this upload.
  return versionOf(key);
}

Result<std::vector<std::string>> Store::ListProjects(const std::string& tenant) {
  return index_->Projects(tenant);
}

// Leases live only in the index, so no object has to be touched.
Result<int> Store::DropDeviceLeases(const std::string& tenant, const std::string& device) {
  return index_->DropDeviceLeases(tenant, device);
}

Result<int> Store::SweepLeases(const std::string& tenant) { return index_->SweepLeases(tenant); }

Status Readiness::Check() {
  // Held during the pings as well: callers arriving meanwhile wait, and then usually get the fresh
  // result instead of starting pings of their own.
  std::lock_guard<std::mutex> lk(mu_);
  int64_t t = NowMs();
  // Zero means no check has run yet. After a check at 5000 ms, a call at 5999 gets the kept status
  // and one at 6000 asks again.
  if (checked_ms_ != 0 && t - checked_ms_ < 1000) return last_;
  // Taken before the pings, so the time they need counts towards the second.
  checked_ms_ = t;
  Status st = pool_->Ping();
  // The object store is asked only if the database answered, so the cause names the first of the
  // two that failed.
  if (st.ok()) st = objects_->Ping();
  std::string cause = st.ok() ? "" : st.error().message;
  // last_cause_ starts empty, so a first check that succeeds prints nothing. A line appears when a
  // failure begins, when its message changes and when it ends.
  if (cause != last_cause_) {
    if (cause.empty())
      std::fprintf(stderr, "kest-sync serve: ready\n");
    else
      std::fprintf(stderr, "kest-sync serve: not ready: %s\n", cause.c_str());
    std::fflush(stderr);
    last_cause_ = cause;
  }
  last_ = st;
  return st;
}

}  // namespace kest::scaleout
