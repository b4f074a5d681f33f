// The shared-folder backend: a project's store as a plain directory tree.
//
// Layout under the root:
//   <tenant>/<project>/sessions/<name>          stored files (".<random>.tmp" beside it while
//                                               being written; a temporary file a day old is a
//                                               dead writer's and is removed)
//   <tenant>/<project>/incoming/<random>.tmp    uploads in progress (with stage_writes)
//   <tenant>/<project>/leases/<sid>.lease       one chat's lease (indented JSON)
//   <tenant>/<project>/leases/<sid>.lease.lock  lock taken around a lease's read-change-write,
//                                               removed with the lease
//   <tenant>/<project>/devices/<device>.json    the project record's entry of one device
// A lease expired for longer than kStaleLeaseAfter is removed by the next listing or sweep that
// reads it.
// The same code serves a folder shared between devices, the device-private local store and the
// sync server's store. Every stored name, project id and session id is checked (store/names.h)
// before it becomes a path; a bad one is refused with ErrorCode::kInvalid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "transport/backend.h"

namespace kest::transport {

// The directory of uploads in progress beside a project's "sessions" (stage_writes).
inline constexpr char kIncomingDir[] = "incoming";

class Folder : public Backend {
 public:
  // Stored files are written through fs (the real file system unless a test hands in another).
  Folder(std::string root, FileSystem& fs);

  const std::string& Root() const { return root_; }

  // The same folder through the same file system; uploads of both share directory flushes.
  std::unique_ptr<Backend> Fork() const override;

  Result<AcquireResult> LeaseAcquire(const std::string& tenant, const std::string& project_id,
                                     const std::string& session_id, const std::string& device,
                                     int64_t ttl) override;
  Result<std::optional<Lease>> LeaseGet(const std::string& tenant, const std::string& project_id,
                                        const std::string& session_id) override;
  Result<std::vector<SessionLease>> LeaseList(const std::string& tenant,
                                              const std::string& project_id) override;
  Status LeaseRelease(const std::string& tenant, const std::string& project_id,
                      const std::string& session_id, const std::string& device) override;
  Result<std::optional<std::unique_ptr<Reader>>> OpenRemote(const std::string& tenant,
                                                            const std::string& project_id,
                                                            const std::string& name) override;
  Result<std::vector<FileMeta>> RemoteList(const std::string& tenant,
                                           const std::string& project_id) override;
  Status WriteRemote(const std::string& tenant, const std::string& project_id,
                     const std::string& name, Reader& content, int64_t mod_time) override;
  Result<std::string> WriteVersion(const std::string& tenant, const std::string& project_id,
                                   const std::string& name, Reader& content,
                                   int64_t mod_time) override;

  // The tenant's projects: directories holding a "sessions" directory, in lexical order.
  Result<std::vector<std::string>> ListProjects(const std::string& tenant) override;
  Result<int> DropDeviceLeases(const std::string& tenant, const std::string& device) override;
  Result<int> SweepLeases(const std::string& tenant) override;
  bool IndependentWrites() const override { return stage_writes; }
  Result<std::vector<store::ProjectDevice>> ProjectDevices(const std::string& tenant,
                                                           const std::string& project_id) override;
  Status WriteProjectDevice(const std::string& tenant, const std::string& project_id,
                            const store::ProjectDevice& entry) override;

  std::string dir(const std::string& tenant, const std::string& project_id) const;
  std::string leasesDir(const std::string& tenant, const std::string& project_id) const;
  std::string leaseFile(const std::string& tenant, const std::string& project_id,
                        const std::string& session_id) const;

  // The clock of lease decisions (Unix seconds); tests replace it.
  std::function<int64_t()> now;

  // Each write goes to a temporary file of its own under <tenant>/<project>/incoming/ and is
  // renamed into place: writers of one name share nothing, so they need no lock and a stalled one
  // holds up nobody. For the sync server's store; a shared folder keeps "<name>.tmp" beside the
  // file, where the devices sharing it expect it.
  bool stage_writes = false;

 private:
  Status writeLease(const std::string& tenant, const std::string& project_id,
                    const std::string& session_id, const Lease& lease);

  std::string root_;
  FileSystem* fs_;
  // Uploads that land in one directory at once share its flush (the server's store).
  std::shared_ptr<DirFlusher> flusher_ = std::make_shared<DirFlusher>();
};

// The lease file's content: indented JSON with "device", "since", "ttl", "heartbeat".
std::string LeaseFileJson(const Lease& l);

}  // namespace kest::transport
