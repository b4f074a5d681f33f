// The sync server's records behind interfaces, and their folder implementations: devices (the
// registry, enrolment rules, tokens), pairing codes, the used JWT ids, and the failed-attempt
// limiter. The server answers from them; PostgreSQL (pgstore) implements the same interfaces for
// replicas.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kest::records {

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

}  // namespace kest::records
