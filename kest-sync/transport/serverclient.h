// Every request to the sync server that is not about a project's store: health, whoami, pairing,
// the tenant's devices, enrolment, a device's remote-desktop record and the update manifest. (The
// store goes through KestHTTP.)
//
// Errors carry a code: no answer is kUnreachable and its text begins "server_unreachable: "; an
// error status gets the code of httpc::KindOfStatus (httpc/httpc.h). Texts never carry the token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "httpc/httpc.h"

namespace kest::transport {

// Time limits of the calls, each for the whole exchange and for connecting.
inline constexpr int64_t kServerTimeoutMs = 8000;
inline constexpr int64_t kHealthTimeoutMs = 3000;
inline constexpr int64_t kManifestTimeoutMs = 5000;

class ServerClient {
 public:
  // base_url's trailing slashes are dropped; token may be empty (then no Authorization is sent).
  // ca_file: PEM certificates an https server is checked against; empty = the system store.
  ServerClient(std::string base_url, std::string token, std::string ca_file = "");

  const std::string& BaseURL() const { return base_; }

  int64_t timeout_ms = kServerTimeoutMs;
  // Read when the first request is made.
  std::string ca_file;
  // Lets a token or pairing code go to a plain http server off loopback
  // (httpc::Options::insecure_http). Read when the first request is made.
  bool insecure_http = false;

  // GET /v0/health within kHealthTimeoutMs: true for any answer below 500.
  bool Healthy();

  // GET /v0/whoami with the token: the answer as an object (anything unreadable reads as {});
  // none when the server has no identity support (404, 405). 401 and 403 fail with
  // "unauthorized: server rejected the token", other statuses with "whoami: <status line>".
  Result<std::optional<Json>> WhoAmI();

  // GET /v0/changes: the server's mark of the tenant's store, which changes with every write a
  // sync or status would see (listings, archives, leases, project records). None when the server
  // has no such route (404, 405): it does not answer marks. Other statuses fail as Call does; an
  // answer without a mark fails kInternal.
  Result<std::optional<std::string>> ChangeMark();

  // method path with a compact JSON body (none: empty) as application/json. Only 200 succeeds; its
  // body is the answer (an unreadable one: none). Other statuses fail with
  // "<METHOD> <path>: <server message or status line>"; an empty base URL with "empty server URL".
  Result<std::optional<Json>> Call(const std::string& method, const std::string& path,
                                   const Json* body);

  // POST /v0/pairing; ttl_seconds <= 0 lets the server choose. An unreadable answer is {}.
  Result<Json> PairingMint(int64_t ttl_seconds);
  // GET /v0/devices as the server sent it; an unreadable answer is [].
  Result<Json> Devices();
  // DELETE /v0/devices/<id>, the id escaped as one path segment; an unreadable answer is {}.
  Result<Json> RevokeDevice(const std::string& device_id);

  // POST /v0/devices with body, authenticated by bearer (none sent when empty): the answer as an
  // object (unreadable: {}). Failures read "enroll failed: <server message or status line>".
  Result<Json> Enroll(const OrderedJson& body, const std::string& bearer);

  // Stores this device's remote-desktop id and sealed password on its record.
  Status PublishRemoteDesk(const std::string& device_id, const std::string& rustdesk_id,
                           const std::string& sealed_secret);
  // The record of device_id in the tenant's device list; none when it is not there.
  Result<std::optional<Json>> DeviceRecord(const std::string& device_id);

  // GET url (any URL, without credentials) within kManifestTimeoutMs: the body of a 200. Fails
  // with the client's cause when there is no answer, else with the status line.
  static Result<std::string> FetchManifest(const std::string& url);

 private:
  Result<httpc::Response> exchange(const httpc::Request& r, int64_t timeout_ms);
  httpc::Client& client();

  std::string base_;
  std::string token_;
  std::unique_ptr<httpc::Client> client_;  // made on first use, its connections kept
};

}  // namespace kest::transport
