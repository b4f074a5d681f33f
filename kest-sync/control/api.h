// The control API: a small HTTP API on loopback through which local clients drive this device's
// sync tool. Every handler delegates to an operation and only maps results and errors to HTTP.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "control/daemon.h"
#include "httpd/httpd.h"

namespace kest::control {

// The router with every route, wrapped by withContour. It refers to d, which must outlive it.
std::unique_ptr<httpd::Router> handler(Daemon& d);

// Answers 401 unless Authorization is exactly "Bearer <daemon token>".
httpd::Handler auth(const Daemon& d, httpd::Handler h);
// Answers 500 "registry", naming the file, when the registry cannot be read or parsed: every route
// acting on this device's projects or account says so alike instead of failing its own way (and
// a sync is not accepted that could not run).
httpd::Handler withRegistry(const Daemon& d, httpd::Handler h);
// Sets X-Kest-Contour on every answer, before routing.
httpd::Handler withContour(httpd::Handler h);

void writeJSON(httpd::ResponseWriter& w, int status, const Json& body);
void writeJSON(httpd::ResponseWriter& w, int status, const OrderedJson& body);
// {"error": {"code": slug, "message": message}}
void writeErr(httpd::ResponseWriter& w, int status, const std::string& slug,
              const std::string& message);

// An error of the daemon's own work: the status of its kind (httpd::StatusFor) and the kind's
// name as the code ("bad_request" for invalid input, as the daemon always said).
void writeKindErr(httpd::ResponseWriter& w, const Error& e);

// How an error of a sync-server operation reaches the daemon's client. Login: a refused token
// is 401 "unauthorized", no answer 503 "server_unreachable", anything else 400 "bad_request".
// Pairing and devices: the server's refusal (unauthorized, forbidden, not_found, conflict,
// invalid) keeps its kind's status and code as writeKindErr answers it; no answer is 503 and
// anything else 502, both "upstream".
enum class Upstream { kLogin, kServer };
struct UpstreamReply {
  int status;
  const char* code;
};
UpstreamReply upstreamReply(const Error& e, Upstream route);
// writeErr with upstreamReply's status and code and the error's own message; a refused token
// makes d's status stale (statusChanged).
void writeUpstreamErr(Daemon& d, httpd::ResponseWriter& w, const Error& e, Upstream route);

// GET /v0/events: the server-sent event stream.
void events(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
// Writes one event (without flushing).
Status writeSSE(httpd::ResponseWriter& w, const std::string& type, const Json& data);

// Handlers of the account, pairing, device, update and remote-desktop routes.
void login(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void updateCheck(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void pairingMint(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void devicesList(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void deviceRevoke(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void rustdeskProvision(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);
void rustdeskConnect(Daemon& d, httpd::Request& r, httpd::ResponseWriter& w);

// The request body as an object; anything else (missing, unreadable, not an object) is {}.
Json readBodyObject(httpd::Request& r);
// A text field of the body, "" when absent or of another type.
std::string bodyString(const Json& body, const char* key);

// Whether the daemon's credentials hold a device token.
bool loggedIn(const Daemon& d);

}  // namespace kest::control
