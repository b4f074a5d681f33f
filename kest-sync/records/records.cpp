// The device registry and the pairing codes: one JSON file per device and per code under the
// tenant's directory, each written by temporary file and rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "records/records.h"
#include "transport/fileio.h"

namespace kest::records {

namespace {

// The wall clock in nanoseconds, as file times are kept.
int64_t RealtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 32 characters, so five random bits pick one. I, O, 0 and 1 are left out because they are easily
// confused when read or typed.
constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Stops at the largest int64_t, since signed overflow is undefined. A stored expiry at that
// maximum plus 60 stays at the maximum and so still counts as far in the future.
int64_t SatAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  return a + b;
}
}  // namespace

// ---- Free functions

bool validID(const std::string& id) {
  // The id becomes a file name under the tenant's directory. No slash gets through, so it cannot
  // name a file elsewhere, and 128 characters plus ".json" fit the usual 255-byte limit for names.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string hashToken(const std::string& token) { return Sha256Hex(token); }

// 64 hexadecimal characters from 32 random bytes.
std::string newToken() { return HexEncode(RandomBytes(32)); }

std::string randomCode() {
  std::string b = RandomBytes(8);
  std::string out;
  // 256 is a multiple of 32, so the mask favours no character. A byte of 37 gives index 5, which
  // is F. Eight characters carry 40 random bits.
  for (unsigned char c : b) out.push_back(kAlphabet[c & 31]);
  return out;
}

// Turns ABCDEFGH into ABCD-EFGH for reading; normalizeCode takes the dash out again.
std::string display(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + "-" + code.substr(4);
}

// Brings a typed code to the form used in file names: "abcd-efgh" and "ABCD EFGH" both become
// ABCDEFGH. Other characters are kept, so that validCodeKey refuses them.
std::string normalizeCode(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

// Must pass before a typed code is used in a path. The alphabet has neither dot nor slash, so a
// valid code is a plain file name.
bool validCodeKey(const std::string& code) {
  if (code.size() != 8) return false;
  for (char c : code)
    if (std::string_view(kAlphabet).find(c) == std::string_view::npos) return false;
  return true;
}

// Leaves out token_hash and subject, which DeviceFileJson does write. A new field that should stay
// inside the registry must not be added here.
Json deviceView(const Device& d) {
  Json j = Json::object();
  j["app_version"] = d.app_version;
  j["created"] = d.created;
  j["device_id"] = d.device_id;
  j["last_project"] = d.last_project;
  j["last_seen"] = d.last_seen;
  j["name"] = d.name;
  j["platform"] = d.platform;
  if (!d.rustdesk_id.empty()) j["rustdesk_id"] = d.rustdesk_id;
  if (!d.rustdesk_secret_enc.empty()) j["rustdesk_secret_enc"] = d.rustdesk_secret_enc;
  j["status"] = d.status;
  if (!d.paired_by.empty()) j["paired_by"] = d.paired_by;
  return j;
}

// The stored form, with keys in the order they are set here. It must name the same keys as
// ParseDevice: records are read, changed and written back whole, so a key known to one side alone
// is lost at the next write.
std::string DeviceFileJson(const Device& d) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = d.device_id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  if (!d.app_version.empty()) j["app_version"] = d.app_version;
  if (!d.last_project.empty()) j["last_project"] = d.last_project;
  j["status"] = d.status;
  j["created"] = d.created;
  j["last_seen"] = d.last_seen;
  if (!d.token_hash.empty()) j["token_hash"] = d.token_hash;
  if (!d.rustdesk_id.empty()) j["rustdesk_id"] = d.rustdesk_id;
  if (!d.rustdesk_secret_enc.empty()) j["rustdesk_secret_enc"] = d.rustdesk_secret_enc;
  if (!d.subject.empty()) j["subject"] = d.subject;
  if (!d.paired_by.empty()) j["paired_by"] = d.paired_by;
  return WriteJson(j, JsonStyle::kIndented);
}

// One field that cannot be read fails the whole record, and the error carries what, which the
// callers here set to the file's path.
Result<Device> ParseDevice(std::string_view text, std::string_view what) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, what));
  Device d;
  long long created = 0, last_seen = 0;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"device_id", &d.device_id},
           {"name", &d.name},
           {"platform", &d.platform},
           {"app_version", &d.app_version},
           {"last_project", &d.last_project},
           {"status", &d.status},
           {"token_hash", &d.token_hash},
           {"rustdesk_id", &d.rustdesk_id},
           {"rustdesk_secret_enc", &d.rustdesk_secret_enc},
           {"subject", &d.subject},
           {"paired_by", &d.paired_by}}) {
    auto st = ReadString(j, key, *out);
    if (!st.ok()) return Wrap(std::move(st).error(), what);
  }
  auto st = ReadInt(j, "created", created);
  // Read only if the first number was fine, so that st keeps the first error.
  if (st.ok()) st = ReadInt(j, "last_seen", last_seen);
  if (!st.ok()) return Wrap(std::move(st).error(), what);
  d.created = created;
  d.last_seen = last_seen;
  return d;
}

// ---- DeviceStore

int64_t DeviceStore::Now() const { return now ? now() : NowUnix(); }

std::string DeviceStore::dir(const std::string& tenant) const {
  return root_ + "/" + tenant + "/devices";
}

std::string DeviceStore::file(const std::string& tenant, const std::string& id) const {
  return dir(tenant) + "/" + id + ".json";
}

// A missing file is an empty optional, while an unreadable or malformed one is an error. Callers
// that go on to write therefore stop at a damaged record and do not replace it as if it were new.
Result<std::optional<Device>> DeviceStore::read(const std::string& tenant, const std::string& id) {
  std::string path = file(tenant, id);
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.error())) return std::optional<Device>();
    return std::move(text).error();
  }
  KEST_ASSIGN(Device d, ParseDevice(*text, path));
  return std::optional<Device>(std::move(d));
}

// Callers hold mu_ from their read to this write. Raising gen_ makes cached snapshots stale at
// once, even when the directory's times are too coarse to show the change.
Status DeviceStore::write(const std::string& tenant, const Device& d) {
  KEST_TRY(MkdirAll(dir(tenant), 0755));
  Status st = WriteFileAtomic(file(tenant, d.device_id), DeviceFileJson(d), 0600);
  ++gen_;  // also after a failure: the file may have changed
  return st;
}

// Returns the tenant's devices with indexes by id and by token hash, from the cache while nothing
// has changed. gen_ reveals writes made through this object, and the directory's times reveal
// files created, renamed or removed by others. A file edited in place alters neither, so records
// have to be replaced by rename to be noticed.
Result<std::shared_ptr<const DeviceStore::Snapshot>> DeviceStore::snapshot(
    const std::string& tenant) {
  auto stamp = [&](Snapshot& s) {
    struct stat st;
    if (::stat(dir(tenant).c_str(), &st) != 0) return false;
    s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return true;
  };
  Snapshot now_stamp;
  bool exists = stamp(now_stamp);
  // Times and generation are taken before the files are read. A write that lands during the
  // listing then leaves the snapshot marked with old values, and the next call rebuilds it.
  uint64_t gen = gen_.load();
  if (exists) {
    // Held for the lookup alone, so that reading the files does not block other callers.
    std::lock_guard<std::mutex> lk(cache_mu_);
    auto it = cache_.find(tenant);
    if (it != cache_.end() && it->second->gen == gen &&
        it->second->mtime_ns == now_stamp.mtime_ns && it->second->ctime_ns == now_stamp.ctime_ns)
      return it->second;
  }
  auto fresh = std::make_shared<Snapshot>(now_stamp);
  fresh->gen = gen;
  KEST_ASSIGN(fresh->devices, List(tenant));
  for (size_t i = 0; i < fresh->devices.size(); ++i) {
    const Device& d = fresh->devices[i];
    fresh->by_id.emplace(d.device_id, i);
    // A revoked device, or one without a token, gets no entry here, and so ByToken cannot find it.
    if (d.status == "active" && !d.token_hash.empty())
      fresh->by_token_hash.emplace(d.token_hash, i);
  }
  if (exists) {
    // A change within the directory clock's granularity of the stamp could go unseen by the
    // times: such a snapshot is used once and not kept.
    Snapshot after;
    // Kept only if the directory is still there, did not change during the listing and was last
    // modified at least 2 seconds ago. A change 0.5 s old gives 500000000 < 2000000000, so that
    // snapshot is returned but not cached.
    bool racy = !stamp(after) || after.mtime_ns != fresh->mtime_ns ||
                RealtimeNs() - fresh->mtime_ns < 2000000000;
    if (!racy) {
      std::lock_guard<std::mutex> lk(cache_mu_);
      // Callers still holding the previous snapshot keep it alive through their shared_ptr, so
      // replacing it does not disturb them.
      cache_[tenant] = fresh;
    }
  }
  return std::shared_ptr<const Snapshot>(fresh);
}

// Works out the record to store without touching the disk. A non-empty token means that a new one
// is being issued, and a null subject means that ownership is not checked.
Result<Device> EnrolledRecord(const std::optional<Device>& cur, const DeviceFields& f,
                              const std::string& token, const std::string* subject, int64_t t) {
  const bool mint = !token.empty();
  Device d;
  if (cur) {
    // A revoked device stays revoked: its owner enrols it under a new id.
    if (mint && cur->status == "revoked")
      return Err(ErrorCode::kForbidden, "device is revoked; enrol it under a new device_id");
    // A record without a subject is refused as well, so a device enrolled without an owner cannot
    // be claimed later by naming one.
    if (subject && (cur->subject.empty() || cur->subject != *subject))
      return Err(ErrorCode::kForbidden, "device_id is enrolled by someone else");
    // Starting from the stored record keeps created, subject and paired_by as they were first set;
    // paired_by in f counts for new devices only.
    d = *cur;
  } else {
    d.device_id = f.device_id;
    d.created = t;
    if (subject) d.subject = *subject;
    d.paired_by = f.paired_by;
  }
  // Only given fields replace stored ones.
  for (auto [in, out] : std::initializer_list<std::pair<const std::string*, std::string*>>{
           {&f.name, &d.name},
           {&f.platform, &d.platform},
           {&f.app_version, &d.app_version},
           {&f.last_project, &d.last_project},
           {&f.rustdesk_id, &d.rustdesk_id},
           {&f.rustdesk_secret_enc, &d.rustdesk_secret_enc}}) {
    // Empty means not given, so a stored field can be replaced this way but not cleared.
    if (!in->empty()) *out = *in;
  }
  // Without a new token an existing status stays, so a revoked device that merely updates its
  // fields remains revoked.
  if (mint || d.status.empty()) d.status = "active";
  d.last_seen = t;
  // Replaces the old hash, which ends the previous token. The token itself is not stored.
  if (mint) d.token_hash = hashToken(token);
  return d;
}

// The one path behind the three enrol methods. The token in the result is the caller's sole chance
// to see it, as the record has just its hash; it is empty when mint is false.
Result<std::pair<std::string, Device>> DeviceStore::upsert(const std::string& tenant, bool mint,
                                                           const DeviceFields& f,
                                                           const std::string* subject) {
  if (!validID(f.device_id)) return Err(ErrorCode::kInvalid, "invalid device_id");
  std::string token;
  if (mint) token = newToken();
  // Covers reading, merging and writing, so that two enrolments of one device cannot overwrite
  // each other's fields.
  std::lock_guard<std::mutex> lk(mu_);
  KEST_ASSIGN(auto cur, read(tenant, f.device_id));
  KEST_ASSIGN(Device d, EnrolledRecord(cur, f, token, subject, Now()));
  KEST_TRY(write(tenant, d));
  return std::make_pair(token, d);
}

// Issues no token: a known device keeps the one it has, and a new device is stored without any.
Result<Device> DeviceStore::Enroll(const std::string& tenant, const DeviceFields& f) {
  KEST_ASSIGN(auto r, upsert(tenant, false, f));
  return r.second;
}

Result<std::pair<std::string, Device>> DeviceStore::EnrollWithNewToken(const std::string& tenant,
                                                                       const DeviceFields& f) {
  return upsert(tenant, true, f);
}

Result<std::pair<std::string, Device>> DeviceStore::EnrollForSubject(const std::string& tenant,
                                                                     const DeviceFields& f,
                                                                     const std::string& subject) {
  // Passing the address turns on the ownership check in EnrolledRecord.
  return upsert(tenant, true, f, &subject);
}

// Accepts an id once by leaving a file named after it; finding that file later means the id was
// used. Old files are cleared out on the way, at the price of reading the whole directory on each
// call.
Status DeviceStore::UseJwtId(const std::string& tenant, const std::string& jti, int64_t exp) {
  // Named by the id's hash: any text is a safe file name and the ids are not laid open.
  std::string d = root_ + "/" + tenant + "/jwt-used";
  std::string path = d + "/" + Sha256Hex(jti) + ".json";
  // Held from the look-up to the write, or two threads with the same id could both find it unused.
  std::lock_guard<std::mutex> lk(jti_mu_);
  KEST_TRY(MkdirAll(d, 0700));
  int64_t t = Now();
  // Ids past their JWT's expiry are dropped: that JWT is refused by its time anyway, which
  // bounds the directory by the JWTs of the last day.
  auto entries = transport::ReadDirSorted(d);
  if (!entries.ok()) return std::move(entries).error();
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    std::string p = d + "/" + e.name;
    auto text = ReadFile(p);
    if (!text.ok()) continue;
    auto j = ParseJsonObject(*text, p);
    // An entry with exp 1000 is kept while the time is at most 1060 and removed from 1061 on. One
    // without a readable exp is removed too.
    long long until = 0;
    // Kept for the clock skew JWT expiry allows beyond exp.
    if (j.ok() && ReadInt(*j, "exp", until).ok() && SatAdd(until, 60) >= t) continue;
    // The file of the id now being checked stays even when it is out of date, so the test below
    // still sees it.
    if (p != path) ::unlink(p.c_str());
  }
  auto seen = ReadFile(path);
  if (seen.ok()) return Err(ErrorCode::kUnauthorized, "jwt already used");
  // If it cannot be told whether the id was used, the call fails rather than accepting it.
  if (!IsNotFound(seen.error())) return std::move(seen).error();
  OrderedJson j = OrderedJson::object();
  j["exp"] = exp;
  return WriteFileAtomic(path, WriteJson(j, JsonStyle::kIndented), 0600);
}

// A tenant without a directory simply has no devices. Files that cannot be read or parsed are
// passed over, so one damaged record does not hide the others; read reports the same damage as an
// error.
Result<std::vector<Device>> DeviceStore::List(const std::string& tenant) {
  std::vector<Device> out;
  std::string d = dir(tenant);
  auto entries = transport::ReadDirSorted(d);
  if (!entries.ok()) {
    if (IsNotFound(entries.error())) return out;
    return std::move(entries).error();
  }
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    size_t dot = e.name.rfind('.');
    // Compares from the last dot: "a.b.json" is taken, "a.json.tmp" is not.
    if (dot == std::string::npos || e.name.substr(dot) != ".json") continue;
    std::string path = d + "/" + e.name;
    auto text = ReadFile(path);
    if (!text.ok()) continue;
    auto dev = ParseDevice(*text, path);
    if (!dev.ok()) continue;
    out.push_back(std::move(dev).value());
  }
  return out;
}

Result<std::optional<Device>> DeviceStore::ByToken(const std::string& tenant,
                                                   const std::string& token) {
  if (token.empty()) return std::optional<Device>();
  std::string h = hashToken(token);
  KEST_ASSIGN(auto snap, snapshot(tenant));
  // Looked up by the token's hash: comparing hashes reveals nothing usable about a token.
  auto it = snap->by_token_hash.find(h);
  if (it == snap->by_token_hash.end()) return std::optional<Device>();
  // Copied out, since the snapshot may be released when snap goes out of scope.
  return std::optional<Device>(snap->devices[it->second]);
}

Result<std::optional<Device>> DeviceStore::Get(const std::string& tenant, const std::string& id) {
  // An id that could not have been enrolled is answered like an unknown one, without touching the
  // disk.
  if (!validID(id)) return std::optional<Device>();
  return read(tenant, id);
}

// The record is kept, not deleted, because EnrolledRecord needs its status to refuse a new token
// for this id.
Result<std::optional<Device>> DeviceStore::Revoke(const std::string& tenant,
                                                  const std::string& id) {
  if (!validID(id)) return std::optional<Device>();
  std::lock_guard<std::mutex> lk(mu_);
  KEST_ASSIGN(auto cur, read(tenant, id));
  if (!cur) return cur;
  Device d = std::move(*cur);
  d.status = "revoked";
  // Together with the write's new generation this ends the token: the next ByToken rebuilds its
  // snapshot without the hash.
  d.token_hash.clear();
  KEST_TRY(write(tenant, d));
  return std::optional<Device>(std::move(d));
}

// Updates last_seen at most once per kTouchEvery, to spare a file write on each call. Failures are
// dropped, because the caller gets no result.
void DeviceStore::Touch(const std::string& tenant, const std::string& id) {
  if (!validID(id)) return;
  {
    // Seen recently by the registry as it stands now: nothing to write, nothing to read.
    std::shared_ptr<const Snapshot> snap;
    {
      std::lock_guard<std::mutex> lk(cache_mu_);
      auto it = cache_.find(tenant);
      // Compares the generation but not the directory's times, which saves a stat; at worst the
      // decision rests on a slightly old last_seen.
      if (it != cache_.end() && it->second->gen == gen_.load()) snap = it->second;
    }
    if (snap) {
      auto it = snap->by_id.find(id);
      if (it != snap->by_id.end() && Now() - snap->devices[it->second].last_seen < kTouchEvery)
        return;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto cur = read(tenant, id);
  if (!cur.ok() || !cur->has_value()) return;
  Device d = **cur;
  int64_t t = Now();
  // Asked again on the record just read under the lock, since another thread may have updated it
  // after the snapshot was taken.
  if (t - d.last_seen < kTouchEvery) return;
  d.last_seen = t;
  (void)write(tenant, d);
}

// ---- PairingStore

int64_t PairingStore::Now() const { return now ? now() : NowUnix(); }

std::string PairingStore::dir(const std::string& tenant) const {
  return root_ + "/" + tenant + "/pairing";
}

std::string PairingStore::file(const std::string& tenant, const std::string& key) const {
  return dir(tenant) + "/" + key + ".json";
}

// Such a code has no issuer, so RedeemFor returns an empty string for it, which is not the same as
// an empty optional.
Result<Minted> PairingStore::Mint(const std::string& tenant, int64_t ttl) {
  return MintFor(tenant, ttl, "");
}

Result<Minted> PairingStore::MintFor(const std::string& tenant, int64_t ttl,
                                     const std::string& by) {
  std::string code = randomCode();
  std::lock_guard<std::mutex> lk(mu_);
  KEST_TRY(MkdirAll(dir(tenant), 0700));
  // Zero or a negative lifetime means 600 seconds, and the upper limit below then applies to that
  // as well.
  if (ttl <= 0) ttl = 600;
  if (ttl > kMaxPairingTTL) ttl = kMaxPairingTTL;
  Minted m;
  m.code = display(code);
  m.created = Now();
  m.expires = SatAdd(m.created, ttl);
  OrderedJson j = OrderedJson::object();
  j["code"] = m.code;
  j["created"] = m.created;
  j["expires"] = m.expires;
  if (!by.empty()) j["by"] = by;
  // The file is named by the code without its dash, the form that normalizeCode gives back; the
  // dashed form is stored inside.
  KEST_TRY(WriteFileAtomic(file(tenant, code), WriteJson(j, JsonStyle::kIndented), 0600));
  return m;
}

Result<bool> PairingStore::Redeem(const std::string& tenant, const std::string& code) {
  KEST_ASSIGN(auto by, RedeemFor(tenant, code));
  return by.has_value();
}

// An empty optional means the code was refused, whatever the reason; a set one holds the issuer,
// possibly empty. Errors are left for a file that exists but cannot be read.
Result<std::optional<std::string>> PairingStore::RedeemFor(const std::string& tenant,
                                                           const std::string& code) {
  std::string key = normalizeCode(code);
  if (!validCodeKey(key)) return std::optional<std::string>();
  std::lock_guard<std::mutex> lk(mu_);
  std::string path = file(tenant, key);
  // Read before the file is removed, because its content is still needed afterwards.
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.error())) return std::optional<std::string>();
    return std::move(text).error();
  }
  // Used up before its expiry is looked at: one try per code.
  if (::unlink(path.c_str()) != 0) return std::optional<std::string>();
  auto j = ParseJsonObject(*text, path);
  if (!j.ok()) return std::optional<std::string>();
  long long created = 0, expires = 0;
  std::string by;
  if (!ReadInt(*j, "expires", expires).ok() || !ReadInt(*j, "created", created).ok() ||
      !ReadString(*j, "by", by).ok())
    return std::optional<std::string>();
  // A code that claims a longer life than any minted now has none.
  if (expires > SatAdd(created, kMaxPairingTTL)) return std::optional<std::string>();
  // The expiry second itself still counts: a code with expires 1600 works at 1600 and is refused
  // at 1601.
  if (expires < Now()) return std::optional<std::string>();
  return std::optional<std::string>(by);
}

// ---- FailureLimiter

FailureLimiter::FailureLimiter(int max_failures, int64_t window_s, size_t max_keys,
                               std::function<int64_t()> clock)
    : max_failures_(max_failures),
      window_(window_s),
      max_keys_(max_keys),
      clock_(std::move(clock)) {}

int64_t FailureLimiter::Now() const { return clock_ ? clock_() : NowUnix(); }

// Seconds until the key may try again, or 0 if it may now. With a limit of 5, a window of 60 and a
// start of 100, the fifth failure makes this return 30 at time 130 and 0 from 160 on. Asking does
// not change the entry or its place in the eviction order.
int64_t FailureLimiter::RetryAfter(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.failures < max_failures_) return 0;
  int64_t left = it->second.start + window_ - Now();
  return left > 0 ? left : 0;
}

// Counts a failure in a window that begins with the key's first failure; later failures do not
// extend it. lru_ holds the keys with the latest failure in front, and each entry stores its
// position in that list.
void FailureLimiter::Failed(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t t = Now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Without this the loop below would never end, as a size of 0 already meets a limit of 0.
    if (max_keys_ == 0) return;
    while (entries_.size() >= max_keys_) {
      // The map entry goes first, because the list node removed next is what supplies its key. The
      // evicted key loses its count.
      entries_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(key);
    it = entries_.emplace(key, Entry{t, 0, lru_.begin()}).first;
  } else {
    // splice moves the node without invalidating the iterator kept in the entry.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  Entry& e = it->second;
  // Uses the same boundary as RetryAfter: at start + window_ the wait is over and the count begins
  // anew.
  if (t - e.start >= window_) {
    e.start = t;
    e.failures = 0;
  }
  ++e.failures;
}

// Includes keys whose window has ended, since neither RetryAfter nor Failed removes an entry
// because of its age.
size_t FailureLimiter::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

}  // namespace kest::records
