// Account and device operations against the sync server: login with a device token, enrolment,
// pairing codes, the tenant's devices, and the update check. The device token lives in the file
// "token" of the sync tool's home; it never appears in a message.
//
// The requests go through transport::ServerClient, whose errors carry their code: callers branch
// on Error::code (kUnreachable: no answer, kUnauthorized/kForbidden: the token was refused).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/context.h"

namespace kest::ops {

struct User {
  std::string tenant;
  std::string device;
  std::string subject;
  std::vector<std::string> scopes;
  bool admin = false;
};

struct LoginResult {
  bool ok = true;
  User user;
};

struct EnrollResult {
  bool ok = true;
  std::string device_id;
  std::string name;
  std::string platform;
  std::string status;
  std::string tenant;
  bool paired = false;  // the server issued a device token and it was saved
};

struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;
  std::string error;
};

// "linux-amd64" / "darwin-arm64": the platform this build runs on.
std::string Platform();

// The server base URL used when nothing names one: KEST_SERVER when set, else the built-in one.
std::string DefaultServerURL(const context::Context& ctx);

// The update manifest under a server: base (trailing '/' removed) + "/v0/update/<os>/<arch>";
// "" when base is empty.
std::string UpdateManifestURL(const std::string& base);

// Checks the token with the server (GET /v0/whoami) and saves it when accepted.
Result<LoginResult> Login(const context::Context& ctx, const std::string& base_url,
                          const std::string& token);

// Writes the trimmed token to the token file (mode 0600), creating the home when missing.
Status saveToken(const context::Context& ctx, const std::string& token);

// The device token: KEST_TOKEN, else the saved one, else "" (context::Credentials::DeviceToken).
std::string Token(const context::Context& ctx);

// The server of this device's projects: the first "kest" project's URL, else the default.
std::string serverBase(const context::Context& ctx);

// Sends method base+path with a JSON body (compact; none sends an empty body) and the device
// token. Only 200 succeeds; its body is decoded into out when given (unreadable: out unchanged).
// Other statuses fail with "<METHOD> <path>: <server message or status line>".
Status serverCall(const context::Context& ctx, const std::string& method,
                  const std::string& base_url, const std::string& path, const Json* body,
                  Json* out);

// Registers this device with the server: with a pairing code (or pairing string, whose tenant key
// is stored), else an identity token, else the saved device token.
Result<EnrollResult> Enroll(const context::Context& ctx, const std::string& base_url,
                            const std::string& code, const std::string& jwt,
                            const std::string& name, const std::string& app_version,
                            const std::string& last_project);

// POST /v0/pairing; ttl_seconds <= 0 lets the server choose.
Result<Json> PairingMint(const context::Context& ctx, const std::string& base_url,
                         int64_t ttl_seconds);
// GET /v0/devices.
Result<Json> DevicesList(const context::Context& ctx, const std::string& base_url);
// DELETE /v0/devices/<id>, the id escaped as one path segment.
Result<Json> DeviceRevoke(const context::Context& ctx, const std::string& base_url,
                          const std::string& device_id);

// Never fails: problems are reported in UpdateInfo::error.
UpdateInfo UpdateCheck(const std::string& manifest_url);

OrderedJson UserJson(const User& u);
OrderedJson LoginResultJson(const LoginResult& r);
OrderedJson EnrollResultJson(const EnrollResult& r);
OrderedJson UpdateInfoJson(const UpdateInfo& u);

}  // namespace kest::ops
