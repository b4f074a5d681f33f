#include "ops/account.h"

#include <unistd.h>

#include <tuple>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/semver.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/version.h"
#include "context/context.h"
#include "httpc/httpc.h"
#include "identity/identity.h"
#include "ops/version.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "registry/registry.h"
#include "transport/serverclient.h"
#include "transport/wire.h"

#ifndef KEST_DEFAULT_SERVER
#define KEST_DEFAULT_SERVER "http://127.0.0.1:8470"
#endif

namespace kest::ops {

namespace {

// The registry for its tenant and device only; an unreadable one counts as empty here.
registry::Registry loadRegistryLoosely(const context::Context& ctx) {
  auto reg = registry::Load(ctx.paths);
  return reg.ok() ? std::move(reg).value() : registry::Registry{};
}

// A text field of a response object; a missing or mistyped key reads as empty.
std::string field(const Json& obj, const char* key) {
  std::string out;
  if (!ReadString(obj, key, out).ok()) return "";
  return out;
}

User readUser(const Json& obj) {
  User u;
  u.tenant = field(obj, "tenant");
  u.device = field(obj, "device");
  u.subject = field(obj, "subject");
  auto it = obj.find("scopes");
  if (it != obj.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) u.scopes.push_back(s.get<std::string>());
    }
  }
  auto a = obj.find("admin");
  if (a != obj.end() && a->is_boolean()) u.admin = a->get<bool>();
  return u;
}

}  // namespace

std::string Platform() { return std::string(BuildOS()) + "-" + BuildArch(); }

std::string DefaultServerURL(const context::Context& ctx) {
  return ctx.server.empty() ? std::string(KEST_DEFAULT_SERVER) : ctx.server;
}

std::string UpdateManifestURL(const std::string& base) {
  std::string b = transport::TrimSlashes(base);
  if (b.empty()) return "";
  return b + "/v0/update/" + BuildOS() + "/" + BuildArch();
}

Status saveToken(const context::Context& ctx, const std::string& token,
                 const context::ServerEntry& issuer) {
  KEST_TRY(MkdirPrivate(ctx.paths.Home()));
  // The issuer first: a token on disk without its server would be sent to any server.
  KEST_TRY(context::SaveServerEntry(ctx.paths, issuer));
  return WriteFileAtomic(ctx.paths.TokenFile(), TrimSpace(token), 0600);
}

std::string Token(const context::Context& ctx, const std::string& base_url) {
  return ctx.creds.DeviceTokenFor(base_url);
}

transport::ServerClient ServerFor(const context::Context& ctx, const std::string& base_url,
                                  const std::string& bearer, const std::string& ca_file) {
  transport::ServerClient out(base_url, bearer.empty() ? Token(ctx, base_url) : bearer,
                              ca_file.empty() ? ctx.creds.CAFileFor(base_url) : ca_file);
  out.insecure_http = ctx.insecure_http;
  return out;
}

Status BindLegacyToken(const context::Context& ctx) {
  if (PathExists(ctx.paths.ServerFile()) || !ctx.creds.HasSavedToken()) return Ok();
  // Saved before tokens recorded their server: the server the device's projects use is the one
  // that issued it.
  return context::SaveServerEntry(ctx.paths, {projectServer(ctx), ""});
}

std::string projectServer(const context::Context& ctx) {
  auto reg = registry::Load(ctx.paths);
  if (reg.ok()) {
    for (const auto& p : reg->projects) {
      if (p.transport.type == "kest" && !p.transport.path.empty())
        return transport::TrimSlashes(p.transport.path);
    }
  }
  return transport::TrimSlashes(DefaultServerURL(ctx));
}

std::string serverBase(const context::Context& ctx) {
  if (auto issuer = ctx.creds.TokenServer(); issuer && !issuer->url.empty())
    return transport::TrimSlashes(issuer->url);
  return projectServer(ctx);
}

Result<LoginResult> Login(const context::Context& ctx, const std::string& base_url,
                          const std::string& token) {
  if (token.empty()) return Err(ErrorCode::kInvalid, "empty device token");
  registry::Registry reg = loadRegistryLoosely(ctx);

  // A CA file kept for this server still applies to a new token from it.
  context::ServerEntry issuer{transport::TrimSlashes(base_url), ctx.creds.CAFileFor(base_url)};
  transport::ServerClient server(base_url, token, issuer.ca_file);
  server.insecure_http = ctx.insecure_http;
  KEST_ASSIGN(std::optional<Json> who, server.WhoAmI());
  LoginResult out;
  if (!who) {
    // A server without identity support: reachable is the most it can tell.
    if (!server.Healthy()) return Err(ErrorCode::kUnreachable, "server_unreachable");
    KEST_TRY(saveToken(ctx, token, issuer));
    out.user.tenant = reg.tenant;
    out.user.device = reg.device;
    out.user.scopes = {"sync"};
    return out;
  }
  out.user = readUser(*who);
  if (out.user.tenant.empty()) out.user.tenant = reg.tenant;
  if (out.user.device.empty()) out.user.device = reg.device;
  KEST_TRY(saveToken(ctx, token, issuer));
  return out;
}

Status serverCall(const context::Context& ctx, const std::string& method,
                  const std::string& base_url, const std::string& path, const Json* body,
                  Json* out) {
  KEST_ASSIGN(std::optional<Json> answer, ServerFor(ctx, base_url, "").Call(method, path, body));
  if (out && answer) *out = std::move(*answer);
  return Ok();
}

Result<Json> PairingMint(const context::Context& ctx, const std::string& base_url,
                         int64_t ttl_seconds, const std::string& bearer,
                         const std::string& ca_file) {
  return ServerFor(ctx, base_url, bearer, ca_file).PairingMint(ttl_seconds);
}

Result<Json> PairingString(const context::Context& ctx, const std::string& base_url,
                           int64_t ttl_seconds, const std::string& bearer,
                           const std::string& ca_file) {
  KEST_ASSIGN(Json out, PairingMint(ctx, base_url, ttl_seconds, bearer, ca_file));
  if (out.is_object()) {
    if (auto it = out.find("code"); it != out.end() && it->is_string()) {
      // The pairing string carries the tenant key to the new device; without a key the server's
      // code goes out as it came.
      auto key = rdcrypto::LoadOrCreateTenantKey(ctx.paths.TenantKeyFile());
      if (key.ok()) *it = rdcrypto::FormatPairingString(it->get<std::string>(), *key);
    }
  }
  return out;
}

Result<Json> DevicesList(const context::Context& ctx, const std::string& base_url,
                         const std::string& bearer, const std::string& ca_file) {
  return ServerFor(ctx, base_url, bearer, ca_file).Devices();
}

Result<Json> DeviceRevoke(const context::Context& ctx, const std::string& base_url,
                          const std::string& device_id, const std::string& bearer,
                          const std::string& ca_file) {
  return ServerFor(ctx, base_url, bearer, ca_file).RevokeDevice(device_id);
}

namespace {

// The CA file named at enrolment, read and checked now: the file named may be a download that
// goes away, and a copy is kept in the home once the server took the enrolment. "" when none was
// named.
Result<std::string> readCAFile(const std::string& ca_file) {
  if (ca_file.empty()) return std::string();
  auto pem = ReadFile(ca_file);
  if (!pem.ok()) return Err(ErrorCode::kInvalid, "read CA file " + ca_file + ": " + pem.message());
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Err(ErrorCode::kInvalid, "CA file " + ca_file + " holds no PEM certificate");
  return std::move(pem).value();
}

bool revokedAnswer(const Error& e) {
  return e.code == ErrorCode::kForbidden && e.message.find("revoked") != std::string::npos;
}

}  // namespace

Result<EnrollResult> Enroll(const context::Context& ctx, const std::string& base_url,
                            const EnrollRequest& req) {
  const std::string base = transport::TrimSlashes(base_url);
  if (base.empty()) return Err(ErrorCode::kInvalid, "empty server URL");
  // Nothing is written to the home until the server took the enrolment: a failed one (a wrong
  // address, an untrusted certificate, a used code) leaves the home as it was.
  KEST_ASSIGN(std::string ca_pem, readCAFile(req.ca_file));
  const std::string ca_file = req.ca_file.empty() ? ctx.creds.CAFileFor(base) : req.ca_file;
  transport::ServerClient server(base, "", ca_file);
  server.insecure_http = ctx.insecure_http;

  registry::Registry reg = loadRegistryLoosely(ctx);
  KEST_ASSIGN(identity::Device dev, identity::LoadDevice(ctx.paths));
  if (dev.device_id.empty()) dev.device_id = identity::NewID();
  if (!req.name.empty()) dev.name = req.name;

  OrderedJson body = OrderedJson::object();
  body["device_id"] = dev.device_id;
  body["name"] = dev.name;
  body["platform"] = Platform();
  if (!req.app_version.empty()) body["app_version"] = req.app_version;
  if (!req.last_project.empty()) body["last_project"] = req.last_project;

  std::string server_code;
  std::string key_hex;
  if (!req.code.empty()) {
    std::tie(server_code, key_hex) = rdcrypto::SplitPairingString(req.code);
    if (!server_code.empty()) body["code"] = server_code;
  }

  std::string bearer;
  if (server_code.empty()) {
    bearer = !req.jwt.empty() ? req.jwt : Token(ctx, base);
    if (bearer.empty())
      return Err(
          ErrorCode::kUnauthorized,
          "no device token yet — enroll with --code <pairing-code> or --jwt <kest-jwt> first");
  }
  EnrollResult out;
  auto answer = server.Enroll(body, bearer);
  if (!answer.ok() && !server_code.empty() && revokedAnswer(answer.error())) {
    // A revoked id stays revoked on the server; a new pairing code joins this computer again
    // as a new device. The server checks the id before it spends the code, so the code is
    // still good for this second request.
    out.previous_device_id = dev.device_id;
    dev.device_id = identity::NewID();
    body["device_id"] = dev.device_id;
    answer = server.Enroll(body, bearer);
  }
  if (!answer.ok() && !server_code.empty() && answer.error().code == ErrorCode::kConflict &&
      answer.error().message.find("already enrolled") != std::string::npos &&
      ctx.creds.HasSavedToken() && ctx.creds.TokenServer() &&
      context::SameServer(ctx.creds.TokenServer()->url, base)) {
    // Enrolled before with this server and its token is kept: nothing to do, the code unspent.
    out.device_id = dev.device_id;
    out.name = dev.name;
    out.platform = Platform();
    out.status = "active";
    out.tenant = reg.tenant;
    out.already = true;
    return out;
  }
  KEST_ASSIGN(Json obj, std::move(answer));

  // The device record first: the token saved below is this id's.
  KEST_TRY(MkdirPrivate(ctx.paths.Home()));
  KEST_TRY(WriteFileAtomic(ctx.paths.DeviceFile(), identity::DeviceJson(dev), 0644));
  if (!key_hex.empty()) {
    // The key arrives with the code; storing it is best effort, the enrolment stands.
    auto key = HexDecode(key_hex);
    if (key.ok()) (void)rdcrypto::WriteTenantKey(ctx.paths.TenantKeyFile(), *key);
  }
  out.tenant = field(obj, "tenant");
  if (out.tenant.empty()) out.tenant = reg.tenant;
  if (!out.tenant.empty() && out.tenant != reg.tenant) {
    // Under the registry's lock, so a concurrent change is kept; a registry that cannot be read
    // is left as it is rather than replaced.
    std::string tenant = out.tenant;
    (void)registry::Update(ctx.paths, [&](registry::Registry& r) {
      r.tenant = tenant;
      return Ok();
    });
  }
  out.device_id = field(obj, "device_id");
  out.name = field(obj, "name");
  out.platform = field(obj, "platform");
  out.status = field(obj, "status");
  std::string token = field(obj, "token");
  std::string kept_ca = ca_file;
  if (!ca_pem.empty()) {
    KEST_TRY(WriteFileAtomic(ctx.paths.ServerCAFile(), ca_pem, 0600));
    kept_ca = ctx.paths.ServerCAFile();
  }
  if (!token.empty()) {
    KEST_TRY(saveToken(ctx, token, {base, kept_ca}));
    out.paired = true;
  }
  return out;
}

bool WhoAmIRefused(const Error& e) {
  return e.code == ErrorCode::kUnauthorized || e.code == ErrorCode::kForbidden;
}

LoginState CheckLogin(const context::Context& ctx) {
  LoginState st;
  st.server = serverBase(ctx);
  if (!ctx.creds.env_token.empty()) {
    st.kind = LoginState::kEnvironment;
    return st;
  }
  if (!ctx.creds.HasSavedToken()) return st;
  transport::ServerClient server = ServerFor(ctx, st.server, "");
  auto who = server.WhoAmI();
  if (who.ok()) {
    st.kind = LoginState::kEnrolled;
    return st;
  }
  const Error& e = who.error();
  st.cause = e.message;
  if (WhoAmIRefused(e)) {
    st.kind = LoginState::kRefused;
    return st;
  }
  switch (e.code) {
    case ErrorCode::kUnreachable: {
      st.kind = LoginState::kUnreachable;
      const std::string prefix = "server_unreachable: ";
      if (StartsWith(st.cause, prefix)) st.cause = st.cause.substr(prefix.size());
      break;
    }
    default:
      st.kind = LoginState::kError;
      break;
  }
  return st;
}

UpdateInfo UpdateCheck(const std::string& manifest_url) {
  UpdateInfo info;
  info.current = kVersion;
  info.latest = kVersion;
  if (manifest_url.empty()) {
    info.error = "no manifest url";
    return info;
  }
  auto manifest = transport::ServerClient::FetchManifest(manifest_url);
  if (!manifest.ok()) {
    info.error = manifest.message();
    return info;
  }
  auto j = ParseJsonObject(*manifest, "update manifest");
  if (!j.ok()) {
    info.error = j.message();
    return info;
  }
  std::string version;
  Status st = ReadString(*j, "version", version);
  if (!st.ok()) {
    info.error = st.message();
    return info;
  }
  if (!version.empty()) {
    info.latest = version;
    info.available = NewerVersion(version, kVersion);
  }
  return info;
}

OrderedJson UserJson(const User& u) {
  OrderedJson j = OrderedJson::object();
  j["tenant"] = u.tenant;
  if (!u.device.empty()) j["device"] = u.device;
  if (!u.subject.empty()) j["subject"] = u.subject;
  if (!u.scopes.empty()) j["scopes"] = u.scopes;
  if (u.admin) j["admin"] = true;
  return j;
}

OrderedJson LoginResultJson(const LoginResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["user"] = UserJson(r.user);
  return j;
}

OrderedJson EnrollResultJson(const EnrollResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["device_id"] = r.device_id;
  j["name"] = r.name;
  j["platform"] = r.platform;
  j["status"] = r.status;
  j["tenant"] = r.tenant;
  j["paired"] = r.paired;
  if (!r.previous_device_id.empty()) j["previous_device_id"] = r.previous_device_id;
  if (r.already) j["already_enrolled"] = true;
  return j;
}

OrderedJson UpdateInfoJson(const UpdateInfo& u) {
  OrderedJson j = OrderedJson::object();
  j["current"] = u.current;
  j["latest"] = u.latest;
  j["available"] = u.available;
  if (!u.error.empty()) j["error"] = u.error;
  return j;
}

}  // namespace kest::ops
