#include "ops/account.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/version.h"
#include "httpc/httpc.h"
#include "identity/identity.h"
#include "ops/status.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "registry/registry.h"
#include "transport/kesthttp.h"

#ifndef KEST_DEFAULT_SERVER
#define KEST_DEFAULT_SERVER "http://127.0.0.1:8470"
#endif

namespace kest::ops {

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The registry for its tenant and device only; an unreadable one counts as empty here.
registry::Registry loadRegistryLoosely() {
  auto reg = registry::Load();
  return reg.ok() ? std::move(reg).value() : registry::Registry{};
}

// A response body read as an object; anything else reads as an empty object.
Json bodyObject(const httpc::Response& resp) {
  auto j = ParseJson(resp.body, "response");
  if (!j.ok() || !j->is_object()) return Json::object();
  return std::move(j).value();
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

httpc::Client accountClient(int64_t timeout_ms) {
  httpc::Options o;
  o.timeout_ms = timeout_ms;
  o.connect_timeout_ms = timeout_ms;
  return httpc::Client(o);
}

}  // namespace

std::string Platform() { return std::string(BuildOS()) + "-" + BuildArch(); }

std::string DefaultServerURL() {
  std::string env = GetEnv("KEST_SERVER");
  return env.empty() ? std::string(KEST_DEFAULT_SERVER) : env;
}

std::string UpdateManifestURL(const std::string& base) {
  std::string b = trimSlashes(base);
  if (b.empty()) return "";
  return b + "/v0/update/" + BuildOS() + "/" + BuildArch();
}

Status saveToken(const std::string& token) {
  KEST_TRY(MkdirAll(paths::Home(), 0755));
  return WriteFileAtomic(paths::TokenFile(), TrimSpace(token), 0600);
}

std::string Token() {
  auto t = ReadFile(paths::TokenFile());
  return t.ok() ? TrimSpace(*t) : std::string();
}

std::string serverBase() {
  auto reg = registry::Load();
  if (reg.ok()) {
    for (const auto& p : reg->projects) {
      if (p.transport.type == "kest" && !p.transport.path.empty())
        return trimSlashes(p.transport.path);
    }
  }
  return trimSlashes(DefaultServerURL());
}

Result<LoginResult> Login(const std::string& base_url, const std::string& token) {
  std::string base = trimSlashes(base_url);
  if (token.empty()) return Err("empty device token");
  registry::Registry reg = loadRegistryLoosely();

  httpc::Client client = accountClient(kAccountTimeoutMs);
  httpc::Request req;
  req.url = base + "/v0/whoami";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto resp = client.Do(req);
  if (!resp.ok()) return Err("server_unreachable: " + resp.message());

  LoginResult out;
  switch (resp->status) {
    case 200: {
      out.user = readUser(bodyObject(*resp));
      if (out.user.tenant.empty()) out.user.tenant = reg.tenant;
      if (out.user.device.empty()) out.user.device = reg.device;
      KEST_TRY(saveToken(token));
      return out;
    }
    case 401:
    case 403:
      return Err("unauthorized: server rejected the token");
    case 404:
    case 405:
      // A server without identity support: reachable is the most it can tell.
      if (!probe(base)) return Err("server_unreachable");
      KEST_TRY(saveToken(token));
      out.user.tenant = reg.tenant;
      out.user.device = reg.device;
      out.user.scopes = {"sync"};
      return out;
    default:
      return Err("whoami: " + resp->StatusLine());
  }
}

Status serverCall(const std::string& method, const std::string& base_url, const std::string& path,
                  const Json* body, Json* out) {
  std::string base = trimSlashes(base_url);
  if (base.empty()) return Err("empty server URL");
  httpc::Client client = accountClient(kAccountTimeoutMs);
  httpc::Request req;
  req.method = method;
  req.url = base + path;
  if (body) req.body = WriteJson(*body, JsonStyle::kCompact);
  req.headers.emplace_back("Content-Type", "application/json");
  std::string tok = Token();
  if (!tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + tok);
  auto resp = client.Do(req);
  if (!resp.ok()) return Err("server_unreachable: " + resp.message());
  if (resp->status == 200) {
    if (out) {
      auto j = ParseJson(resp->body, "response");
      if (j.ok()) *out = std::move(j).value();
    }
    return Ok();
  }
  std::string msg = field(bodyObject(*resp), "message");
  if (msg.empty()) msg = resp->StatusLine();
  return Err(method + " " + path + ": " + msg);
}

Result<Json> PairingMint(const std::string& base_url, int64_t ttl_seconds) {
  Json body = Json::object();
  if (ttl_seconds > 0) body["ttl"] = ttl_seconds;
  Json out = Json::object();
  KEST_TRY(serverCall("POST", base_url, "/v0/pairing", &body, &out));
  return out;
}

Result<Json> DevicesList(const std::string& base_url) {
  Json out = Json::array();
  KEST_TRY(serverCall("GET", base_url, "/v0/devices", nullptr, &out));
  return out;
}

Result<Json> DeviceRevoke(const std::string& base_url, const std::string& device_id) {
  Json out = Json::object();
  KEST_TRY(serverCall("DELETE", base_url,
                      "/v0/devices/" + transport::KestHTTP::escapeSegment(device_id), nullptr,
                      &out));
  return out;
}

Result<EnrollResult> Enroll(const std::string& base_url, const std::string& code,
                            const std::string& jwt, const std::string& name,
                            const std::string& app_version, const std::string& last_project) {
  std::string base = trimSlashes(base_url);
  if (base.empty()) return Err("empty server URL");
  registry::Registry reg = loadRegistryLoosely();
  KEST_ASSIGN(identity::Device dev, identity::EnsureDevice(name));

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
      if (key.ok()) (void)rdcrypto::WriteTenantKey(paths::TenantKeyFile(), *key);
    }
    if (!server_code.empty()) body["code"] = server_code;
  }

  httpc::Request req;
  req.method = "POST";
  req.url = base + "/v0/devices";
  req.headers.emplace_back("Content-Type", "application/json");
  if (server_code.empty()) {
    std::string bearer = !jwt.empty() ? jwt : Token();
    if (bearer.empty())
      return Err(
          "no device token yet — enroll with --code <pairing-code> or --jwt <kest-jwt> first");
    req.headers.emplace_back("Authorization", "Bearer " + bearer);
  }
  req.body = WriteJson(body, JsonStyle::kCompact);

  httpc::Client client = accountClient(kAccountTimeoutMs);
  auto resp = client.Do(req);
  if (!resp.ok()) return Err("server_unreachable: " + resp.message());
  Json obj = bodyObject(*resp);
  if (resp->status != 200) {
    std::string msg = field(obj, "message");
    if (msg.empty()) msg = resp->StatusLine();
    return Err("enroll failed: " + msg);
  }

  EnrollResult out;
  out.tenant = field(obj, "tenant");
  if (out.tenant.empty()) out.tenant = reg.tenant;
  if (!out.tenant.empty() && out.tenant != reg.tenant) {
    // Under the registry's lock, so a concurrent change is kept; a registry that cannot be read
    // is left as it is rather than replaced.
    std::string tenant = out.tenant;
    (void)registry::Update([&](registry::Registry& r) {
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
    KEST_TRY(saveToken(token));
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
  httpc::Client client = accountClient(kManifestTimeoutMs);
  httpc::Request req;
  req.url = manifest_url;
  auto resp = client.Do(req);
  if (!resp.ok()) {
    info.error = resp.message();
    return info;
  }
  if (resp->status != 200) {
    info.error = resp->StatusLine();
    return info;
  }
  auto j = ParseJsonObject(resp->body, "update manifest");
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
