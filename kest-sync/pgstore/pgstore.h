// The sync server's records in PostgreSQL, for replicas that keep nothing of their own: devices
// (tokens as SHA-256 hashes only), used JWT ids, pairing codes, leases and the index of stored
// files (name -> size, time and the object holding the content).
//
// Each change that must have one winner is one statement or one transaction: a pairing code is
// used by a DELETE ... RETURNING, a lease taken by one INSERT ... ON CONFLICT ... WHERE, a file
// switched to its new object under a lock on its name. Replicas cache device tokens; a change to
// a device is announced with NOTIFY and every replica drops its cache when it hears one (and
// stops caching while it cannot listen).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "pgstore/pg.h"
#include "records/records.h"
#include "server/server.h"
#include "transport/backend.h"

namespace kest::pgstore {

class Devices : public records::DeviceRegistry {
 public:
  explicit Devices(std::shared_ptr<Pool> pool);
  ~Devices() override;

  // Starts listening for changes made through other replicas; without it nothing is cached.
  void Listen();

  Result<records::Device> Enroll(const std::string& tenant,
                                 const records::DeviceFields& f) override;
  Result<std::pair<std::string, records::Device>> EnrollWithNewToken(
      const std::string& tenant, const records::DeviceFields& f) override;
  Result<std::pair<std::string, records::Device>> EnrollForSubject(
      const std::string& tenant, const records::DeviceFields& f,
      const std::string& subject) override;
  Status UseJwtId(const std::string& tenant, const std::string& jti, int64_t exp) override;
  Result<std::optional<records::Device>> ByToken(const std::string& tenant,
                                                 const std::string& token) override;
  Result<std::vector<records::Device>> List(const std::string& tenant) override;
  Result<std::optional<records::Device>> Get(const std::string& tenant,
                                             const std::string& id) override;
  Result<std::optional<records::Device>> Revoke(const std::string& tenant,
                                                const std::string& id) override;
  void Touch(const std::string& tenant, const std::string& id) override;

  // Copies a record as it is (for moving a folder store here).
  Status Put(const std::string& tenant, const records::Device& d);
  // Records a used JWT id as it is (for moving a folder store here).
  Status PutJwtId(const std::string& tenant, const std::string& jti_hash, int64_t exp);

  std::function<int64_t()> now;

 private:
  Result<std::pair<std::string, records::Device>> upsert(const std::string& tenant, bool mint,
                                                         const records::DeviceFields& f,
                                                         const std::string* subject);
  void dropCache();
  void listenLoop();
  int64_t Now() const;

  std::shared_ptr<Pool> pool_;
  std::mutex cache_mu_;
  // tenant + "\n" + token hash -> the active device holding it.
  std::map<std::string, records::Device> cache_;
  uint64_t cache_gen_ = 0;  // bumped by every drop: a lookup begun before one is not cached
  // tenant + "\n" + device id -> its last_seen as this replica last read or wrote it.
  std::map<std::string, int64_t> touched_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

class Pairing : public records::PairingCodes {
 public:
  explicit Pairing(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Result<records::Minted> Mint(const std::string& tenant, int64_t ttl) override;
  Result<bool> Redeem(const std::string& tenant, const std::string& code) override;
  // The device that minted a code is kept with it and given back by the redeem that uses it up.
  Result<records::Minted> MintFor(const std::string& tenant, int64_t ttl,
                                  const std::string& by) override;
  Result<std::optional<std::string>> RedeemFor(const std::string& tenant,
                                               const std::string& code) override;
  // Copies a code as it is (key: the code without its dash; by: the device that minted it).
  Status Put(const std::string& tenant, const std::string& key, int64_t created, int64_t expires,
             const std::string& by = "");

  std::function<int64_t()> now;

 private:
  int64_t Now() const;
  std::shared_ptr<Pool> pool_;
};

// Failed pairing codes per client address, counted in the database so that an address guessing
// through many replicas is held back as through one. The same fixed window as
// records::FailureLimiter; rows of windows long over are removed as failures come in.
class FailureCounts : public records::FailureLimiter {
 public:
  FailureCounts(std::shared_ptr<Pool> pool, int max_failures, int64_t window_s,
                std::function<int64_t()> clock = nullptr)
      : records::FailureLimiter(max_failures, window_s, 0, clock),
        pool_(std::move(pool)),
        max_(max_failures),
        window_(window_s),
        clock_(std::move(clock)) {}
  int64_t RetryAfter(const std::string& key) override;
  void Failed(const std::string& key) override;

 private:
  int64_t Now() const;
  std::shared_ptr<Pool> pool_;
  int max_;
  int64_t window_;
  std::function<int64_t()> clock_;
};

// One stored file as indexed: where its content is.
struct FileEntry {
  std::string name;
  int64_t size = 0;
  int64_t mod_time = 0;
  std::string object_key;
};

// Leases and the file index of every project.
class Index {
 public:
  explicit Index(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Leases, as transport::Backend states them.
  Result<transport::AcquireResult> LeaseAcquire(const std::string& tenant,
                                                const std::string& project_id,
                                                const std::string& session_id,
                                                const std::string& device, int64_t ttl);
  Result<std::optional<transport::Lease>> LeaseGet(const std::string& tenant,
                                                   const std::string& project_id,
                                                   const std::string& session_id);
  Result<std::vector<transport::SessionLease>> LeaseList(const std::string& tenant,
                                                         const std::string& project_id);
  Status LeaseRelease(const std::string& tenant, const std::string& project_id,
                      const std::string& session_id, const std::string& device);
  Result<int> DropDeviceLeases(const std::string& tenant, const std::string& device);
  // Removes the tenant's stale leases (transport::Lease::Stale); answers how many.
  Result<int> SweepLeases(const std::string& tenant);
  // Writes a lease as it is (for moving a folder store here).
  Status PutLease(const std::string& tenant, const std::string& project_id,
                  const std::string& session_id, const transport::Lease& l);

  // The project's files in name order.
  Result<std::vector<FileEntry>> Files(const std::string& tenant, const std::string& project_id);
  Result<std::optional<FileEntry>> File(const std::string& tenant, const std::string& project_id,
                                        const std::string& name);
  // Points the name at its new object in one transaction; answers the object it pointed at
  // before (none for a new name), which the caller removes.
  Result<std::optional<std::string>> Switch(const std::string& tenant,
                                            const std::string& project_id, const FileEntry& e);
  // Projects holding files, in byte order.
  Result<std::vector<std::string>> Projects(const std::string& tenant);

  std::function<int64_t()> now;

 private:
  int64_t Now() const;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kest::pgstore
