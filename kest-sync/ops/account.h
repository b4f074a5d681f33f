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
#include "transport/serverclient.h"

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
  // The id this computer had until now, when the server had revoked it and a new id was enrolled.
  std::string previous_device_id;
  // The device was enrolled with this server before and keeps its token; the code was not used.
  bool already = false;
};

// What an enrolment sends: a pairing code (or pairing string, whose tenant key is stored), else an
// identity token, else the saved device token authenticates it.
struct EnrollRequest {
  std::string code;
  std::string jwt;
  std::string name;
  std::string app_version;
  std::string last_project;
  // A certificate file to check the server's certificate by (a self-signed server); kept in the
  // home with the server's entry once the enrolment succeeds.
  std::string ca_file;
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

// Checks the token with the server (GET /v0/whoami) and saves it, bound to base_url, when
// accepted.
Result<LoginResult> Login(const context::Context& ctx, const std::string& base_url,
                          const std::string& token);

// Writes the trimmed token to the token file (mode 0600) and issuer as the server it is bound to,
// creating the home when missing.
Status saveToken(const context::Context& ctx, const std::string& token,
                 const context::ServerEntry& issuer);

// The device token to send to base_url: KEST_TOKEN, else the saved one when base_url issued it,
// else "" (context::Credentials::DeviceTokenFor).
std::string Token(const context::Context& ctx, const std::string& base_url);

// A client for base_url with bearer, or with the device token when bearer is empty, checking the
// server's certificate by ca_file, else by the CA file kept for it.
transport::ServerClient ServerFor(const context::Context& ctx, const std::string& base_url,
                                  const std::string& bearer, const std::string& ca_file = "");

// The server of this device's projects: the first "kest" project's URL, else the default.
std::string projectServer(const context::Context& ctx);
// The server this device talks to: the one that issued its token, else projectServer.
std::string serverBase(const context::Context& ctx);

// A home whose token was saved before tokens recorded their server gets the server of its
// projects recorded as the issuer. Nothing to do otherwise.
Status BindLegacyToken(const context::Context& ctx);

// Sends method base+path with a JSON body (compact; none sends an empty body) and the device
// token. Only 200 succeeds; its body is decoded into out when given (unreadable: out unchanged).
// Other statuses fail with "<METHOD> <path>: <server message or status line>".
Status serverCall(const context::Context& ctx, const std::string& method,
                  const std::string& base_url, const std::string& path, const Json* body,
                  Json* out);

// Registers this device with the server (see EnrollRequest). On success the device record, the
// tenant key of a pairing string and a token the server issued (bound to base_url, with a copy of
// the CA file named) are saved; a failure writes nothing. A device the server has revoked is
// enrolled under a new id with a pairing code; one already enrolled with base_url and holding
// its token answers `already` without spending the code.
Result<EnrollResult> Enroll(const context::Context& ctx, const std::string& base_url,
                            const EnrollRequest& req);

// The calls below authenticate with bearer (an admin token), or with the device token when bearer
// is empty; ca_file as in ServerFor.
// POST /v0/pairing; ttl_seconds <= 0 lets the server choose.
Result<Json> PairingMint(const context::Context& ctx, const std::string& base_url,
                         int64_t ttl_seconds, const std::string& bearer = "",
                         const std::string& ca_file = "");
// The same, with "code" turned into the pairing string: the code, ".", this tenant's key (made
// when missing) in hex.
Result<Json> PairingString(const context::Context& ctx, const std::string& base_url,
                           int64_t ttl_seconds, const std::string& bearer = "",
                           const std::string& ca_file = "");
// GET /v0/devices.
Result<Json> DevicesList(const context::Context& ctx, const std::string& base_url,
                         const std::string& bearer = "", const std::string& ca_file = "");
// DELETE /v0/devices/<id>, the id escaped as one path segment.
Result<Json> DeviceRevoke(const context::Context& ctx, const std::string& base_url,
                          const std::string& device_id, const std::string& bearer = "",
                          const std::string& ca_file = "");

// How this device stands with its server, from the server's own answer to its token.
struct LoginState {
  enum Kind { kNone, kEnvironment, kEnrolled, kRefused, kUnreachable, kError } kind = kNone;
  std::string server;  // the server asked
  std::string cause;   // kRefused, kUnreachable, kError: the answer or the failure
};
// Asks the server (GET /v0/whoami) whether it takes the device token; never fails.
LoginState CheckLogin(const context::Context& ctx);
// Whether e, the failure of whoami with this device's token, says the server refuses the token
// (revoked or unknown there): kRefused of CheckLogin, the status's "refused".
bool WhoAmIRefused(const Error& e);

// Never fails: problems are reported in UpdateInfo::error.
UpdateInfo UpdateCheck(const std::string& manifest_url);

OrderedJson UserJson(const User& u);
OrderedJson LoginResultJson(const LoginResult& r);
OrderedJson EnrollResultJson(const EnrollResult& r);
OrderedJson UpdateInfoJson(const UpdateInfo& u);

}  // namespace kest::ops
