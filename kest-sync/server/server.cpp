// The server's routes, authentication and response forms.
#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/jwt.h"
#include "base/sys.h"
#include "base/text.h"
#include "store/names.h"
#include "transport/folder.h"

namespace kest::server {

// ---- Response forms

void writeJSON(httpd::ResponseWriter& w, int status, const Json& value) {
  httpd::WriteJSON(w, status, value);
}

void writeJSON(httpd::ResponseWriter& w, int status, const OrderedJson& value) {
  httpd::WriteJSON(w, status, value);
}

// The error field follows from the status alone, and message carries what is particular to this
// failure.
void httpErr(httpd::ResponseWriter& w, int status, const std::string& message) {
  Json j = Json::object();
  j["error"] = HttpStatusText(status);
  j["message"] = message;
  writeJSON(w, status, j);
}

// Both marks are needed: a kUnreachable without EAGAIN is some other target out of reach and takes
// the general mapping below.
int StatusFor(const Error& e) {
  // EAGAIN marks this server's own store out of reach: the request may be retried.
  if (e.code == ErrorCode::kUnreachable && e.sys_errno == EAGAIN) return 503;
  return httpd::StatusFor(e.code);
}

void httpErr(httpd::ResponseWriter& w, const Error& e) {
  // The cause of an outage (hosts, sockets) is for the server's log, not for clients.
  if (e.code == ErrorCode::kUnreachable && e.sys_errno == EAGAIN) {
    // Set before the nested httpErr, which sends the headers. The fixed text there takes the place
    // of the error's own message.
    w.header().Set("Retry-After", "1");
    return httpErr(w, 503, "store unavailable; try again");
  }
  httpErr(w, StatusFor(e), e.message);
}

// For failures that are not the client's doing. Without the rewrite, a kNotFound or kForbidden
// from deep in the store would be answered as if it were about the request. The message is kept.
Error Internal(Error e) {
  // A store out of reach is answered 503 (never a wrong answer): the client retries.
  if (e.code == ErrorCode::kUnreachable && e.sys_errno == EAGAIN) return e;
  e.code = ErrorCode::kInternal;
  return e;
}

// For calls that hand the client's own values to the store: a kInvalid is the client's to correct
// and passes unchanged, and the rest goes through Internal.
Error StoreFailure(Error e) {
  if (e.code == ErrorCode::kInvalid) return e;
  return Internal(std::move(e));
}

namespace {

Error InvalidName() { return Err(ErrorCode::kInvalid, "invalid name"); }

// Names the limit, which "invalid name" would not. The checks below therefore test length first,
// so that a name that is merely too long gets this message.
Error Overlong() {
  return Err(ErrorCode::kInvalid,
             "name element longer than " + std::to_string(store::kMaxElementBytes) + " bytes");
}

}  // namespace

Status CheckProjectID(std::string_view pid) {
  if (store::HasOverlongElement(pid)) return Overlong();
  if (!store::ValidElement(pid)) return InvalidName();
  // A whole-name comparison, so an id that merely begins with a reserved name is accepted.
  // Sessions have no such names, which is the one difference from CheckSessionID.
  for (std::string_view reserved : kRecordDirs) {
    if (pid == reserved)
      return Err(ErrorCode::kInvalid, "project id " + Quote(pid) + " is reserved by the server");
  }
  return Ok();
}

Status CheckSessionID(std::string_view sid) {
  if (store::HasOverlongElement(sid)) return Overlong();
  if (!store::ValidElement(sid)) return InvalidName();
  return Ok();
}

Status CheckStoredName(std::string_view name) {
  if (store::HasOverlongElement(name)) return Overlong();
  if (!store::ValidStoredName(name)) return InvalidName();
  return Ok();
}

namespace {

// An enrolment the device registry did not take: answered as the request's fault, as enrolling
// devices have always been told, unless the registry refused the device itself.
Error Refused(Error e) {
  // An outage keeps its code and so its 503. After that, kForbidden stays as it is and anything
  // else, even a conflict or an internal failure, becomes kInvalid.
  if (e.code == ErrorCode::kUnreachable && e.sys_errno == EAGAIN) return e;
  if (e.code != ErrorCode::kForbidden) e.code = ErrorCode::kInvalid;
  return e;
}
}  // namespace

// ---- Authentication

const Principal* principalOf(const httpd::Request& r) {
  // Points into the request, so it must not be kept beyond it. Null on a route that did not set a
  // principal; behind authAny or authAdmin it is set.
  return r.principal ? &*r.principal : nullptr;
}

namespace {
// Unpadded base64url only.
}  // namespace

// The signature is checked before the payload is even decoded, so no claim is read from a token
// that this secret did not sign. Success covers signature, issuer and expiry; the tenant, sub, jti
// and iat are left to the caller.
Result<KestClaims> verifyKestJWT(const std::string& token, const std::string& secret, int64_t now) {
  // Anyone can compute an HMAC with an empty key, so an empty secret has to mean that no token is
  // accepted.
  if (secret.empty()) return Err(ErrorCode::kUnauthorized, "jwt auth disabled");
  auto parts = SplitJwt(token);
  if (!parts) return Err(ErrorCode::kInvalid, "malformed jwt");
  auto header = DecodeJwtPart(parts->header);
  if (!header.ok()) return Err(ErrorCode::kInvalid, "bad header encoding");
  auto hj = ParseJson(*header, "jwt header");
  std::string alg;
  // The token does not get to choose how it is verified: "none", RS256 or a missing alg ends here,
  // before any MAC is computed.
  if (!hj.ok() || !hj->is_object() || !ReadString(*hj, "alg", alg).ok() || alg != "HS256")
    return Err(ErrorCode::kInvalid, "unsupported alg");
  // Computed over the encoded text as it was received, since decoding and encoding the parts again
  // could change bytes. The outcome is compared with the decoded signature.
  std::string mac = HmacSha256(secret, parts->signing_input);
  auto sig = DecodeJwtPart(parts->signature);
  if (!sig.ok()) return Err(ErrorCode::kUnauthorized, "bad signature encoding");
  // The length of an HMAC-SHA-256 is public knowledge, 32 bytes, so comparing it first reveals
  // nothing. The bytes themselves are compared in constant time, so that timing does not show how
  // many of them match.
  if (sig->size() != mac.size() || !ConstantTimeEqual(*sig, mac))
    return Err(ErrorCode::kUnauthorized, "bad signature");
  auto payload = DecodeJwtPart(parts->payload);
  if (!payload.ok()) return Err(ErrorCode::kInvalid, "bad payload encoding");
  auto pj = ParseJson(*payload, "jwt claims");
  // A null payload gets past this test but no further: it has no issuer, so it cannot be accepted.
  if (!pj.ok() || !(pj->is_object() || pj->is_null()))
    return Err(ErrorCode::kInvalid, "bad claims");
  KestClaims c;
  // ReadInt fills a long long, which is not the same type as int64_t on every platform, so the
  // values pass through these two. They start at 0, which stands for a missing claim.
  long long iat = 0, exp = 0;
  if (!ReadString(*pj, "iss", c.iss).ok() || !ReadString(*pj, "sub", c.sub).ok() ||
      !ReadString(*pj, "tenant", c.tenant).ok() || !ReadString(*pj, "scope", c.scope).ok() ||
      !ReadString(*pj, "jti", c.jti).ok() || !ReadInt(*pj, "iat", iat).ok() ||
      !ReadInt(*pj, "exp", exp).ok())
    return Err(ErrorCode::kInvalid, "bad claims");
  c.iat = iat;
  c.exp = exp;
  if (c.iss != "kest") return Err(ErrorCode::kUnauthorized, "bad issuer");
  // Tells a token without an expiry from one that is too old. In the test that follows, an exp of
  // 1000 is still good at 1060 and refused at 1061, and the comparison with the maximum keeps exp
  // + 60 from overflowing.
  if (c.exp == 0) return Err(ErrorCode::kUnauthorized, "missing exp");
  // Good for 60 seconds past its expiry (clock skew between the issuer and us).
  if (c.exp < std::numeric_limits<int64_t>::max() - 60 && c.exp + 60 < now)
    return Err(ErrorCode::kUnauthorized, "token expired");
  return c;
}

// What enrolment asks beyond a valid token. The jti lets devicesEnroll use each token once, and
// the sub is the subject the device is enrolled for.
Status checkEnrolClaims(const KestClaims& c, int64_t now) {
  if (c.sub.empty()) return Err(ErrorCode::kUnauthorized, "jwt has no subject (sub)");
  if (c.jti.empty()) return Err(ErrorCode::kUnauthorized, "jwt has no id (jti)");
  // Comparing before subtracting keeps the difference positive, so a hugely negative iat cannot
  // overflow it.
  if (c.iat > now && c.iat - now > kJwtMaxFutureIat)
    return Err(ErrorCode::kUnauthorized, "jwt issued in the future (iat)");
  // The lifetime counts from the later of issue and now, so what is limited is the time still
  // left. With iat 100 and now 160, exp may reach 160 plus kJwtMaxLifetime. A missing iat is 0 and
  // so counts from now.
  int64_t from = std::max(c.iat, now);
  if (c.exp > from && c.exp - from > kJwtMaxLifetime)
    return Err(ErrorCode::kUnauthorized, "jwt expiry too far ahead (exp)");
  return Ok();
}

// The key under which devicesEnroll counts wrong pairing codes. The port must go, because a
// client's next connection usually has another one and would start a fresh count.
std::string clientAddress(const httpd::Request& r) {
  const std::string& a = r.remote_addr;
  // The last colon is the one before the port; an IPv6 host has colons of its own and comes in
  // brackets, which are removed below. So host:5000 gives host, and an address without a colon is
  // returned whole.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return a;
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// The now function replaces the system clock when it is set.
int64_t Server::Now() const { return now ? now() : NowUnix(); }

namespace {
bool Unavailable(const Error& e) {
  return e.code == ErrorCode::kUnreachable && e.sys_errno == EAGAIN;
}
}  // namespace

// Has three outcomes that callers must keep apart: an error means the registry cannot be asked
// right now, an empty value means the caller is not known, and a principal says who it is.
Result<std::optional<Principal>> Server::resolveOrUnavailable(const httpd::Request& r) {
  // With no Token configured, authentication is off: the request's headers are not read and the
  // caller counts as admin.
  if (Token.empty()) return std::optional<Principal>(Principal{Tenant, "", true});
  std::string tok = httpd::BearerToken(r);
  if (tok.empty()) return std::optional<Principal>();
  // Compared before the device registry is asked, so the admin still gets in while the registry is
  // out of reach. An admin's principal has an empty id, which is how whoami and others tell it
  // from a device.
  if (tok.size() == Token.size() && ConstantTimeEqual(tok, Token))
    return std::optional<Principal>(Principal{Tenant, "", true});
  if (!Devices) return std::optional<Principal>();
  auto d = Devices->ByToken(Tenant, tok);
  // A registry out of reach cannot say no: the caller is told to come back (503), not refused.
  if (!d.ok() && Unavailable(d.error())) return std::move(d).error();
  // Any other registry failure is treated like an unknown token.
  if (!d.ok() || !d->has_value()) return std::optional<Principal>();
  // Records that the device was seen. It comes after the token was accepted, so refused requests
  // leave no trace on a device.
  Devices->Touch(Tenant, (*d)->device_id);
  return std::optional<Principal>(Principal{Tenant, (*d)->device_id, false});
}

// Folds an outage into "not known", for callers that have no separate answer for it. A route that
// should answer 503 needs resolveOrUnavailable.
std::optional<Principal> Server::resolve(const httpd::Request& r) {
  auto p = resolveOrUnavailable(r);
  if (!p.ok()) return std::nullopt;
  return *p;
}

// Wraps a handler so that it runs with r.principal set, and not at all otherwise. The wrapper
// captures this, so the server must outlive the handlers it returns.
httpd::Handler Server::authAny(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    auto p = resolveOrUnavailable(r);
    if (!p.ok()) return httpErr(w, p.error());
    r.principal = *p;
    if (!r.principal) return httpErr(w, Err(ErrorCode::kUnauthorized, "unauthorized"));
    h(r, w);
  };
}

httpd::Handler Server::authAdmin(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    auto p = resolveOrUnavailable(r);
    if (!p.ok()) return httpErr(w, p.error());
    r.principal = *p;
    if (!r.principal) return httpErr(w, Err(ErrorCode::kUnauthorized, "unauthorized"));
    // Comes after the 401 above, so a 403 tells a caller that its token is good but belongs to a
    // device.
    if (!r.principal->admin) return httpErr(w, Err(ErrorCode::kForbidden, "admin token required"));
    h(r, w);
  };
}

// ---- Routes

std::unique_ptr<httpd::Router> Server::Handler() {
  auto rt = std::make_unique<httpd::Router>();
  // Turns a member function into a handler and checks nothing itself: a route that needs a caller
  // must be wrapped in authAny or authAdmin. Below, health is open, and devicesEnroll is bound
  // bare because it does its own checks, as a new device has no token yet.
  auto bind = [this](void (Server::*m)(httpd::Request&, httpd::ResponseWriter&)) {
    return [this, m](httpd::Request& r, httpd::ResponseWriter& w) { (this->*m)(r, w); };
  };
  rt->Handle("GET", "/v0/health", bind(&Server::health));
  rt->Handle("GET", "/v0/whoami", authAny(bind(&Server::whoami)));
  rt->Handle("GET", "/v0/projects", authAny(bind(&Server::projectsList)));
  rt->Handle("GET", "/v0/projects/{pid}/chats", authAny(bind(&Server::projectChats)));
  rt->Handle("GET", "/v0/projects/{pid}/devices", authAny(bind(&Server::projectDevices)));
  rt->Handle("PUT", "/v0/projects/{pid}/devices/{device}",
             authAny(bind(&Server::projectDevicePut)));
  rt->Handle("GET", "/v0/project-records", authAny(bind(&Server::projectRecords)));
  rt->Handle("GET", "/v0/changes", authAny(bind(&Server::changes)));
  rt->Handle("GET", "/v0/projects/{pid}/sessions", authAny(bind(&Server::list)));
  rt->Handle("GET", "/v0/projects/{pid}/sessions/{name...}", authAny(bind(&Server::get)));
  rt->Handle("PUT", "/v0/projects/{pid}/sessions/{name...}", authAny(bind(&Server::put)));
  rt->Handle("GET", "/v0/projects/{pid}/leases", authAny(bind(&Server::leaseList)));
  rt->Handle("GET", "/v0/projects/{pid}/leases/{sid}", authAny(bind(&Server::leaseGet)));
  rt->Handle("POST", "/v0/projects/{pid}/leases/{sid}", authAny(bind(&Server::leaseAcquire)));
  rt->Handle("DELETE", "/v0/projects/{pid}/leases/{sid}", authAny(bind(&Server::leaseRelease)));
  rt->Handle("POST", "/v0/pairing", authAny(bind(&Server::pairingMint)));
  rt->Handle("POST", "/v0/devices", bind(&Server::devicesEnroll));
  rt->Handle("GET", "/v0/devices", authAny(bind(&Server::devicesList)));
  rt->Handle("DELETE", "/v0/devices/{id}", authAny(bind(&Server::devicesRevoke)));
  authRoutes(*rt);
  updateRoutes(*rt);
  mcpRoutes(*rt);
  return rt;
}

void Server::health(httpd::Request&, httpd::ResponseWriter& w) {
  // Without a Ready check, the server reports itself healthy as soon as it answers. The reason for
  // a failure stays out of the reply, because this route needs no token.
  if (Ready) {
    if (Status st = Ready(); !st.ok()) return httpErr(w, 503, "not ready");
  }
  w.WriteHeader(200);
  (void)w.Write("ok");
}

void Server::whoami(httpd::Request& r, httpd::ResponseWriter& w) {
  const Principal* p = principalOf(r);
  Json j = Json::object();
  j["admin"] = p && p->admin;
  // Left out for the admin, whose principal has no id.
  if (p && !p->id.empty()) j["device_id"] = p->id;
  j["scopes"] = Json::array({"sync"});
  j["tenant"] = Tenant;
  writeJSON(w, 200, j);
}

// ---- Input rules

std::string leaseHolder(const httpd::Request& r, const std::string& body_device) {
  // A device's own id wins over whatever the body names, so it cannot act for another device. The
  // admin has no device, and the body's name is used.
  const Principal* p = principalOf(r);
  if (!p || p->admin) return body_device;
  return p->id;
}

// ---- Leases

namespace {
// Reads the optional JSON body of lease and pairing routes: fields that cannot be read keep
// their defaults.
Json OptionalBody(httpd::Request& r) {
  auto j = httpd::ReadJSONBody(r);
  if (!j.ok() || !j->is_object()) return Json::object();
  return std::move(j).value();
}

// The body of a lease take or release and the device it acts for. A device token acts for its
// own device whatever the body says; the admin names the device in a JSON object, and a body
// that does not do so is refused: a lease always names a device that can release it.
Result<std::string> LeaseDevice(httpd::Request& r, Json& body) {
  const Principal* p = principalOf(r);
  if (p && !p->admin) {
    // A device may leave the body out, but it is still read, since leaseAcquire takes the ttl from
    // it.
    body = OptionalBody(r);
    return leaseHolder(r, "");
  }
  auto j = httpd::ReadJSONBody(r);
  if (!j.ok() || !j->is_object())
    return Err(ErrorCode::kInvalid, "lease body: a JSON object naming the device is required");
  body = std::move(j).value();
  std::string device;
  // Trimming is for the test alone: a name of blanks is refused, and any other is returned exactly
  // as sent, spaces included.
  if (!ReadString(body, "device", device).ok() || TrimSpace(device).empty())
    return Err(ErrorCode::kInvalid, "lease body: device required");
  return device;
}

// Lease handlers call this before reading the body or asking the store, so neither sees a
// malformed name.
Status CheckLeaseNames(const std::string& pid, const std::string& sid) {
  KEST_TRY(CheckProjectID(pid));
  return CheckSessionID(sid);
}
}  // namespace

void Server::leaseList(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid");
  if (auto st = CheckProjectID(pid); !st.ok()) return httpErr(w, st.error());
  auto ls = Store->LeaseList(Tenant, pid);
  if (!ls.ok()) return httpErr(w, StoreFailure(std::move(ls).error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *ls) out.push_back(transport::SessionLeaseJson(s));
  writeJSON(w, 200, out);
}

void Server::leaseGet(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), sid = r.Param("sid");
  if (auto st = CheckLeaseNames(pid, sid); !st.ok()) return httpErr(w, st.error());
  auto l = Store->LeaseGet(Tenant, pid, sid);
  if (!l.ok()) return httpErr(w, StoreFailure(std::move(l).error()));
  // No lease is a normal answer and not an error: 204 without a body, where 404 would suggest a
  // wrong path.
  if (!l->has_value()) {
    w.WriteHeader(204);
    return;
  }
  writeJSON(w, 200, transport::LeaseJson(**l));
}

void Server::leaseAcquire(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), sid = r.Param("sid");
  if (auto st = CheckLeaseNames(pid, sid); !st.ok()) return httpErr(w, st.error());
  Json body;
  auto holder = LeaseDevice(r, body);
  if (!holder.ok()) return httpErr(w, holder.error());
  std::string device = std::move(holder).value();
  // Zero stands for "not given": a ttl that is missing, unreadable or 0 becomes 900. Other values,
  // negative ones too, go to the store as they are.
  long long ttl = 0;
  (void)ReadInt(body, "ttl", ttl);
  if (ttl == 0) ttl = 900;
  // A placeholder, since the result must outlive the locked block below and a Result needs
  // something to start from. The store's answer replaces it.
  Result<transport::AcquireResult> res = Err(ErrorCode::kInternal, "");
  {
    // The holder check and the write are one step for all requests of this server.
    std::lock_guard<std::mutex> lk(lease_mu_);
    res = Store->LeaseAcquire(Tenant, pid, sid, device, ttl);
  }
  if (!res.ok()) return httpErr(w, StoreFailure(std::move(res).error()));
  // Being refused is not a failure of the call: res is good and acquired is false. Both answers
  // carry the lease that the store returned.
  writeJSON(w, res->acquired ? 200 : 409, transport::LeaseJson(res->lease));
}

void Server::leaseRelease(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), sid = r.Param("sid");
  if (auto st = CheckLeaseNames(pid, sid); !st.ok()) return httpErr(w, st.error());
  Json body;
  auto holder = LeaseDevice(r, body);
  if (!holder.ok()) return httpErr(w, holder.error());
  std::string device = std::move(holder).value();
  Status st;
  {
    // The same mutex as in leaseAcquire and devicesRevoke, so a release cannot slip between
    // another request's holder check and its write.
    std::lock_guard<std::mutex> lk(lease_mu_);
    st = Store->LeaseRelease(Tenant, pid, sid, device);
  }
  if (!st.ok()) return httpErr(w, StoreFailure(std::move(st).error()));
  Json j = Json::object();
  j["status"] = "released";
  writeJSON(w, 200, j);
}

// ---- Devices and pairing

// Any enrolled device may add another to its tenant: its codes live briefly, are few, and name it
// on the record of the device they enrol.
void Server::pairingMint(httpd::Request& r, httpd::ResponseWriter& w) {
  if (!Pairing) return httpErr(w, 501, "pairing disabled");
  Json body = OptionalBody(r);
  long long ttl = 0;
  (void)ReadInt(body, "ttl", ttl);
  const Principal* p = principalOf(r);
  // Empty for the admin, whose codes are neither counted nor capped below; the ttl asked for then
  // goes to MintFor unchanged, even when it is 0.
  std::string by = p && !p->admin ? p->id : "";
  if (!by.empty()) {
    // Without a DeviceMints limiter the wait is 0 and devices may mint without a count.
    if (int64_t wait = DeviceMints ? DeviceMints->RetryAfter(by) : 0; wait > 0) {
      w.header().Set("Retry-After", std::to_string(wait));
      return httpErr(w, 429, "too many pairing codes; try again in " + std::to_string(wait) + " s");
    }
    // A ttl that is missing, negative or above kDeviceCodeTTL becomes kDeviceCodeTTL, and a
    // shorter one is kept.
    if (ttl <= 0 || ttl > kDeviceCodeTTL) ttl = kDeviceCodeTTL;
    // Failed is the limiter's way to count one event; here the event is a mint and not a failure.
    // It is counted before minting, so an attempt that then fails uses up part of the allowance as
    // well.
    if (DeviceMints) DeviceMints->Failed(by);
  }
  auto m = Pairing->MintFor(Tenant, ttl, by);
  if (!m.ok()) return httpErr(w, Internal(std::move(m).error()));
  Json j = Json::object();
  j["code"] = m->code;
  j["expires"] = m->expires;
  writeJSON(w, 200, j);
}

// Three ways in. Without a code, a signed enrolment JWT enrols a device and returns its token,
// while an ordinary token updates a record and returns none. With a code, a new device is enrolled
// and gets its token.
void Server::devicesEnroll(httpd::Request& r, httpd::ResponseWriter& w) {
  if (!Devices) return httpErr(w, 501, "device registry disabled");
  auto body = httpd::ReadJSONBody(r);
  if (!body.ok() || !(body->is_object() || body->is_null()))
    return httpErr(w, Err(ErrorCode::kInvalid, "bad json"));
  // Each field may be missing and then stays empty, as they all do for a null body, but one of the
  // wrong type refuses the whole request. The code is read along with them, though it is not part
  // of the device's record.
  DeviceFields f;
  std::string code;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"device_id", &f.device_id},
           {"name", &f.name},
           {"platform", &f.platform},
           {"app_version", &f.app_version},
           {"last_project", &f.last_project},
           {"code", &code},
           {"rustdesk_id", &f.rustdesk_id},
           {"rustdesk_secret_enc", &f.rustdesk_secret_enc}}) {
    if (!ReadString(*body, key, *out).ok()) return httpErr(w, Err(ErrorCode::kInvalid, "bad json"));
  }
  // For the two ways that create a token, which the device has to save from this answer. The
  // update further down replies with deviceView alone.
  auto answerWithToken = [&](const std::string& token, const Device& d) {
    Json j = deviceView(d);
    j["tenant"] = Tenant;
    j["token"] = token;
    writeJSON(w, 200, j);
  };

  // The code decides the way: when one is sent, the bearer token is not looked at.
  if (code.empty()) {
    std::string bearer = httpd::BearerToken(r);
    // A JWT has three parts and so exactly two dots. Any other token skips the verification and
    // goes straight to the ordinary check.
    if (!JWTSecret.empty() && !bearer.empty() &&
        std::count(bearer.begin(), bearer.end(), '.') == 2) {
      // The clock is read once, so expiry and lifetime are judged at the same moment.
      int64_t t = Now();
      auto claims = verifyKestJWT(bearer, JWTSecret, t);
      if (claims.ok()) {
        // The signature is good by now, so a token for another tenant gets a definite 403 and does
        // not fall through to the ordinary check.
        if (claims->tenant != Tenant)
          return httpErr(w, Err(ErrorCode::kForbidden, "tenant mismatch"));
        if (Status st = checkEnrolClaims(*claims, t); !st.ok())
          return httpErr(w, std::move(st).error());
        // Tested before the jti is used up, so that a malformed device_id does not cost the user
        // the token.
        if (!validID(f.device_id)) return httpErr(w, Err(ErrorCode::kInvalid, "invalid device_id"));
        // Used up by any attempt that gets this far, refused or not.
        if (Status st = Devices->UseJwtId(Tenant, claims->jti, claims->exp); !st.ok()) {
          // kUnauthorized is the registry turning down this jti and is told to the client as such.
          // Anything else is the registry's own trouble and becomes a 500, or a 503 if it is out
          // of reach.
          if (st.error().code == ErrorCode::kUnauthorized) return httpErr(w, std::move(st).error());
          return httpErr(w, Internal(std::move(st).error()));
        }
        auto res = Devices->EnrollForSubject(Tenant, f, claims->sub);
        if (!res.ok()) return httpErr(w, Refused(std::move(res).error()));
        return answerWithToken(res->first, res->second);
      }
      // A JWT that fails counts as no JWT: the ordinary token check follows.
    }
    auto resolved = resolveOrUnavailable(r);
    if (!resolved.ok()) return httpErr(w, resolved.error());
    auto p = *resolved;
    if (!p)
      return httpErr(w, Err(ErrorCode::kUnauthorized, "need a pairing code or a valid token"));
    // A device may leave out its id, which is filled in from its token, but may not name
    // another's. The admin has no device of its own and must name one.
    if (!p->admin) {
      if (!f.device_id.empty() && f.device_id != p->id)
        return httpErr(w, Err(ErrorCode::kForbidden, "a device may only update its own record"));
      f.device_id = p->id;
    } else if (f.device_id.empty()) {
      return httpErr(w, Err(ErrorCode::kInvalid, "device_id required"));
    }
    auto d = Devices->Enroll(Tenant, f);
    if (!d.ok()) return httpErr(w, Refused(std::move(d).error()));
    return writeJSON(w, 200, deviceView(*d));
  }

  if (!Pairing) return httpErr(w, 501, "pairing disabled");
  // Codes are short: an address that keeps guessing wrong is held back before any code is tried.
  std::string addr = clientAddress(r);
  if (int64_t wait = CodeFailures ? CodeFailures->RetryAfter(addr) : 0; wait > 0) {
    w.header().Set("Retry-After", std::to_string(wait));
    return httpErr(w, 429,
                   "too many failed pairing codes; try again in " + std::to_string(wait) + " s");
  }
  if (!validID(f.device_id)) return httpErr(w, Err(ErrorCode::kInvalid, "invalid device_id"));
  // Looked up before the code is redeemed, so that a code is not spent on a request that cannot
  // succeed.
  auto existing = Devices->Get(Tenant, f.device_id);
  if (!existing.ok()) return httpErr(w, Internal(std::move(existing).error()));
  // A pairing code is for new devices: it can neither take over an id that is in use nor bring
  // back a revoked one.
  if (existing->has_value()) {
    if ((*existing)->status == "revoked")
      return httpErr(
          w, Err(ErrorCode::kForbidden, "device is revoked; enrol it under a new device_id"));
    return httpErr(w, Err(ErrorCode::kConflict, "device_id already enrolled"));
  }
  auto by = Pairing->RedeemFor(Tenant, code);
  if (!by.ok()) return httpErr(w, Internal(std::move(by).error()));
  if (!by->has_value()) {
    // Wrong codes count against the address. A store failure has returned above and does not, so
    // an outage cannot lock anyone out.
    if (CodeFailures) CodeFailures->Failed(addr);
    return httpErr(w, Err(ErrorCode::kUnauthorized, "invalid or expired pairing code"));
  }
  // The device that minted the code, as pairingMint recorded it, or empty when the admin did.
  f.paired_by = **by;
  auto res = Devices->EnrollWithNewToken(Tenant, f);
  if (!res.ok()) return httpErr(w, Refused(std::move(res).error()));
  answerWithToken(res->first, res->second);
}

void Server::devicesList(httpd::Request&, httpd::ResponseWriter& w) {
  // Having no registry means having no devices, so the list is empty, where routes that change
  // devices answer 501.
  if (!Devices) return writeJSON(w, 200, Json::array());
  auto all = Devices->List(Tenant);
  if (!all.ok()) return httpErr(w, Internal(std::move(all).error()));
  Json out = Json::array();
  for (const auto& d : *all) out.push_back(deviceView(d));
  writeJSON(w, 200, out);
}

// The admin revokes any device; a device only itself (a user leaving on that computer).
void Server::devicesRevoke(httpd::Request& r, httpd::ResponseWriter& w) {
  if (!Devices) return httpErr(w, 501, "device registry disabled");
  std::string id = r.Param("id");
  const Principal* p = principalOf(r);
  // Decided before the registry is asked, so a device gets the same 403 for another's id whether
  // or not that id exists.
  if (!p || (!p->admin && p->id != id))
    return httpErr(w, Err(ErrorCode::kForbidden, "a device may only revoke itself"));
  auto d = Devices->Revoke(Tenant, id);
  if (!d.ok()) return httpErr(w, Internal(std::move(d).error()));
  if (!d->has_value()) return httpErr(w, Err(ErrorCode::kNotFound, "not found"));
  {
    // Leases are dropped after the revocation: done the other way round, the device could take a
    // new one with its token still good. The outcome is ignored, since the revocation stands even
    // if the leases could not be removed.
    std::lock_guard<std::mutex> lk(lease_mu_);
    (void)Store->DropDeviceLeases(Tenant, (*d)->device_id);
  }
  writeJSON(w, 200, deviceView(**d));
}

}  // namespace kest::server
