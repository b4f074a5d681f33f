/*
 * Serves the daemon's local HTTP API. handler() builds the route table and wraps most routes so
 * that the token check runs first, then the registry check, then the route function. A typical
 * route reads its input, calls into ops and turns the result or the Error into a JSON reply,
 * calling statusChanged() after a successful change. events() differs: it holds its connection
 * open and forwards what the hub publishes. The handlers keep a reference to the Daemon, which
 * must outlive the router.
 */
#include "control/api.h"

#include <chrono>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "ops/account.h"
#include "ops/folders.h"
#include "ops/projects.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "paths/paths.h"
#include "registry/registry.h"

namespace kest::control {

using httpd::Request;
using httpd::ResponseWriter;

void writeJSON(ResponseWriter& w, int status, const Json& body) {
  httpd::WriteJSON(w, status, body);
}
void writeJSON(ResponseWriter& w, int status, const OrderedJson& body) {
  httpd::WriteJSON(w, status, body);
}

// Gives errors one shape, for example {"error":{"code":"bad_request","message":"path required"}}.
void writeErr(ResponseWriter& w, int status, const std::string& slug, const std::string& message) {
  writeJSON(w, status, Json{{"error", Json{{"code", slug}, {"message", message}}}});
}

namespace {
// The kind's name as a reply code; invalid input is "bad_request", as the daemon always said.
const char* kindCode(ErrorCode c) {
  return c == ErrorCode::kInvalid ? "bad_request" : ErrorCodeName(c);
}
}  // namespace

UpstreamReply upstreamReply(const Error& e, Upstream route) {
  // Login has its own table: a refusal of either kind is 401, and anything but an unreachable
  // server falls to 400. A kNotFound is thus "bad_request" here but keeps its own status and code
  // on the other routes.
  if (route == Upstream::kLogin) {
    switch (e.code) {
      case ErrorCode::kUnauthorized:
      case ErrorCode::kForbidden:
        return {401, "unauthorized"};
      case ErrorCode::kUnreachable:
        return {503, "server_unreachable"};
      default:
        return {400, "bad_request"};
    }
  }
  switch (e.code) {
    // The server's own verdict on this device or request: the page tells a revoked device or a
    // stale id apart from a broken server by these.
    case ErrorCode::kUnauthorized:
    case ErrorCode::kForbidden:
    case ErrorCode::kNotFound:
    case ErrorCode::kConflict:
    case ErrorCode::kInvalid:
      return {httpd::StatusFor(e.code), kindCode(e.code)};
    case ErrorCode::kUnreachable:
      return {503, "upstream"};
    // Listed by name with no default, so a compiler that checks enum switches can point out a
    // newly added ErrorCode. It leaves the switch for the 502 below.
    case ErrorCode::kInternal:
      break;
  }
  return {502, "upstream"};
}

// The kind alone sets status and code. Unlike writeUpstreamErr, this neither looks at the route
// nor calls statusChanged().
void writeKindErr(ResponseWriter& w, const Error& e) {
  writeErr(w, httpd::StatusFor(e.code), kindCode(e.code), e.message);
}

void writeUpstreamErr(Daemon& d, ResponseWriter& w, const Error& e, Upstream route) {
  // The server refused this device's token: the next status poll asks the server again, so the
  // page hears of it without waiting for the next sync run.
  if (e.code == ErrorCode::kUnauthorized) d.statusChanged();
  UpstreamReply r = upstreamReply(e, route);
  writeErr(w, r.status, r.code, e.message);
}

httpd::Handler auth(const Daemon& d, httpd::Handler h) {
  return [&d, h = std::move(h)](Request& r, ResponseWriter& w) {
    // The whole header value is compared, so the scheme must be written exactly "Bearer" with one
    // space. The constant-time comparison keeps the reply time from showing how much of a guess
    // was right.
    if (!ConstantTimeEqual(r.Header("Authorization"), "Bearer " + d.token)) {
      writeErr(w, 401, "unauthorized", "missing or wrong local token");
      return;
    }
    h(r, w);
  };
}

httpd::Handler withRegistry(const Daemon& d, httpd::Handler h) {
  return [&d, h = std::move(h)](Request& r, ResponseWriter& w) {
    // The loaded registry is dropped again. The load is there so that an unreadable registry
    // answers 500 before the route has done anything.
    auto reg = registry::Load(d.ctx.paths);
    if (!reg.ok()) return writeErr(w, 500, "registry", "registry: " + reg.error().message);
    h(r, w);
  };
}

httpd::Handler withContour(httpd::Handler h) {
  return [h = std::move(h)](Request& r, ResponseWriter& w) {
    // Set before h runs, because a header added after h has sent its reply would come too late.
    w.header().Set("X-Kest-Contour", kContour);
    h(r, w);
  };
}

Json readBodyObject(Request& r) {
  // No size limit: the caller holds the daemon token and talks over loopback.
  auto body = httpd::ReadBody(r, std::numeric_limits<size_t>::max());
  // A body that cannot be read, is not JSON or is not an object counts as {}. Routes then see a
  // missing field: foldersAdd answers "path required", and sync goes on with an empty project id.
  if (!body.ok()) return Json::object();
  auto j = ParseJson(*body, "body");
  if (!j.ok() || !j->is_object()) return Json::object();
  return std::move(j).value();
}

std::string bodyString(const Json& body, const char* key) {
  auto it = body.find(key);
  // A value of another type counts as absent, so {"path":7} gives "".
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool loggedIn(const Daemon& d) { return !ops::Token(d.ctx, d.Base).empty(); }

Status writeSSE(ResponseWriter& w, const std::string& type, const Json& data) {
  return w.Write(formatSSE(type, data));
}

void events(Daemon& d, Request& r, ResponseWriter& w) {
  // This route is not wrapped in auth(), so it checks the token itself. The query parameter is
  // there for browsers, whose EventSource cannot set an Authorization header.
  std::string tok = httpd::BearerToken(r);
  if (tok.empty()) tok = r.Query("token");
  if (!ConstantTimeEqual(tok, d.token)) {
    writeErr(w, 401, "unauthorized", "missing or wrong local token");
    return;
  }
  // Must be settled before WriteHeader(200); after that an error status can no longer be sent.
  if (!w.CanFlush()) {
    writeErr(w, 500, "internal", "streaming unsupported");
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  Hub* hub = d.hub.get();
  // Subscribed before the hello is written, so an event published in the meantime goes to this
  // queue.
  auto q = hub->subscribe();
  // A client that goes away closes the queue, which ends the wait below at once.
  int cb = r.cancel->OnCancel([hub, q] { hub->unsubscribe(q); });
  Status st = writeSSE(w, "hello", Json{{"contour", kContour}, {"version", kVersion}});
  // Flushed after each message, or small events could sit in a buffer while the client waits.
  if (st.ok()) st = w.Flush();
  // Zero or a negative interval means the 20-second default.
  auto ping = d.PingInterval.count() > 0 ? d.PingInterval : std::chrono::milliseconds(20000);
  auto next_ping = std::chrono::steady_clock::now() + ping;
  while (st.ok() && !r.cancel->Cancelled()) {
    SseEvent ev;
    // next_ping is a fixed deadline that moves only after a ping. With 20 seconds, events at 5 and
    // 15 seconds still leave the ping due at 20.
    auto res = q->WaitUntil(ev, next_ping);
    if (res == Subscriber::Wait::kClosed) break;
    if (res == Subscriber::Wait::kTimeout) {
      // A line starting with a colon is a comment in the event stream format, and clients ignore
      // it. On a quiet stream the write also brings out a dead connection, since a failed status
      // ends the loop.
      st = w.Write(": ping\n\n");
      next_ping = std::chrono::steady_clock::now() + ping;
    } else {
      st = writeSSE(w, ev.type, *ev.data);
    }
    if (st.ok()) st = w.Flush();
  }
  // Each way out of the loop ends here. The cancel callback may already have unsubscribed q, so
  // Hub::unsubscribe has to accept the same queue twice.
  r.cancel->RemoveOnCancel(cb);
  hub->unsubscribe(q);
}

namespace {

// Answers without a token, so the reply should hold nothing that needs one.
void health(Daemon& d, Request&, ResponseWriter& w) {
  writeJSON(
      w, 200,
      Json{{"contour", kContour}, {"loggedIn", loggedIn(d)}, {"ok", true}, {"version", kVersion}});
}

void status(Daemon& d, Request&, ResponseWriter& w) {
  auto s = d.currentStatus();
  if (!s.ok()) return writeKindErr(w, s.error());
  writeJSON(w, 200, ops::StatusJson(*s));
}

void foldersList(Daemon& d, Request&, ResponseWriter& w) {
  auto s = d.currentStatus();
  if (!s.ok()) return writeKindErr(w, s.error());
  // Cut from the full status reply, so a folder looks the same here as under /v0/status.
  OrderedJson folders = ops::StatusJson(*s)["folders"];
  // Clients get an array even when the status has none, so they can loop over it without a check.
  if (!folders.is_array()) folders = OrderedJson::array();
  OrderedJson out = OrderedJson::object();
  out["folders"] = std::move(folders);
  writeJSON(w, 200, out);
}

void foldersAdd(Daemon& d, Request& r, ResponseWriter& w) {
  std::string path = bodyString(readBodyObject(r), "path");
  // Trimming only serves the test for blank input; ops gets the path as it was sent.
  if (TrimSpace(path).empty()) return writeErr(w, 400, "bad_request", "path required");
  auto res = ops::AddFolder(d.ctx, path, registry::Transport{"kest", d.Base, ""});
  if (!res.ok()) {
    // Several store projects match a folder (409): the user chooses, nothing was linked.
    return writeKindErr(w, res.error());
  }
  d.statusChanged();
  writeJSON(w, 200, ops::AddResultJson(*res));
}

// The store's projects and, for each, this device's folder of it: linked, or the one the matching
// gives it here. The sync tree links by this answer, never by another computer's path.
void storeProjects(Daemon& d, Request&, ResponseWriter& w) {
  auto list = ops::ListStoreProjects(d.ctx, registry::Transport{"kest", d.Base, ""});
  // The error goes through writeUpstreamErr, so a token the server refuses also triggers a fresh
  // status.
  if (!list.ok()) return writeUpstreamErr(d, w, list.error(), Upstream::kServer);
  writeJSON(w, 200, ops::StoreProjectsJson(*list));
}

void foldersRemove(Daemon& d, Request& r, ResponseWriter& w) {
  std::string path = bodyString(readBodyObject(r), "path");
  if (TrimSpace(path).empty()) return writeErr(w, 400, "bad_request", "path required");
  auto res = ops::RemoveFolder(d.ctx, path);
  if (!res.ok()) return writeKindErr(w, res.error());
  d.statusChanged();
  writeJSON(w, 200, ops::RemoveResultJson(*res));
}

void projectRemove(Daemon& d, Request& r, ResponseWriter& w) {
  auto res = ops::RemoveProject(d.ctx, r.Param("id"));
  if (!res.ok()) return writeKindErr(w, res.error());
  // For ops an unknown id is a success that removed nothing; the empty list is what becomes a 404
  // here.
  if (res->removed.empty()) return writeErr(w, 404, "not_found", "no such project");
  d.statusChanged();
  writeJSON(w, 200, ops::RemoveResultJson(*res));
}

void sync(Daemon& d, Request& r, ResponseWriter& w) {
  std::string project_id = bodyString(readBodyObject(r), "projectId");
  bool expected = false;
  // The exchange lets one of several simultaneous requests change syncing from false to true, and
  // only that one starts a run. A separate test and set would let two through. This function does
  // not set the flag back.
  if (d.syncing.compare_exchange_strong(expected, true)) {
    d.startManualSync(project_id);
    return writeJSON(w, 202, Json{{"started", true}});
  }
  // Still 202 with started true, so a client that ignores alreadyRunning sees success. The
  // projectId of this request is not passed on.
  writeJSON(w, 202, Json{{"alreadyRunning", true}, {"started", true}});
}

void chatArchive(Daemon& d, Request& r, ResponseWriter& w) {
  std::string action = bodyString(readBodyObject(r), "action");
  // A missing action means "archived"; any other text goes to ArchiveChat as it is, and its error
  // becomes the reply.
  if (action.empty()) action = "archived";
  std::string pid = r.Param("pid"), sid = r.Param("sid");
  Status st = ops::ArchiveChat(d.ctx, pid, sid, action);
  if (!st.ok()) return writeKindErr(w, st.error());
  d.statusChanged();
  logf("chat %s project=%s sid=%s", action.c_str(), pid.c_str(), sid.c_str());
  // Echoes the action after the default was applied, so an empty request gets "archived" back.
  writeJSON(w, 200, Json{{"action", action}, {"ok", true}, {"sid", sid}});
}

void chatRestore(Daemon& d, Request& r, ResponseWriter& w) {
  std::string pid = r.Param("pid"), sid = r.Param("sid");
  Status st = ops::RestoreChat(d.ctx, pid, sid);
  if (!st.ok()) return writeKindErr(w, st.error());
  d.statusChanged();
  logf("chat restored project=%s sid=%s", pid.c_str(), sid.c_str());
  writeJSON(w, 200, Json{{"action", "restored"}, {"ok", true}, {"sid", sid}});
}

}  // namespace

std::unique_ptr<httpd::Router> handler(Daemon& d) {
  auto rt = std::make_unique<httpd::Router>();
  rt->Use(withContour);
  using Fn = void (*)(Daemon&, Request&, ResponseWriter&);
  // f is copied into the inner lambda because it is a parameter that ends with this call; d is
  // held by reference.
  auto bind = [&d](Fn f) { return [&d, f](Request& r, ResponseWriter& w) { f(d, r, w); }; };
  // Every route that acts on this device's projects or account reads the registry first.
  auto authed = [&](Fn f) { return auth(d, withRegistry(d, bind(f))); };
  // The bare bind leaves out both checks, so health still answers when the registry cannot be
  // read.
  rt->Handle("GET", "/v0/health", bind(health));
  rt->Handle("POST", "/v0/login", authed(login));
  rt->Handle("GET", "/v0/status", authed(status));
  rt->Handle("GET", "/v0/folders", authed(foldersList));
  rt->Handle("POST", "/v0/folders", authed(foldersAdd));
  rt->Handle("DELETE", "/v0/folders", authed(foldersRemove));
  rt->Handle("DELETE", "/v0/projects/{id}", authed(projectRemove));
  rt->Handle("GET", "/v0/store/projects", authed(storeProjects));
  rt->Handle("POST", "/v0/sync", authed(sync));
  rt->Handle("POST", "/v0/projects/{pid}/chats/{sid}/archive", authed(chatArchive));
  rt->Handle("POST", "/v0/projects/{pid}/chats/{sid}/restore", authed(chatRestore));
  rt->Handle("POST", "/v0/rustdesk/provision", authed(rustdeskProvision));
  rt->Handle("GET", "/v0/rustdesk/{deviceId}", authed(rustdeskConnect));
  // Needs the token but not the registry, so an update can still be looked up when the registry is
  // damaged.
  rt->Handle("GET", "/v0/update/check", auth(d, bind(updateCheck)));
  rt->Handle("POST", "/v0/pairing", authed(pairingMint));
  rt->Handle("GET", "/v0/devices", authed(devicesList));
  rt->Handle("DELETE", "/v0/devices/{id}", authed(deviceRevoke));
  // Bound without auth(), which accepts only the header and would turn away a token in the query.
  rt->Handle("GET", "/v0/events", bind(events));
  return rt;
}

}  // namespace kest::control
