#include "ops/account.h"

#include "base/crypto.h"
#include "base/fs.h"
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

Status saveToken(const context::Context& ctx, const std::string& token) {
  KEST_TRY(MkdirPrivate(ctx.paths.Home()));
  return WriteFileAtomic(ctx.paths.TokenFile(), TrimSpace(token), 0600);
}

std::string Token(const context::Context& ctx) { return ctx.creds.DeviceToken(); }

std::string serverBase(const context::Context& ctx) {
  auto reg = registry::Load(ctx.paths);
  if (reg.ok()) {
    for (const auto& p : reg->projects) {
      if (p.transport.type == "kest" && !p.transport.path.empty())
        return transport::TrimSlashes(p.transport.path);
    }
  }
  return transport::TrimSlashes(DefaultServerURL(ctx));
}

Result<LoginResult> Login(const context::Context& ctx, const std::string& base_url,
                          const std::string& token) {
  if (token.empty()) return Err(ErrorCode::kInvalid, "empty device token");
  registry::Registry reg = loadRegistryLoosely(ctx);

  transport::ServerClient server(base_url, token);
  KEST_ASSIGN(std::optional<Json> who, server.WhoAmI());
  LoginResult out;
  if (!who) {
    // A server without identity support: reachable is the most it can tell.
    if (!server.Healthy()) return Err(ErrorCode::kUnreachable, "server_unreachable");
    KEST_TRY(saveToken(ctx, token));
    out.user.tenant = reg.tenant;
    out.user.device = reg.device;
    out.user.scopes = {"sync"};
    return out;
  }
  out.user = readUser(*who);
  if (out.user.tenant.empty()) out.user.tenant = reg.tenant;
  if (out.user.device.empty()) out.user.device = reg.device;
  KEST_TRY(saveToken(ctx, token));
  return out;
}

Status serverCall(const context::Context& ctx, const std::string& method,
                  const std::string& base_url, const std::string& path, const Json* body,
                  Json* out) {
  KEST_ASSIGN(std::optional<Json> answer,
              transport::ServerClient(base_url, Token(ctx)).Call(method, path, body));
  if (out && answer) *out = std::move(*answer);
  return Ok();
}

Result<Json> PairingMint(const context::Context& ctx, const std::string& base_url,
                         int64_t ttl_seconds) {
  return transport::ServerClient(base_url, Token(ctx)).PairingMint(ttl_seconds);
}

Result<Json> DevicesList(const context::Context& ctx, const std::string& base_url) {
  return transport::ServerClient(base_url, Token(ctx)).Devices();
}

Result<Json> DeviceRevoke(const context::Context& ctx, const std::string& base_url,
                          const std::string& device_id) {
  return transport::ServerClient(base_url, Token(ctx)).RevokeDevice(device_id);
}

Result<EnrollResult> Enroll(const context::Context& ctx, const std::string& base_url,
                            const std::string& code, const std::string& jwt,
                            const std::string& name, const std::string& app_version,
                            const std::string& last_project) {
  transport::ServerClient server(base_url, "");
  if (server.BaseURL().empty()) return Err(ErrorCode::kInvalid, "empty server URL");
  registry::Registry reg = loadRegistryLoosely(ctx);
  KEST_ASSIGN(identity::Device dev, identity::EnsureDevice(ctx.paths, name));

  OrderedJson body = OrderedJson::object();
  body["device_id"] = dev.device_id;
  body["name"] = dev.name;
  body["platform"] = Platform();
  if (!app_version.empty()) body["app_version"] = app_version;
  if (!last_project.empty()) body["last_project"] = last_project;

  std::string server_code;
  if (!code.empty()) {
    auto [c, key_hex] = rdcrypto::SplitPairingString(code);
    server_code = c;
    if (!key_hex.empty()) {
      // The key arrives with the code; storing it is best effort, the enrolment goes on.
      auto key = HexDecode(key_hex);
      if (key.ok()) (void)rdcrypto::WriteTenantKey(ctx.paths.TenantKeyFile(), *key);
    }
    if (!server_code.empty()) body["code"] = server_code;
  }

  std::string bearer;
  if (server_code.empty()) {
    bearer = !jwt.empty() ? jwt : Token(ctx);
    if (bearer.empty())
      return Err(
          ErrorCode::kUnauthorized,
          "no device token yet — enroll with --code <pairing-code> or --jwt <kest-jwt> first");
  }
  KEST_ASSIGN(Json obj, server.Enroll(body, bearer));

  EnrollResult out;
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
  if (!token.empty()) {
    KEST_TRY(saveToken(ctx, token));
    out.paired = true;
  }
  return out;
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
    info.available = version != kVersion;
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
