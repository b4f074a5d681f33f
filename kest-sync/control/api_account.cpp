/*
 * Answers the account, pairing, device, update and remote-desktop requests: a handler takes its
 * input from the body or a route parameter, calls one operation in ops and turns the result into
 * JSON. Errors of sync-server operations go through writeUpstreamErr, while remote-desktop errors
 * get one fixed status and code. A handler that has answered an error returns at once, so a
 * request gets one answer.
 */
#include "control/api.h"
#include "ops/account.h"
#include "ops/remotedesk.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"

namespace kest::control {

using httpd::Request;
using httpd::ResponseWriter;

void login(Daemon& d, Request& r, ResponseWriter& w) {
  std::string token = bodyString(readBodyObject(r), "device_token");
  auto res = ops::Login(d.ctx, d.Base, token);
  if (!res.ok()) return writeUpstreamErr(d, w, res.error(), Upstream::kLogin);
  // Before the event goes out, so a client that asks for the status on seeing it gets a rebuilt
  // one, not the one from before the login.
  d.statusChanged();
  publish(d.hub.get(), "login.changed",
          Json{{"device", res->user.device}, {"loggedIn", true}, {"tenant", res->user.tenant}});
  writeJSON(w, 200, ops::LoginResultJson(*res));
}

void updateCheck(Daemon& d, Request&, ResponseWriter& w) {
  writeJSON(w, 200, ops::UpdateInfoJson(ops::UpdateCheck(d.ManifestURL)));
}

void pairingMint(Daemon& d, Request& r, ResponseWriter& w) {
  Json body = readBodyObject(r);
  // Stays 0 unless ttl is a JSON integer: 600 is passed on as 600, while "600", 1.5 or a missing
  // field leave 0.
  int64_t ttl = 0;
  if (auto it = body.find("ttl"); it != body.end() && it->is_number_integer())
    ttl = it->get<int64_t>();
  auto res = ops::PairingString(d.ctx, d.Base, ttl);
  if (!res.ok()) return writeUpstreamErr(d, w, res.error(), Upstream::kServer);
  writeJSON(w, 200, *res);
}

void devicesList(Daemon& d, Request&, ResponseWriter& w) {
  auto res = ops::DevicesList(d.ctx, d.Base);
  if (!res.ok()) return writeUpstreamErr(d, w, res.error(), Upstream::kServer);
  Json out = Json::object();
  out["devices"] = std::move(res).value();
  writeJSON(w, 200, out);
}

void deviceRevoke(Daemon& d, Request& r, ResponseWriter& w) {
  auto res = ops::DeviceRevoke(d.ctx, d.Base, r.Param("id"));
  if (!res.ok()) return writeUpstreamErr(d, w, res.error(), Upstream::kServer);
  writeJSON(w, 200, *res);
}

void rustdeskProvision(Daemon& d, Request&, ResponseWriter& w) {
  auto res = ops::RustDeskProvision(d.ctx);
  if (!res.ok()) return writeErr(w, 400, "rustdesk", res.error().message);
  writeJSON(w, 200, Json{{"provisioned", res->provisioned}, {"rustdesk_id", res->id}});
}

void rustdeskConnect(Daemon& d, Request& r, ResponseWriter& w) {
  auto res = ops::RustDeskConnect(d.ctx, r.Param("deviceId"));
  if (!res.ok()) return writeErr(w, 400, "rustdesk", res.error().message);
  writeJSON(w, 200, Json{{"rustdesk_id", res->id}, {"secret", res->password}});
}

}  // namespace kest::control
