/*
 * Walks the folder store tenant by tenant and project by project, writing records through the
 * pgstore classes and file contents through Objects. A file's bytes are hashed while they are
 * uploaded, the index is then switched to the new object, and that object is read back and
 * compared. Steps run one after another, and a failed step that is passed up ends the run with
 * what was written before it still in place. The summary reaches the caller only when the whole
 * walk succeeds.
 */
#include "scaleout/migrate.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "pgstore/pgstore.h"
#include "server/server.h"
#include "transport/fileio.h"
#include "transport/folder.h"

namespace kest::scaleout {

namespace {

// A reader that hashes and counts what passes through it.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A failed read returns here, before the hash or the count changes. Only the got bytes are
    // hashed, since a read may fill less than the buffer.
    KEST_ASSIGN(size_t got, in_.Read(buf, n));
    hash_.Update(std::string_view(buf, got));
    size += static_cast<int64_t>(got);
    return got;
  }
  // Closes the hash, so call it only once the stream has been read to its end.
  std::string Hex() {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest().data()), 32));
  }
  int64_t size = 0;

 private:
  const Sha256Digest& digest() {
    // The hash is finalised once and its digest kept, so Hex() can be called again with the same
    // answer.
    if (!done_) {
      digest_ = hash_.Final();
      done_ = true;
    }
    return digest_;
  }
  Reader& in_;
  Sha256 hash_;
  Sha256Digest digest_{};
  bool done_ = false;
};

// Drains r in 64 KiB steps until a read returns 0 bytes. An empty stream gives size 0 and the
// SHA-256 of no input.
Result<std::pair<int64_t, std::string>> SizeAndHash(Reader& r) {
  HashingReader h(r);
  std::string buf(1 << 16, '\0');
  for (;;) {
    KEST_ASSIGN(size_t n, h.Read(buf.data(), buf.size()));
    if (n == 0) break;
  }
  return std::make_pair(h.size, h.Hex());
}

// The JSON files of a record directory: (name without ".json", parsed object).
Result<std::vector<std::pair<std::string, Json>>> Records(const std::string& dir) {
  std::vector<std::pair<std::string, Json>> out;
  auto entries = transport::ReadDirSorted(dir);
  if (!entries.ok()) {
    // A tenant without this directory simply has no such records; other listing errors are passed
    // up.
    if (IsNotFound(entries.error())) return out;
    return std::move(entries).error();
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !EndsWith(e.name, ".json")) continue;
    std::string path = dir + "/" + e.name;
    KEST_ASSIGN(std::string text, ReadFile(path));
    KEST_ASSIGN(Json j, ParseJsonObject(text, path));
    // Cuts the five characters of ".json": "ab12.json" is returned under the name "ab12".
    out.emplace_back(e.name.substr(0, e.name.size() - 5), std::move(j));
  }
  return out;
}

// The outcome of ReadInt is dropped, so a field it does not fill counts as 0.
int64_t IntField(const Json& j, const char* key) {
  long long v = 0;
  (void)ReadInt(j, key, v);
  return v;
}

}  // namespace

Result<MigrateSummary> MigrateFolder(FileSystem& fs, const std::string& root,
                                     const std::shared_ptr<pgstore::Pool>& pool,
                                     const std::shared_ptr<Objects>& objects) {
  MigrateSummary sum;
  pgstore::Devices devices(pool);
  pgstore::Pairing pairing(pool);
  auto index = std::make_shared<pgstore::Index>(pool);
  records::DeviceStore src_devices(root);
  transport::Folder folder(root, fs);

  KEST_ASSIGN(auto tenants, transport::ReadDirSorted(root));
  for (const auto& t : tenants) {
    // Only directories directly under root are taken as tenants.
    if (!t.is_dir) continue;
    const std::string& tenant = t.name;
    ++sum.tenants;
    KEST_ASSIGN(auto devs, src_devices.List(tenant));
    for (const auto& d : devs) {
      KEST_TRY(devices.Put(tenant, d));
      ++sum.devices;
    }
    KEST_ASSIGN(auto codes, Records(root + "/" + tenant + "/pairing"));
    for (const auto& [key, j] : codes) {
      // A file whose name is not a valid code key is passed over and not counted.
      if (!records::validCodeKey(key)) continue;
      std::string by;
      (void)ReadString(j, "by", by);
      KEST_TRY(pairing.Put(tenant, key, IntField(j, "created"), IntField(j, "expires"), by));
      ++sum.pairing_codes;
    }
    KEST_ASSIGN(auto jtis, Records(root + "/" + tenant + "/jwt-used"));
    for (const auto& [hash, j] : jtis) {
      // The file's base name is handed on unchanged as the id's hash.
      KEST_TRY(devices.PutJwtId(tenant, hash, IntField(j, "exp")));
      ++sum.jwt_ids;
    }
    KEST_ASSIGN(auto projects, folder.ListProjects(tenant));
    for (const auto& pid : projects) {
      // A directory name the server would not accept as a project id is skipped together with its
      // leases and files.
      if (!server::CheckProjectID(pid).ok()) continue;
      auto lease_files = transport::ReadDirSorted(folder.leasesDir(tenant, pid));
      if (lease_files.ok()) {
        for (const auto& e : *lease_files) {
          if (e.is_dir || !EndsWith(e.name, ".lease")) continue;
          // Cuts the six characters of ".lease": "s1.lease" belongs to session "s1".
          std::string sid = e.name.substr(0, e.name.size() - 6);
          KEST_ASSIGN(auto l, folder.LeaseGet(tenant, pid, sid));
          if (!l) continue;
          KEST_TRY(index->PutLease(tenant, pid, sid, *l));
          ++sum.leases;
        }
      }
      KEST_ASSIGN(auto files, folder.RemoteList(tenant, pid));
      for (const auto& f : files) {
        KEST_ASSIGN(auto in, folder.OpenRemote(tenant, pid, f.name));
        if (!in) continue;  // removed since the listing
        // Size and hash are gathered during the upload itself, so the source is read only once and
        // the later check compares against exactly the bytes handed to Put.
        HashingReader h(**in);
        // A fresh key on each run means a repeated run does not write over the object the index
        // names at that moment.
        std::string key = Store::NewKey(tenant, pid, f.name);
        auto put = objects->Put(key, h);
        if (!put.ok()) {
          (void)objects->Delete(key);
          return Wrap(std::move(put).error(), "copy " + tenant + "/" + pid + "/" + f.name);
        }
        // Must follow Put: h.size is complete only after the stream was consumed, and the index
        // must not name an object that is not stored yet.
        KEST_ASSIGN(auto old, index->Switch(tenant, pid,
                                            pgstore::FileEntry{f.name, h.size, f.mod_time, key}));
        // Set when the name was indexed before, as after an earlier run. The old object goes only
        // now that the index has left it, and a failed delete does not stop the copy.
        if (old) (void)objects->Delete(*old);
        // Read back what the new store serves.
        KEST_ASSIGN(auto back, objects->Get(key));
        if (!back)
          return Err(ErrorCode::kInternal,
                     "check " + tenant + "/" + pid + "/" + f.name + ": object missing");
        KEST_ASSIGN(auto got, SizeAndHash(**back));
        if (got.first != h.size || got.second != h.Hex())
          return Err(ErrorCode::kInternal, "check " + tenant + "/" + pid + "/" + f.name +
                                               ": size or SHA-256 differs from the source");
        // Reached only after the comparison passed, so files and checked advance together.
        ++sum.files;
        ++sum.checked;
        sum.bytes += h.size;
      }
    }
  }
  return sum;
}

}  // namespace kest::scaleout
