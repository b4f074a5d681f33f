// The store of a scaled-out sync server: replicas that keep nothing of their own.
//
// A stored file's content is an immutable object under a fresh key per upload
// ("<tenant>/<project>/<name>.<random>"); the database's index names each file's current object
// and is switched to the new one in one transaction, after which the old object is removed. A
// failed or abandoned upload never replaces anything, and a replica killed mid-upload leaves the
// old file whole. Listings and leases come from the database (pgstore).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/stream.h"
#include "pgstore/pgstore.h"
#include "transport/backend.h"

namespace kest::objstore {
class S3Client;
}

namespace kest::scaleout {

// Where the objects live.
class Objects {
 public:
  virtual ~Objects() = default;
  // Stores the whole stream under key; answers its size. Nothing is left under key on failure.
  virtual Result<int64_t> Put(const std::string& key, Reader& content) = 0;
  // none when there is no object of that key.
  virtual Result<std::optional<std::unique_ptr<Reader>>> Get(const std::string& key) = 0;
  // An absent object is fine.
  virtual Status Delete(const std::string& key) = 0;
  // Whether the store answers now.
  virtual Status Ping() = 0;
};

// Objects in an S3-compatible store.
std::shared_ptr<Objects> S3Objects(std::shared_ptr<objstore::S3Client> client);
// Objects as files in a directory every replica reaches (trials, tests).
std::shared_ptr<Objects> DirObjects(std::string root);

class Store : public transport::Backend {
 public:
  Store(std::shared_ptr<pgstore::Index> index, std::shared_ptr<Objects> objects)
      : index_(std::move(index)), objects_(std::move(objects)) {}

  Result<transport::AcquireResult> LeaseAcquire(const std::string& tenant,
                                                const std::string& project_id,
                                                const std::string& session_id,
                                                const std::string& device, int64_t ttl) override;
  Result<std::optional<transport::Lease>> LeaseGet(const std::string& tenant,
                                                   const std::string& project_id,
                                                   const std::string& session_id) override;
  Result<std::vector<transport::SessionLease>> LeaseList(const std::string& tenant,
                                                         const std::string& project_id) override;
  Status LeaseRelease(const std::string& tenant, const std::string& project_id,
                      const std::string& session_id, const std::string& device) override;
  Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                            const std::string& project_id,
                                                            const std::string& name) override;
  Result<std::vector<transport::FileMeta>> RemoteList(const std::string& tenant,
                                                      const std::string& project_id) override;
  Status WriteRemote(const std::string& tenant, const std::string& project_id,
                     const std::string& name, Reader& content, int64_t mod_time) override;
  Result<std::string> WriteVersion(const std::string& tenant, const std::string& project_id,
                                   const std::string& name, Reader& content,
                                   int64_t mod_time) override;
  Result<std::vector<std::string>> ListProjects(const std::string& tenant) override;
  Result<int> DropDeviceLeases(const std::string& tenant, const std::string& device) override;
  Result<int> SweepLeases(const std::string& tenant) override;
  bool IndependentWrites() const override { return true; }

  // The object key a new upload of name gets.
  static std::string NewKey(const std::string& tenant, const std::string& project_id,
                            const std::string& name);

 private:
  std::shared_ptr<pgstore::Index> index_;
  std::shared_ptr<Objects> objects_;
};

// Whether the database and the object store answer, asked at most once a second; the cause of
// a failure is written to standard error once per change.
class Readiness {
 public:
  Readiness(std::shared_ptr<pgstore::Pool> pool, std::shared_ptr<Objects> objects)
      : pool_(std::move(pool)), objects_(std::move(objects)) {}
  Status Check();

 private:
  std::shared_ptr<pgstore::Pool> pool_;
  std::shared_ptr<Objects> objects_;
  std::mutex mu_;
  int64_t checked_ms_ = 0;
  Status last_;
  std::string last_cause_;
};

}  // namespace kest::scaleout
