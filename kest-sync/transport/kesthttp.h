// The sync server client: every Backend operation is one HTTP request to `kest-sync serve`.
#pragma once

#include <memory>
#include <string>

#include "base/url.h"
#include "httpc/httpc.h"
#include "transport/backend.h"

namespace kest::transport {

class KestHTTP : public Backend {
 public:
  // base_url without trailing "/"; token and device may be empty (then their headers are left
  // out).
  KestHTTP(std::string base_url, std::string token, std::string device);
  ~KestHTTP() override;

  std::string BaseURL;
  std::string Token;
  std::string Device;

  // The connect and stall limits of the client. A dead or silent server must fail a request in
  // seconds, so a session hook ends well within the assistant's time-out; transfers of any size
  // still pass as long as bytes keep moving.
  int64_t connect_timeout_ms = 5000;
  int64_t stall_timeout_ms = 10000;
  // PEM certificates an https server is checked against; empty = the system store.
  std::string ca_file;
  // Lets the token go to a plain http server off loopback (httpc::Options::insecure_http).
  bool insecure_http = false;

  // The same server, token and settings over a client of its own.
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

  Result<std::vector<store::ProjectDevice>> ProjectDevices(const std::string& tenant,
                                                           const std::string& project_id) override;
  Status WriteProjectDevice(const std::string& tenant, const std::string& project_id,
                            const store::ProjectDevice& entry) override;
  // One request for all of them (GET /v0/project-records).
  Result<std::vector<store::ProjectRecord>> ProjectRecords(const std::string& tenant) override;

  // One request to BaseURL + path with the identity headers; the whole answer is read. A
  // transport failure is returned unchanged; any status is a response.
  Result<httpc::Response> Do(const std::string& method, const std::string& path,
                             const std::string* body, const std::string& content_type);

  static std::string sessionsPath(const std::string& project_id);
  static std::string leasePath(const std::string& project_id, const std::string& session_id);

 private:
  httpc::Client& hc();
  httpc::Request request(const std::string& method, const std::string& path,
                         const std::string& content_type) const;

  std::unique_ptr<httpc::Client> client_;
};

}  // namespace kest::transport
