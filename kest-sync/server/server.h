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
#include "transport/backend.h"

namespace kest::server {

// ---- Devices and pairing codes.

struct Device {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string app_version;
  std::string last_project;
  std::string status;  // "active" or "revoked"
  int64_t created = 0;
  int64_t last_seen = 0;
  std::string token_hash;  // lowercase hex SHA-256 of the token; never answered
  std::string rustdesk_id;
  std::string rustdesk_secret_enc;
  // The JWT subject that enrolled the device; only that subject may enrol it again by JWT.
  std::string subject;
  // The device whose pairing code enrolled this one; empty when the admin's code (or no code) did.
  std::string paired_by;
};

// The fields a device sends at enrolment; empty ones leave the stored value alone.
struct DeviceFields {
  std::string device_id, name, platform, app_version, last_project, rustdesk_id,
      rustdesk_secret_enc;
  // Set by the server, never read from a request: kept on a new record only.
  std::string paired_by;
};

bool validID(const std::string& id);
std::string hashToken(const std::string& token);
std::string newToken();
std::string randomCode();
std::string display(const std::string& code);
std::string normalizeCode(const std::string& code);
bool validCodeKey(const std::string& code);
// The enrolment rules every registry applies: the record enrolling f makes of the stored one (cur;
// none for a new device) at t, holding the hash of token when one is minted (token not empty).
// kForbidden for a revoked device given a new token, and for a device that another JWT subject
// enrolled (subject: the caller's, when enrolling by JWT).
Result<Device> EnrolledRecord(const std::optional<Device>& cur, const DeviceFields& f,
                              const std::string& token, const std::string* subject, int64_t t);
// The record as answered: every field but the token hash, remote-desktop fields only when set.
Json deviceView(const Device& d);
// The stored form: indented JSON in the record's key order.
std::string DeviceFileJson(const Device& d);
Result<Device> ParseDevice(std::string_view text, std::string_view what);

// The device registry as the server uses it. Implementations: DeviceStore (files beside the
// projects) and the database one of a scaled-out server.
class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  // Creates or updates the record from the given fields; no token is minted.
  virtual Result<Device> Enroll(const std::string& tenant, const DeviceFields& f) = 0;
  // (token, record)
  // A revoked device is refused (kForbidden): no enrolment brings it back.
  virtual Result<std::pair<std::string, Device>> EnrollWithNewToken(const std::string& tenant,
                                                                    const DeviceFields& f) = 0;
  // As above for the JWT subject: a new id is recorded as the subject's; an existing one must be
  // the subject's own (kForbidden otherwise).
  virtual Result<std::pair<std::string, Device>> EnrollForSubject(const std::string& tenant,
                                                                  const DeviceFields& f,
                                                                  const std::string& subject) = 0;
  // Records a JWT id as used until exp; kUnauthorized when it was used already. The record
  // outlives restarts, so a JWT enrols once.
  virtual Status UseJwtId(const std::string& tenant, const std::string& jti, int64_t exp) = 0;
  // The active device holding token; none when no active device does.
  virtual Result<std::optional<Device>> ByToken(const std::string& tenant,
                                                const std::string& token) = 0;
  virtual Result<std::vector<Device>> List(const std::string& tenant) = 0;
  // The record; none when there is no device of that id (an invalid id names none).
  virtual Result<std::optional<Device>> Get(const std::string& tenant, const std::string& id) = 0;
  // Marks the device revoked and drops its token; none when there is no device of that id.
  virtual Result<std::optional<Device>> Revoke(const std::string& tenant,
                                               const std::string& id) = 0;
  // Records that the device was seen now (at most every kTouchEvery seconds); best effort.
  virtual void Touch(const std::string& tenant, const std::string& id) = 0;
};

// How often a device's last_seen is written at most.
inline constexpr int64_t kTouchEvery = 30;

class DeviceStore : public DeviceRegistry {
 public:
  explicit DeviceStore(std::string root) : root_(std::move(root)) {}

  Result<Device> Enroll(const std::string& tenant, const DeviceFields& f) override;
  Result<std::pair<std::string, Device>> EnrollWithNewToken(const std::string& tenant,
                                                            const DeviceFields& f) override;
  Result<std::pair<std::string, Device>> EnrollForSubject(const std::string& tenant,
                                                          const DeviceFields& f,
                                                          const std::string& subject) override;
  Status UseJwtId(const std::string& tenant, const std::string& jti, int64_t exp) override;
  Result<std::optional<Device>> ByToken(const std::string& tenant,
                                        const std::string& token) override;
  Result<std::vector<Device>> List(const std::string& tenant) override;
  Result<std::optional<Device>> Get(const std::string& tenant, const std::string& id) override;
  Result<std::optional<Device>> Revoke(const std::string& tenant, const std::string& id) override;
  void Touch(const std::string& tenant, const std::string& id) override;

  std::string dir(const std::string& tenant) const;
  std::string file(const std::string& tenant, const std::string& id) const;

  // Clock of records (Unix seconds); tests replace it.
  std::function<int64_t()> now;

 private:
  // The parsed registry as of the last change, for token lookups. This process writes every
  // record through write(), which bumps gen_; a change by anyone else shows in the directory's
  // times. Either makes the next lookup read the directory again.
  struct Snapshot {
    uint64_t gen = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::vector<Device> devices;
    // Indexes into devices, so a request's lookup does not scan the registry: active devices by
    // token hash (the first in file order wins), every device by id.
    std::unordered_map<std::string, size_t> by_token_hash;
    std::unordered_map<std::string, size_t> by_id;
  };
  Result<std::shared_ptr<const Snapshot>> snapshot(const std::string& tenant);

  Result<std::optional<Device>> read(const std::string& tenant, const std::string& id);
  Status write(const std::string& tenant, const Device& d);
  Result<std::pair<std::string, Device>> upsert(const std::string& tenant, bool mint,
                                                const DeviceFields& f,
                                                const std::string* subject = nullptr);
  int64_t Now() const;

  std::string root_;
  std::mutex mu_;
  std::mutex jti_mu_;
  std::atomic<uint64_t> gen_{0};
  std::mutex cache_mu_;
  std::map<std::string, std::shared_ptr<const Snapshot>> cache_;
};

// The longest a pairing code lives; a longer ttl asked for is cut to this.
inline constexpr int64_t kMaxPairingTTL = 24 * 3600;

struct Minted {
  std::string code;  // as shown: "XXXX-XXXX"
  int64_t created = 0;
  int64_t expires = 0;
};

// A device (not the admin) mints codes that live at most this long, and at most
// kDeviceMintsPerWindow of them per kDeviceMintWindow seconds.
inline constexpr int64_t kDeviceCodeTTL = 600;
inline constexpr int kDeviceMintsPerWindow = 5;
inline constexpr int64_t kDeviceMintWindow = 600;

// Pairing codes as the server uses them. Implementations: PairingStore (one file per code) and
// the database one of a scaled-out server.
class PairingCodes {
 public:
  virtual ~PairingCodes() = default;
  // A new code living ttl seconds (600 when ttl <= 0, kMaxPairingTTL at most).
  virtual Result<Minted> Mint(const std::string& tenant, int64_t ttl) = 0;
  // Whether the code was good; a code is used up by any attempt that finds it, and of callers
  // racing for one code at most one is told it was good.
  virtual Result<bool> Redeem(const std::string& tenant, const std::string& code) = 0;
  // As Mint, recording the device that minted the code (empty: the admin). A store that keeps
  // no such record mints as Mint does.
  virtual Result<Minted> MintFor(const std::string& tenant, int64_t ttl, const std::string& by) {
    (void)by;
    return Mint(tenant, ttl);
  }
  // As Redeem; a good code gives the device that minted it (empty: the admin or not recorded),
  // any other none.
  virtual Result<std::optional<std::string>> RedeemFor(const std::string& tenant,
                                                       const std::string& code) {
    KEST_ASSIGN(bool good, Redeem(tenant, code));
    if (!good) return std::optional<std::string>();
    return std::optional<std::string>(std::string());
  }
};

class PairingStore : public PairingCodes {
 public:
  explicit PairingStore(std::string root) : root_(std::move(root)) {}
  Result<Minted> Mint(const std::string& tenant, int64_t ttl) override;
  Result<bool> Redeem(const std::string& tenant, const std::string& code) override;
  Result<Minted> MintFor(const std::string& tenant, int64_t ttl, const std::string& by) override;
  Result<std::optional<std::string>> RedeemFor(const std::string& tenant,
                                               const std::string& code) override;
  std::string dir(const std::string& tenant) const;
  std::string file(const std::string& tenant, const std::string& key) const;

  std::function<int64_t()> now;

 private:
  int64_t Now() const;
  std::string root_;
  std::mutex mu_;
};

// Counts failed attempts per client address in a fixed window and holds an address back once it
// reached the limit, until its window ends. Replicas share theirs in the database (pgstore).
// This one is kept in memory and bounded: past max_keys addresses
// the least recently seen one is forgotten. Thread-safe.
class FailureLimiter {
 public:
  FailureLimiter(int max_failures, int64_t window_s, size_t max_keys,
                 std::function<int64_t()> clock = nullptr);
  virtual ~FailureLimiter() = default;
  // Seconds until key may try again; 0 when it may now.
  virtual int64_t RetryAfter(const std::string& key);
  virtual void Failed(const std::string& key);
  size_t size();

 private:
  struct Entry {
    int64_t start = 0;
    int failures = 0;
    std::list<std::string>::iterator lru;
  };
  int64_t Now() const;
  const int max_failures_;
  const int64_t window_;
  const size_t max_keys_;
  std::function<int64_t()> clock_;
  std::mutex mu_;
  std::list<std::string> lru_;  // most recently seen first
  std::unordered_map<std::string, Entry> entries_;
};

// Failed pairing codes allowed per client address and window, and how many addresses are kept.
inline constexpr int kPairingFailuresPerWindow = 10;
inline constexpr int64_t kPairingFailureWindow = 60;
inline constexpr size_t kPairingLimiterAddresses = 10000;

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
