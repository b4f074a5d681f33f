// The sync server: one tenant's session files, chat leases, devices and pairing codes over HTTP.
//
// The store is a backend (the shared-folder one when serving), the device registry and pairing
// codes live beside the projects in the same directory. Everything lasting is in files; the server
// keeps only locks: one over lease changes, one per session file being written, and one each in the
// device registry and the pairing store.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "httpd/httpd.h"
#include "memory/memory.h"
#include "records/records.h"
#include "transport/backend.h"

namespace kest::server {

// The server's records (records/records.h), by the names its handlers use.
using records::Device;
using records::DeviceFields;
using records::DeviceFileJson;
using records::DeviceRegistry;
using records::DeviceStore;
using records::deviceView;
using records::display;
using records::EnrolledRecord;
using records::FailureLimiter;
using records::hashToken;
using records::kDeviceCodeTTL;
using records::kDeviceMintsPerWindow;
using records::kDeviceMintWindow;
using records::kMaxPairingTTL;
using records::kPairingFailuresPerWindow;
using records::kPairingFailureWindow;
using records::kPairingLimiterAddresses;
using records::kTouchEvery;
using records::Minted;
using records::newToken;
using records::normalizeCode;
using records::PairingCodes;
using records::PairingStore;
using records::ParseDevice;
using records::randomCode;
using records::validCodeKey;
using records::validID;

// The client's address without its port: the key failures are counted by.
std::string clientAddress(const httpd::Request& r);

// ---- Authentication.

// The caller the guards found: Principal.id is the device id, empty for the admin.
using Principal = httpd::Principal;

struct KestClaims {
  std::string iss, sub, tenant, scope;
  std::string jti;
  int64_t iat = 0, exp = 0;
};

// Bounds on a JWT that enrols: issued at most kJwtMaxFutureIat seconds ahead of our clock, and
// expiring at most kJwtMaxLifetime after it was issued (or after now, when that is later).
inline constexpr int64_t kJwtMaxFutureIat = 60;
inline constexpr int64_t kJwtMaxLifetime = 24 * 3600;
// Whether verified claims may enrol a device: a subject, an id to use once and bounded times.
// kUnauthorized with the reason otherwise.
Status checkEnrolClaims(const KestClaims& c, int64_t now);

// The claims of an HS256 JWT signed with secret, or the first failed check's text.
Result<KestClaims> verifyKestJWT(const std::string& token, const std::string& secret, int64_t now);
// The principal the guards attached; null when none.
const Principal* principalOf(const httpd::Request& r);

// Writes value as one compact JSON text and a newline ("application/json").
void writeJSON(httpd::ResponseWriter& w, int status, const Json& value);
void writeJSON(httpd::ResponseWriter& w, int status, const OrderedJson& value);
// {"error": reason phrase, "message": message}.
void httpErr(httpd::ResponseWriter& w, int status, const std::string& message);
// The status a failure is answered with, by its code: the one place this server maps kinds of
// failure to HTTP (kInvalid 400, kUnauthorized 401, kForbidden 403, kNotFound 404, kConflict 409,
// kUnreachable 502, or 503 when it is this server's own store (sys_errno EAGAIN, see
// StoreUnavailable), anything else 500).
int StatusFor(const Error& e);
// Answers e: StatusFor(e) and {"error": reason phrase, "message": e.message}.
void httpErr(httpd::ResponseWriter& w, const Error& e);
// The store (its database or object store) cannot be reached: answered 503, never a wrong answer.
inline Error StoreUnavailable(std::string message) {
  return Error{std::move(message), EAGAIN, ErrorCode::kUnreachable};
}
// e as a failure of this server: a store failure under a request (a listing, a write, a lease)
// is answered 500 whatever the system call said, a vanished file in a walk included.
Error Internal(Error e);
// e as the store's answer under a request: a name or id the store refused (kInvalid) is the
// request's fault, anything else this server's (Internal).
Error StoreFailure(Error e);

// Directories beside the projects that hold this server's own records (DeviceStore::dir,
// PairingStore::dir, memory::SqliteFactStore::dir): never a project id.
inline constexpr std::string_view kRecordDirs[] = {"devices", "pairing", "jwt-used", "memory"};

// The names a request brings, checked before anything touches the disk: kInvalid with the text
// answered. A project id, a session id (one element each) and a stored name ("/"-separated).
Status CheckProjectID(std::string_view pid);
Status CheckSessionID(std::string_view sid);
Status CheckStoredName(std::string_view name);

// ---- The server.

inline constexpr int64_t kDefaultMaxUpload = int64_t{2} << 30;

class SignIn;  // server/auth.h

// Open sessions of "/mcp" (server/mcp.cpp), at most kMaxMcpSessions.
class McpSessions;
inline constexpr size_t kMaxMcpSessions = 10000;

class Server {
 public:
  std::shared_ptr<transport::Backend> Store;
  std::shared_ptr<DeviceRegistry> Devices;    // null: no enrolment, device tokens or revocation
  std::shared_ptr<PairingCodes> Pairing;      // null: no pairing codes
  std::shared_ptr<memory::FactStore> Memory;  // null: no "/mcp"
  std::string Token;                          // admin token; empty = open mode
  std::string Tenant;
  std::string JWTSecret;  // empty disables JWT enrolment
  // The largest upload taken, in bytes (413 beyond); 0 = no limit. The default holds the largest
  // transcripts with room to spare.
  int64_t MaxUpload = kDefaultMaxUpload;
  // The identity provider whose ID tokens sign users in (server/auth.h); null: not configured.
  std::shared_ptr<SignIn> Auth;
  // The directory of released packages (server/updates.h); empty: no update routes answer.
  std::string Updates;
  // The base URL the update manifests link packages under; empty: the scheme this server serves
  // (TLS) and the request's Host.
  std::string PublicURL;
  bool TLS = false;
  // Whether the stores answer; null: always. "/v0/health" answers 503 while it fails.
  std::function<Status()> Ready;
  // Failed pairing codes per client address.
  std::shared_ptr<FailureLimiter> CodeFailures = std::make_shared<FailureLimiter>(
      kPairingFailuresPerWindow, kPairingFailureWindow, kPairingLimiterAddresses);
  // Pairing codes minted per device: every mint counts, so a device token cannot flood the store.
  std::shared_ptr<FailureLimiter> DeviceMints = std::make_shared<FailureLimiter>(
      kDeviceMintsPerWindow, kDeviceMintWindow, kPairingLimiterAddresses);

  // The router with every route. It refers to this server, which must outlive it.
  std::unique_ptr<httpd::Router> Handler();

  std::optional<Principal> resolve(const httpd::Request& r);
  // As resolve, but a device registry out of reach is an error (StoreUnavailable), not "nobody".
  Result<std::optional<Principal>> resolveOrUnavailable(const httpd::Request& r);
  httpd::Handler authAny(httpd::Handler h);
  httpd::Handler authAdmin(httpd::Handler h);

  // Handlers.
  void health(httpd::Request& r, httpd::ResponseWriter& w);
  void whoami(httpd::Request& r, httpd::ResponseWriter& w);
  void list(httpd::Request& r, httpd::ResponseWriter& w);
  void get(httpd::Request& r, httpd::ResponseWriter& w);
  void put(httpd::Request& r, httpd::ResponseWriter& w);
  void projectsList(httpd::Request& r, httpd::ResponseWriter& w);
  void projectChats(httpd::Request& r, httpd::ResponseWriter& w);
  // The project records: every device's entry of one project, one device's write of its own, all
  // projects' records at once (server/sessions.cpp).
  void projectDevices(httpd::Request& r, httpd::ResponseWriter& w);
  void projectDevicePut(httpd::Request& r, httpd::ResponseWriter& w);
  void projectRecords(httpd::Request& r, httpd::ResponseWriter& w);
  // "/v0/changes": {"mark": hex}, a hash of the tenant's session listings, live leases and project
  // records; it changes with any of them (server/sessions.cpp).
  void changes(httpd::Request& r, httpd::ResponseWriter& w);
  void leaseList(httpd::Request& r, httpd::ResponseWriter& w);
  void leaseGet(httpd::Request& r, httpd::ResponseWriter& w);
  void leaseAcquire(httpd::Request& r, httpd::ResponseWriter& w);
  void leaseRelease(httpd::Request& r, httpd::ResponseWriter& w);
  void pairingMint(httpd::Request& r, httpd::ResponseWriter& w);
  void devicesEnroll(httpd::Request& r, httpd::ResponseWriter& w);
  void devicesList(httpd::Request& r, httpd::ResponseWriter& w);
  void devicesRevoke(httpd::Request& r, httpd::ResponseWriter& w);
  // Sign-in configuration and token routes (server/auth.cpp).
  void authRoutes(httpd::Router& rt);
  // Update manifests and packages (server/updates.cpp).
  void updateRoutes(httpd::Router& rt);
  // "/mcp" (server/mcp.cpp): the routes, and the caller, who may also be a consumer connection.
  void mcpRoutes(httpd::Router& rt);
  std::optional<Principal> resolveMcp(const httpd::Request& r);
  void mcpPost(httpd::Request& r, httpd::ResponseWriter& w);
  void mcpGet(httpd::Request& r, httpd::ResponseWriter& w);
  void mcpDelete(httpd::Request& r, httpd::ResponseWriter& w);
  // The protected-resource metadata of "/mcp" (resource "/mcp") or of the whole server ("").
  void protectedResource(httpd::Request& r, httpd::ResponseWriter& w, const std::string& resource);

  // Clock of JWT checks and put times (Unix seconds); tests replace it.
  std::function<int64_t()> now;

 private:
  int64_t Now() const;
  std::set<std::string> hiddenSids(const std::string& pid,
                                   const std::vector<transport::FileMeta>& entries);
  std::string chatTitle(const std::string& pid, const std::string& sid);
  std::string threadCWD(const std::string& pid, const std::string& name);
  // The lock serialising writes of one session file.
  std::shared_ptr<std::mutex> writeLock(const std::string& key);
  void releaseWriteLock(const std::string& key);

  std::shared_ptr<McpSessions> mcp_;
  std::mutex lease_mu_;
  std::mutex write_locks_mu_;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> write_locks_;
};

// The device an operation acts for: the caller's own id for a device token, else the body's.
std::string leaseHolder(const httpd::Request& r, const std::string& body_device);

}  // namespace kest::server
