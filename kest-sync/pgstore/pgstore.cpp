/*
 * Keeps devices, pairing codes, counts of failed codes, session leases and the file index in
 * PostgreSQL tables that several replicas share. Where one statement can both check and change a
 * row, the database settles races between replicas; enrolling and switching a file read first, so
 * they run in Pool::Tx under LockKey. Devices also keeps looked-up tokens in memory, guarded by a
 * mutex and a generation number. Enrolling and revoking send a notification with their commit, and
 * the thread that Listen starts clears the cache when it hears one. The current time comes from a
 * replaceable clock in the process, not from the database server.
 */
#include "pgstore/pgstore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <limits>

#include "base/crypto.h"
#include "base/sys.h"

namespace kest::pgstore {

namespace {

using records::Device;
using records::DeviceFields;

// Keep this a plain lower-case name: LISTEN takes it as an unquoted identifier, which PostgreSQL
// folds to lower case, while pg_notify takes it as a string and leaves it as it is. With a capital
// letter the two would name different channels.
constexpr char kDeviceChannel[] = "kest_devices";

// The columns of a device in Device's order, and the order List answers in: the folder store's,
// by file name ("<id>.json") byte by byte.
constexpr char kDeviceCols[] =
    "device_id, name, platform, app_version, last_project, status, created, last_seen, "
    "token_hash, rustdesk_id, rustdesk_secret_enc, subject, paired_by";
// The suffix matters where one id starts another: "a-b.json" sorts before "a.json" because '-' is
// a lower byte than '.', while the bare ids sort the other way round.
constexpr char kDeviceOrder[] = " ORDER BY (device_id || '.json') COLLATE \"C\"";

// Reads by position, so r must hold the 13 columns of kDeviceCols in that order. A new column has
// to be added there, here, in DeviceParams and in kDeviceUpsert together.
Device DeviceOf(const std::vector<std::string>& r) {
  Device d;
  d.device_id = r[0];
  d.name = r[1];
  d.platform = r[2];
  d.app_version = r[3];
  d.last_project = r[4];
  d.status = r[5];
  d.created = ToInt(r[6]);
  d.last_seen = ToInt(r[7]);
  d.token_hash = r[8];
  d.rustdesk_id = r[9];
  d.rustdesk_secret_enc = r[10];
  d.subject = r[11];
  d.paired_by = r[12];
  return d;
}

// The tenant takes $1, so column r[i] of DeviceOf is parameter i + 2 here: status is r[5] and $7,
// paired_by is r[12] and $14.
std::vector<Param> DeviceParams(const std::string& tenant, const Device& d) {
  return {tenant,         d.device_id,    d.name,        d.platform,
          d.app_version,  d.last_project, d.status,      P(d.created),
          P(d.last_seen), d.token_hash,   d.rustdesk_id, d.rustdesk_secret_enc,
          d.subject,      d.paired_by};
}

// Replaces every column outside the key, so the caller must pass a whole record; a field left
// empty erases the stored value.
constexpr char kDeviceUpsert[] =
    "INSERT INTO devices (tenant, device_id, name, platform, app_version, last_project, status, "
    "created, last_seen, token_hash, rustdesk_id, rustdesk_secret_enc, subject, paired_by) VALUES "
    "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT (tenant, device_id) "
    "DO UPDATE SET name = $3, platform = $4, app_version = $5, last_project = $6, status = $7, "
    "created = $8, last_seen = $9, token_hash = $10, rustdesk_id = $11, rustdesk_secret_enc = $12, "
    "subject = $13, paired_by = $14";

// Stops at the int64 maximum instead of overflowing: with a at max - 5 and b at 600, a is above
// max - 600 and the answer is max. A b of zero or less is simply added.
int64_t SatAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  return a + b;
}

std::string CacheKey(const std::string& tenant, const std::string& hash) {
  return tenant + "\n" + hash;
}

}  // namespace

// ---- Devices

Devices::Devices(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// The thread uses this object's members, so it must end before they go. It looks at stop_ between
// waits of at most 200 ms, but an attempt to connect in progress has to finish first.
Devices::~Devices() {
  stop_ = true;
  if (listener_.joinable()) listener_.join();
}

int64_t Devices::Now() const { return now ? now() : NowUnix(); }

void Devices::Listen() {
  if (listener_.joinable()) return;
  listener_ = std::thread([this] { listenLoop(); });
}

// The generation rises under the same lock as the clearing, so that a ByToken lookup still waiting
// for its row can tell that its answer may be out of date.
void Devices::dropCache() {
  std::lock_guard<std::mutex> lk(cache_mu_);
  cache_.clear();
  ++cache_gen_;
}

void Devices::listenLoop() {
  while (!stop_) {
    auto c = Connect(pool_->dsn());
    if (c.ok() && (*c)->Exec(std::string("LISTEN ") + kDeviceChannel).ok()) {
      // Changes made while nobody listened are unknown: start from nothing.
      dropCache();
      listening_ = true;
      pg_conn* raw = (*c)->raw();
      while (!stop_) {
        pollfd p{PQsocket(raw), POLLIN, 0};
        // The short timeout lets the loop notice stop_ on a quiet channel. An interrupted poll is
        // no failure; the loop goes on to check the connection and any notifications already read.
        int n = ::poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && PQconsumeInput(raw) == 0) break;
        if (PQstatus(raw) != CONNECTION_OK) break;
        bool changed = false;
        // Drains the whole queue before acting, so a burst of changes clears the cache once. The
        // payload, a tenant, is not looked at: the cache is cleared for all tenants.
        while (PGnotify* note = PQnotifies(raw)) {
          changed = true;
          PQfreemem(note);
        }
        if (changed) dropCache();
      }
      // The flag falls before the cache is cleared. In the other order a lookup could store an
      // entry between the two steps, and it would still be there when nobody hears changes any
      // more.
      listening_ = false;
      dropCache();
    }
    for (int i = 0; i < 5 && !stop_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Shared path of the three enrolling methods. With mint a new token is made and returned beside
// the record, and this answer is where the caller gets it; without mint the returned token is
// empty. A null subject means that none was given.
Result<std::pair<std::string, Device>> Devices::upsert(const std::string& tenant, bool mint,
                                                       const DeviceFields& f,
                                                       const std::string* subject) {
  if (!records::validID(f.device_id)) return Err(ErrorCode::kInvalid, "invalid device_id");
  std::string token;
  // Made outside the transaction, so a repeated run of the lambda stores the same token that is
  // returned.
  if (mint) token = records::newToken();
  Device d;
  Status st = pool_->Tx([&](Conn& c) -> Status {
    // A row lock would not do here, since a device enrolling for the first time has no row to
    // lock. The prefix keeps these keys apart from the file keys in Index::Switch.
    KEST_TRY(LockKey(c, "device\n" + tenant + "\n" + f.device_id));
    KEST_ASSIGN(Rows cur, c.Exec(std::string("SELECT ") + kDeviceCols +
                                     " FROM devices WHERE tenant = $1 AND device_id = $2",
                                 {tenant, f.device_id}));
    std::optional<Device> old;
    if (!cur.empty()) old = DeviceOf(cur[0]);
    KEST_ASSIGN(d, records::EnrolledRecord(old, f, token, subject, Now()));
    KEST_TRY(c.Exec(kDeviceUpsert, DeviceParams(tenant, d)).status());
    return c.Exec("SELECT pg_notify($1, $2)", {kDeviceChannel, tenant}).status();
  });
  if (!st.ok()) return std::move(st).error();
  // Only after the commit: cleared earlier, the cache could be filled again with the old row. This
  // replica does not wait for its own notification, so its next lookup already sees the change.
  dropCache();
  return std::make_pair(token, d);
}

Result<Device> Devices::Enroll(const std::string& tenant, const DeviceFields& f) {
  KEST_ASSIGN(auto r, upsert(tenant, false, f, nullptr));
  return r.second;
}

Result<std::pair<std::string, Device>> Devices::EnrollWithNewToken(const std::string& tenant,
                                                                   const DeviceFields& f) {
  return upsert(tenant, true, f, nullptr);
}

Result<std::pair<std::string, Device>> Devices::EnrollForSubject(const std::string& tenant,
                                                                 const DeviceFields& f,
                                                                 const std::string& subject) {
  return upsert(tenant, true, f, &subject);
}

// The insert is both the check and the record. The primary key lets one of several requests with
// the same id add the row; the others change 0 rows and are refused. With the clock at 1000, the
// cleanup removes ids whose exp is below 940.
Status Devices::UseJwtId(const std::string& tenant, const std::string& jti, int64_t exp) {
  int64_t t = Now();
  // Only the id's hash is kept; ids past their JWT's expiry (and the skew allowed) go.
  KEST_TRY(pool_->Exec("DELETE FROM jwt_used WHERE tenant = $1 AND exp < $2", {tenant, P(t - 60)})
               .status());
  KEST_ASSIGN(Rows r, pool_->Exec("INSERT INTO jwt_used (tenant, jti_hash, exp) VALUES ($1, $2, "
                                  "$3) ON CONFLICT DO NOTHING",
                                  {tenant, Sha256Hex(jti), P(exp)}));
  if (r.affected == 0) return Err(ErrorCode::kUnauthorized, "jwt already used");
  return Ok();
}

// Unlike UseJwtId this takes the hash, not the id, and overwrites an existing entry instead of
// refusing it. UseJwtId finds the entry only if jti_hash is what Sha256Hex gives for the id.
Status Devices::PutJwtId(const std::string& tenant, const std::string& jti_hash, int64_t exp) {
  return pool_
      ->Exec(
          "INSERT INTO jwt_used (tenant, jti_hash, exp) VALUES ($1, $2, $3) ON CONFLICT "
          "(tenant, jti_hash) DO UPDATE SET exp = $3",
          {tenant, jti_hash, P(exp)})
      .status();
}

Status Devices::Put(const std::string& tenant, const Device& d) {
  KEST_TRY(pool_->Exec(kDeviceUpsert, DeviceParams(tenant, d)).status());
  dropCache();
  return Ok();
}

// Answers from memory only while the listener is connected; otherwise each call asks the database.
// Unknown tokens are not remembered. Touch does not clear the cache, so last_seen in a cached
// device can lag behind the table.
Result<std::optional<Device>> Devices::ByToken(const std::string& tenant,
                                               const std::string& token) {
  if (token.empty()) return std::optional<Device>();
  std::string h = records::hashToken(token);
  std::string key = CacheKey(tenant, h);
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lk(cache_mu_);
    if (listening_) {
      auto it = cache_.find(key);
      if (it != cache_.end()) return std::optional<Device>(it->second);
    }
    // Noted before the query starts. If it is 7 here and a revocation raises it to 8 while the
    // query runs, the row is still returned to this caller but not stored, so the old token cannot
    // settle in the cache.
    gen = cache_gen_;
  }
  KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kDeviceCols +
                                      " FROM devices WHERE tenant = $1 AND token_hash = $2 AND "
                                      "status = 'active'" +
                                      kDeviceOrder + " LIMIT 1",
                                  {tenant, h}));
  if (r.empty()) return std::optional<Device>();
  Device d = DeviceOf(r[0]);
  {
    // A change heard since the lookup began may be newer than what it read: not kept.
    std::lock_guard<std::mutex> lk(cache_mu_);
    if (listening_ && cache_gen_ == gen) cache_[key] = d;
  }
  return std::optional<Device>(std::move(d));
}

Result<std::vector<Device>> Devices::List(const std::string& tenant) {
  KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kDeviceCols +
                                      " FROM devices WHERE tenant = $1" + kDeviceOrder,
                                  {tenant}));
  std::vector<Device> out;
  out.reserve(r.size());
  for (const auto& row : r.rows) out.push_back(DeviceOf(row));
  return out;
}

Result<std::optional<Device>> Devices::Get(const std::string& tenant, const std::string& id) {
  if (!records::validID(id)) return std::optional<Device>();
  KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kDeviceCols +
                                      " FROM devices WHERE tenant = $1 AND device_id = $2",
                                  {tenant, id}));
  if (r.empty()) return std::optional<Device>();
  return std::optional<Device>(DeviceOf(r[0]));
}

// The row stays, marked revoked and without its token hash, so ByToken no longer finds it while
// List and Get still do. The device returned is the row after the change. An invalid or unknown id
// is no error and gives no value.
Result<std::optional<Device>> Devices::Revoke(const std::string& tenant, const std::string& id) {
  if (!records::validID(id)) return std::optional<Device>();
  std::optional<Device> out;
  Status st = pool_->Tx([&](Conn& c) -> Status {
    KEST_ASSIGN(Rows r, c.Exec(std::string("UPDATE devices SET status = 'revoked', token_hash = "
                                           "'' WHERE tenant = $1 AND device_id = $2 RETURNING ") +
                                   kDeviceCols,
                               {tenant, id}));
    if (r.empty()) return Ok();
    out = DeviceOf(r[0]);
    // Delivered at commit: every replica drops the token from its cache.
    return c.Exec("SELECT pg_notify($1, $2)", {kDeviceChannel, tenant}).status();
  });
  if (!st.ok()) return std::move(st).error();
  dropCache();
  return out;
}

// Limits writes to one per kTouchEvery and device across replicas. If another replica stored 1050,
// the update leaves that value, answers 1050, and this replica stays quiet until 1050 +
// kTouchEvery. A failed query or unknown device is ignored and not remembered, so the next call
// tries again.
void Devices::Touch(const std::string& tenant, const std::string& id) {
  if (!records::validID(id)) return;
  int64_t t = Now();
  std::string key = tenant + "\n" + id;
  {
    // Seen recently as this replica last heard: nothing to write.
    std::lock_guard<std::mutex> lk(cache_mu_);
    auto it = touched_.find(key);
    if (it != touched_.end() && t - it->second < records::kTouchEvery) return;
  }
  // Written when the stored time is old enough (another replica may have written it); answers
  // the stored time either way.
  auto r = pool_->Exec(
      "UPDATE devices SET last_seen = CASE WHEN last_seen <= $3::bigint - $4::bigint THEN "
      "$3::bigint ELSE last_seen END "
      "WHERE tenant = $1 AND device_id = $2 RETURNING last_seen",
      {tenant, id, P(t), P(records::kTouchEvery)});
  if (!r.ok() || r->empty()) return;
  std::lock_guard<std::mutex> lk(cache_mu_);
  // Bounds the memory used. Forgetting costs one extra query per device, as the statement above
  // checks the stored time itself.
  if (touched_.size() > 100000) touched_.clear();
  touched_[key] = ToInt((*r)[0][0]);
}

// ---- Pairing

int64_t Pairing::Now() const { return now ? now() : NowUnix(); }

Result<records::Minted> Pairing::Mint(const std::string& tenant, int64_t ttl) {
  return MintFor(tenant, ttl, "");
}

// A ttl of zero or less becomes 600, and a longer one than kMaxPairingTTL is cut to it, the same
// limit that RedeemFor checks again.
Result<records::Minted> Pairing::MintFor(const std::string& tenant, int64_t ttl,
                                         const std::string& by) {
  if (ttl <= 0) ttl = 600;
  if (ttl > records::kMaxPairingTTL) ttl = records::kMaxPairingTTL;
  records::Minted m;
  m.created = Now();
  m.expires = SatAdd(m.created, ttl);
  // A code already in the table, even an expired one nobody redeemed, makes the insert change 0
  // rows, and another is drawn. The seventh clash in a row gives up.
  for (int attempt = 0;; ++attempt) {
    std::string code = records::randomCode();
    KEST_ASSIGN(Rows r, pool_->Exec("INSERT INTO pairing_codes (tenant, code, created, expires, "
                                    "minted_by) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                                    {tenant, code, P(m.created), P(m.expires), by}));
    if (r.affected == 1) {
      m.code = records::display(code);
      return m;
    }
    if (attempt > 5) return Err(ErrorCode::kInternal, "pairing: no free code");
  }
}

// key must be in the form normalizeCode yields, because RedeemFor searches for that form. The
// times are stored unchecked; a life longer than kMaxPairingTTL makes RedeemFor refuse the code.
Status Pairing::Put(const std::string& tenant, const std::string& key, int64_t created,
                    int64_t expires, const std::string& by) {
  return pool_
      ->Exec(
          "INSERT INTO pairing_codes (tenant, code, created, expires, minted_by) VALUES ($1, $2, "
          "$3, $4, $5) ON CONFLICT (tenant, code) DO UPDATE SET created = $3, expires = $4, "
          "minted_by = $5",
          {tenant, key, P(created), P(expires), by})
      .status();
}

// Uses the code up just as RedeemFor does. A code from Mint has an empty minter, which still
// counts as redeemed.
Result<bool> Pairing::Redeem(const std::string& tenant, const std::string& code) {
  KEST_ASSIGN(auto by, RedeemFor(tenant, code));
  return by.has_value();
}

Result<std::optional<std::string>> Pairing::RedeemFor(const std::string& tenant,
                                                      const std::string& code) {
  std::string key = records::normalizeCode(code);
  if (!records::validCodeKey(key)) return std::optional<std::string>();
  // Used up by the one statement that finds it: of callers racing for a code, one gets the row.
  KEST_ASSIGN(Rows r, pool_->Exec("DELETE FROM pairing_codes WHERE tenant = $1 AND code = $2 "
                                  "RETURNING created, expires, minted_by",
                                  {tenant, key}));
  if (r.empty()) return std::optional<std::string>();
  int64_t created = ToInt(r[0][0]), expires = ToInt(r[0][1]);
  // The row is already deleted here, so a code refused for its times is used up too. A code
  // created at 1000 that expires at 1600 still works at 1600 and is refused from 1601.
  if (expires > SatAdd(created, records::kMaxPairingTTL)) return std::optional<std::string>();
  if (expires < Now()) return std::optional<std::string>();
  return std::optional<std::string>(r[0][2]);
}

// ---- Failed pairing codes

int64_t FailureCounts::Now() const { return clock_ ? clock_() : NowUnix(); }

// Seconds the caller must wait, 0 when it may try. Waiting starts once the count reaches max_:
// with start 1000, a window of 600 and the clock at 1200, 400 are left.
int64_t FailureCounts::RetryAfter(const std::string& key) {
  auto r = pool_->Exec("SELECT start, failures FROM pairing_failures WHERE address = $1", {key});
  // Without the database no code can be tried anyway.
  if (!r.ok() || r->empty()) return 0;
  if (ToInt((*r)[0][1]) < max_) return 0;
  int64_t left = ToInt((*r)[0][0]) + window_ - Now();
  return left > 0 ? left : 0;
}

// The window runs from the first failure, and later ones do not extend it. With a window of 600, a
// row started at 1000 survives the delete at 1600, which wants a start below 1000, but the CASE
// sees 600 >= 600 and begins again at 1. Counting inside the statement keeps failures reported by
// several replicas at once from being lost. Errors are ignored.
void FailureCounts::Failed(const std::string& key) {
  int64_t t = Now();
  (void)pool_->Exec("DELETE FROM pairing_failures WHERE start < $1", {P(t - window_)});
  (void)pool_->Exec(
      "INSERT INTO pairing_failures AS f (address, start, failures) VALUES ($1, $2, 1) ON "
      "CONFLICT (address) DO UPDATE SET start = CASE WHEN $2::bigint - f.start >= $3::bigint THEN "
      "$2::bigint ELSE "
      "f.start END, failures = CASE WHEN $2::bigint - f.start >= $3::bigint THEN 1 ELSE f.failures "
      "+ 1 END",
      {key, P(t), P(window_)});
}

// ---- Leases

int64_t Index::Now() const { return now ? now() : NowUnix(); }

namespace {
// Expects device, since, ttl and heartbeat side by side, beginning at column at; LeaseList passes
// 1 because its rows start with the session id.
transport::Lease LeaseOf(const std::vector<std::string>& r, size_t at = 0) {
  return transport::Lease{r[at], ToInt(r[at + 1]), ToInt(r[at + 2]), ToInt(r[at + 3])};
}
}  // namespace

// Also serves as the heartbeat: the holder calling again renews ttl and heartbeat and keeps its
// since unless that is 0. Say A's heartbeat is 1000 with ttl 60. At 1060 B is refused and gets A's
// lease with false; at 1061 B takes it over, and since becomes 1061.
Result<transport::AcquireResult> Index::LeaseAcquire(const std::string& tenant,
                                                     const std::string& project_id,
                                                     const std::string& session_id,
                                                     const std::string& device, int64_t ttl) {
  for (int attempt = 0;; ++attempt) {
    int64_t t = Now();
    // One statement: it inserts a free lease, or replaces one that is this device's or no longer
    // live (heartbeat + ttl before now, summed without overflow); a live lease of another device
    // is left alone and no row comes back.
    KEST_ASSIGN(
        Rows r,
        pool_->Exec(
            "INSERT INTO leases AS l (tenant, project, session_id, device, since, ttl, heartbeat) "
            "VALUES ($1, $2, $3, $4, $5, $6, $5) ON CONFLICT (tenant, project, session_id) DO "
            "UPDATE SET device = $4, since = CASE WHEN l.device = $4 AND l.since <> 0 THEN "
            "l.since ELSE $5 END, ttl = $6, heartbeat = $5 WHERE l.device = $4 OR "
            "(l.heartbeat::numeric + l.ttl) < $5::numeric RETURNING device, since, ttl, heartbeat",
            {tenant, project_id, session_id, device, P(t), P(ttl)}));
    if (!r.empty()) return transport::AcquireResult{LeaseOf(r[0]), true};
    // No row came back, so another device holds a live lease; this second read tells the caller
    // which one.
    KEST_ASSIGN(auto cur, LeaseGet(tenant, project_id, session_id));
    if (cur) return transport::AcquireResult{*cur, false};
    // Released between the two statements: try again.
    if (attempt > 10) return Err(ErrorCode::kInternal, "lease: the lease keeps changing hands");
  }
}

// Returns the stored lease even when its ttl has run out; unlike LeaseList, it leaves judging that
// to the caller.
Result<std::optional<transport::Lease>> Index::LeaseGet(const std::string& tenant,
                                                        const std::string& project_id,
                                                        const std::string& session_id) {
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT device, since, ttl, heartbeat FROM leases WHERE tenant "
                                  "= $1 AND project = $2 AND session_id = $3",
                                  {tenant, project_id, session_id}));
  if (r.empty()) return std::optional<transport::Lease>();
  return std::optional<transport::Lease>(LeaseOf(r[0]));
}

// A lease passes through three stages: listed until heartbeat + ttl, then hidden but kept for
// kStaleLeaseAfter, then deleted by the next listing or SweepLeases. The sums are numeric because
// a bigint overflow would make the whole statement fail.
Result<std::vector<transport::SessionLease>> Index::LeaseList(const std::string& tenant,
                                                              const std::string& project_id) {
  // The project's stale leases are removed by the same statement, so expired chats do not pile
  // up under every later listing; the listing reads the rows as they were, and keeps live ones.
  KEST_ASSIGN(Rows r,
              pool_->Exec("WITH gone AS (DELETE FROM leases WHERE tenant = $1 AND project = $2 AND "
                          "(heartbeat::numeric + ttl + $4::numeric) < $3::numeric) "
                          "SELECT session_id, device, since, ttl, heartbeat FROM leases "
                          "WHERE tenant = $1 AND project = $2 AND device <> '' AND "
                          "(heartbeat::numeric + ttl) >= $3::numeric ORDER BY "
                          "(session_id || '.lease') COLLATE \"C\"",
                          {tenant, project_id, P(Now()), P(transport::kStaleLeaseAfter)}));
  std::vector<transport::SessionLease> out;
  for (const auto& row : r.rows) out.push_back(transport::SessionLease{row[0], LeaseOf(row, 1)});
  return out;
}

// The device condition keeps a late release by a former holder from removing the lease of the
// device that took over. Releasing a lease that is not there succeeds.
Status Index::LeaseRelease(const std::string& tenant, const std::string& project_id,
                           const std::string& session_id, const std::string& device) {
  return pool_
      ->Exec(
          "DELETE FROM leases WHERE tenant = $1 AND project = $2 AND session_id = $3 AND "
          "device = $4",
          {tenant, project_id, session_id, device})
      .status();
}

Result<int> Index::DropDeviceLeases(const std::string& tenant, const std::string& device) {
  KEST_ASSIGN(Rows r, pool_->Exec("DELETE FROM leases WHERE tenant = $1 AND device = $2",
                                  {tenant, device}));
  return static_cast<int>(r.affected);
}

// Uses the same limit as LeaseList but covers all of the tenant's projects, so stale leases also
// go where nobody lists. Returns how many were removed.
Result<int> Index::SweepLeases(const std::string& tenant) {
  KEST_ASSIGN(Rows r, pool_->Exec("DELETE FROM leases WHERE tenant = $1 AND (heartbeat::numeric + "
                                  "ttl + $3::numeric) < $2::numeric",
                                  {tenant, P(Now()), P(transport::kStaleLeaseAfter)}));
  return static_cast<int>(r.affected);
}

// Writes the lease as given, over any holder and without looking at whether the stored one is
// live.
Status Index::PutLease(const std::string& tenant, const std::string& project_id,
                       const std::string& session_id, const transport::Lease& l) {
  return pool_
      ->Exec(
          "INSERT INTO leases (tenant, project, session_id, device, since, ttl, heartbeat) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (tenant, project, session_id) DO "
          "UPDATE SET device = $4, since = $5, ttl = $6, heartbeat = $7",
          {tenant, project_id, session_id, l.device, P(l.since), P(l.ttl), P(l.heartbeat)})
      .status();
}

// ---- Files

Result<std::vector<FileEntry>> Index::Files(const std::string& tenant,
                                            const std::string& project_id) {
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT name, size, mod_time, object_key FROM files WHERE "
                                  "tenant = $1 AND project = $2 ORDER BY name COLLATE \"C\"",
                                  {tenant, project_id}));
  std::vector<FileEntry> out;
  out.reserve(r.size());
  for (const auto& row : r.rows)
    out.push_back(FileEntry{row[0], ToInt(row[1]), ToInt(row[2]), row[3]});
  return out;
}

Result<std::optional<FileEntry>> Index::File(const std::string& tenant,
                                             const std::string& project_id,
                                             const std::string& name) {
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT name, size, mod_time, object_key FROM files WHERE "
                                  "tenant = $1 AND project = $2 AND name = $3",
                                  {tenant, project_id, name}));
  if (r.empty()) return std::optional<FileEntry>();
  return std::optional<FileEntry>(FileEntry{r[0][0], ToInt(r[0][1]), ToInt(r[0][2]), r[0][3]});
}

// Points a name at a new object and returns the key it pointed to before, or no value when the
// name is new or the key is unchanged.
Result<std::optional<std::string>> Index::Switch(const std::string& tenant,
                                                 const std::string& project_id,
                                                 const FileEntry& e) {
  std::optional<std::string> old;
  Status st = pool_->Tx([&](Conn& c) -> Status {
    // Tx may run this again after a deadlock, and the key found by a run that was rolled back must
    // not be returned.
    old.reset();
    // Writers of one name queue here, so each learns exactly the object it replaced.
    KEST_TRY(LockKey(c, "file\n" + tenant + "\n" + project_id + "\n" + e.name));
    KEST_ASSIGN(Rows r, c.Exec("SELECT object_key FROM files WHERE tenant = $1 AND project = $2 "
                               "AND name = $3",
                               {tenant, project_id, e.name}));
    // The same key again is not reported as replaced, because the row goes on using that object.
    if (!r.empty() && r[0][0] != e.object_key) old = r[0][0];
    return c
        .Exec(
            "INSERT INTO files (tenant, project, name, size, mod_time, object_key) VALUES ($1, "
            "$2, $3, $4, $5, $6) ON CONFLICT (tenant, project, name) DO UPDATE SET size = $4, "
            "mod_time = $5, object_key = $6",
            {tenant, project_id, e.name, P(e.size), P(e.mod_time), e.object_key})
        .status();
  });
  if (!st.ok()) return std::move(st).error();
  return old;
}

// Built from the file rows alone, so a project that has leases but no files does not appear.
Result<std::vector<std::string>> Index::Projects(const std::string& tenant) {
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT DISTINCT project COLLATE \"C\" AS p FROM files WHERE "
                                  "tenant = $1 ORDER BY p",
                                  {tenant}));
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row[0]);
  return out;
}

}  // namespace kest::pgstore
