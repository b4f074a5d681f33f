// The store of a project's shared chats, seen through one interface with seven operations.
//
// Implementations: Folder (a shared folder, the local store and the sync server's own store) and
// KestHTTP (a sync server); transport/open.h chooses one for a project. A backend is cheap and
// holds no shared mutable state: callers make a new one per project each time they need it. Errors
// are returned unchanged from the layer below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/stream.h"
#include "registry/registry.h"
#include "store/records.h"

namespace kest::transport {

// One stored file. Name is relative to the project's session directory, elements joined by "/":
// "<sid>.jsonl" for a transcript, "<sid>/<path>" for the files of the chat's sub-directory.
struct FileMeta {
  std::string name;
  int64_t size = 0;
  int64_t mod_time = 0;  // Unix seconds
  // The store's tag of this version of the file: another write of the name gives another tag,
  // even with the same size and second. "" when the store gives none.
  std::string version;
};

// How long after its expiry a lease is removed by the stores (Lease::Stale). Devices sharing a
// folder judge leases by their own clocks: until then, one whose clock runs ahead does not remove
// a lease its holder may still be renewing.
inline constexpr int64_t kStaleLeaseAfter = 600;
// How often the stores that keep leases are swept of stale ones (the server, the daemon for the
// folders it shares), beside the removal by listings.
inline constexpr int64_t kLeaseSweepEvery = 600;

// One device's claim on one chat. device == "" means no lease.
struct Lease {
  std::string device;
  int64_t since = 0;      // when the current holder first took it; kept across renewals
  int64_t ttl = 0;        // seconds the lease stays live after the last heartbeat
  int64_t heartbeat = 0;  // Unix seconds of the last take or renewal

  // Live while heartbeat + ttl is not before now.
  // A ttl sent by a peer may be near the int64 limits: saturate instead of overflowing.
  bool Live(int64_t now) const {
    int64_t until = 0;
    if (__builtin_add_overflow(heartbeat, ttl, &until)) return ttl > 0;
    return until >= now;
  }
  // Expired for more than kStaleLeaseAfter seconds: kept by nobody, removed when seen.
  bool Stale(int64_t now) const {
    int64_t until = 0;
    if (__builtin_add_overflow(heartbeat, ttl, &until)) return ttl < 0;
    if (__builtin_add_overflow(until, kStaleLeaseAfter, &until)) return false;
    return until < now;
  }
};

struct SessionLease {
  std::string session_id;
  Lease lease;
};

struct AcquireResult {
  Lease lease;  // the lease as stored now, or the other holder's lease
  bool acquired = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Takes or renews the chat's lease for device. When another device holds a live lease, answers
  // its lease and acquired = false, without an error.
  virtual Result<AcquireResult> LeaseAcquire(const std::string& tenant,
                                             const std::string& project_id,
                                             const std::string& session_id,
                                             const std::string& device, int64_t ttl) = 0;
  // The stored lease, live or not; none when there is none.
  virtual Result<std::optional<Lease>> LeaseGet(const std::string& tenant,
                                                const std::string& project_id,
                                                const std::string& session_id) = 0;
  // The live leases of the project. Stores that keep leases remove the stale ones they see.
  virtual Result<std::vector<SessionLease>> LeaseList(const std::string& tenant,
                                                      const std::string& project_id) = 0;
  // Drops the lease when device holds it; otherwise does nothing.
  virtual Status LeaseRelease(const std::string& tenant, const std::string& project_id,
                              const std::string& session_id, const std::string& device) = 0;
  // The stored file's content; none when no file has that name, an error when it exists but
  // cannot be opened or the store cannot be asked.
  virtual Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                                    const std::string& project_id,
                                                                    const std::string& name) = 0;
  // Every stored file of the project; empty when the project has no store yet.
  virtual Result<std::vector<FileMeta>> RemoteList(const std::string& tenant,
                                                   const std::string& project_id) = 0;
  // Stores the whole stream under name (replacing a file) with mod_time as its modification time.
  virtual Status WriteRemote(const std::string& tenant, const std::string& project_id,
                             const std::string& name, Reader& content, int64_t mod_time) = 0;
  // WriteRemote, answering the version tag the store lists for name once the write is in place,
  // when that is still the version written; "" when the store cannot tell or another writer's
  // version already replaced it.
  virtual Result<std::string> WriteVersion(const std::string& tenant, const std::string& project_id,
                                           const std::string& name, Reader& content,
                                           int64_t mod_time);

  // Another handle on the same store, for another thread: a backend is used by one thread at a
  // time. None when this one cannot be copied; callers then keep to one thread.
  virtual std::unique_ptr<Backend> Fork() const { return nullptr; }

  // What a store serving many devices adds; a device's view of a store has none of it.
  // The tenant's projects in lexical order; kInvalid when this store cannot list them.
  virtual Result<std::vector<std::string>> ListProjects(const std::string& tenant);
  // Removes every lease the device holds in any of the tenant's projects, live or expired.
  virtual Result<int> DropDeviceLeases(const std::string& tenant, const std::string& device);
  // Removes the stale leases (Lease::Stale) of every project of the tenant; answers how many. A
  // device's view of a sync server removes none: the server sweeps its own store.
  virtual Result<int> SweepLeases(const std::string& tenant);
  // Whether uploads of one name may run at once: each is staged on its own and put in place
  // whole, so writers share nothing.
  virtual bool IndependentWrites() const { return false; }

  // The project's record: the entry each device that linked it keeps of itself (see
  // store::ProjectDevice). Stores that cannot keep one answer kInvalid.
  virtual Result<std::vector<store::ProjectDevice>> ProjectDevices(const std::string& tenant,
                                                                   const std::string& project_id);
  // Stores entry as the entry of entry.device, replacing that device's earlier one.
  virtual Status WriteProjectDevice(const std::string& tenant, const std::string& project_id,
                                    const store::ProjectDevice& entry);
  // Every project of the tenant that has at least one device entry, in project-id order. By
  // default ListProjects and ProjectDevices of each.
  virtual Result<std::vector<store::ProjectRecord>> ProjectRecords(const std::string& tenant);
};

// Wire forms (compact JSON records in their keys' order).
OrderedJson LeaseJson(const Lease& l);
OrderedJson FileMetaJson(const FileMeta& f);
OrderedJson SessionLeaseJson(const SessionLease& s);
Result<Lease> LeaseFromJson(const Json& j);
Result<FileMeta> FileMetaFromJson(const Json& j);

}  // namespace kest::transport
