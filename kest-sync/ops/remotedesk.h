// Remote-desktop credentials: each device keeps its remote-desktop id and password in
// "rustdesk.json"; provisioning publishes them, the password sealed with the tenant key, on this
// device's record at the sync server, and connecting fetches another device's record and unseals
// its password. The server only ever holds the sealed text.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "context/context.h"

namespace kest::ops {

struct RustDeskLocal {
  std::string id;
  std::string password;
};

struct RustDeskProvisioned {
  std::string id;  // empty when not provisioned
  bool provisioned = false;
};

struct RustDeskPeer {
  std::string id;
  std::string password;
};

// Publishes this device's id and sealed password. A device without an id is not provisioned and
// nothing is sent (the password is still generated and stored).
Result<RustDeskProvisioned> RustDeskProvision(const context::Context& ctx);
// Another device's remote-desktop id and password.
Result<RustDeskPeer> RustDeskConnect(const context::Context& ctx, const std::string& device_id);

// This device's id and password, generating and storing a password when there is none.
Result<RustDeskLocal> ensureRustDeskPassword(const context::Context& ctx);
// n random bytes as lowercase hexadecimal text.
std::string randPassword(size_t n);

}  // namespace kest::ops
