#include "control/api.h"

namespace kest::control {

using httpd::Request;
using httpd::ResponseWriter;

// Filled in as the account operations land.
void login(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 500, "internal", "login: unavailable");
}
void updateCheck(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 500, "internal", "unavailable");
}
void pairingMint(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 500, "internal", "unavailable");
}
void devicesList(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 500, "internal", "unavailable");
}
void deviceRevoke(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 500, "internal", "unavailable");
}
void rustdeskProvision(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 400, "rustdesk", "unavailable");
}
void rustdeskConnect(Daemon&, Request&, ResponseWriter& w) {
  writeErr(w, 400, "rustdesk", "unavailable");
}

}  // namespace kest::control
