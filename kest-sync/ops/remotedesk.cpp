/*
 * Keeps a remote-desktop password for this device and passes it between devices through the sync
 * server. Provisioning reads the tenant key first, then makes sure a local password exists, seals
 * it and publishes it with the id. Connecting runs the other way: it fetches the other device's
 * record and opens the sealed text with the same tenant key, so both devices must hold that key.
 * Without the key either path stops before it contacts the server.
 */
#include "ops/remotedesk.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "ops/account.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "registry/registry.h"
#include "transport/serverclient.h"

namespace kest::ops {

// Each byte becomes two hexadecimal digits, so the result has 2 * n characters: 18 bytes give 36.
std::string randPassword(size_t n) { return HexEncode(RandomBytes(n)); }

Result<RustDeskLocal> ensureRustDeskPassword(const context::Context& ctx) {
  RustDeskLocal rec;
  // A missing, unreadable or malformed file counts as an empty record.
  if (auto data = ReadFile(ctx.paths.RustDeskFile()); data.ok()) {
    if (auto j = ParseJson(*data, ctx.paths.RustDeskFile()); j.ok() && j->is_object()) {
      if (auto it = j->find("id"); it != j->end() && it->is_string())
        rec.id = it->get<std::string>();
      if (auto it = j->find("password"); it != j->end() && it->is_string())
        rec.password = it->get<std::string>();
    }
  }
  // A stored password is reused and the file left untouched, so repeated provisioning publishes
  // the same one.
  if (!rec.password.empty()) return rec;
  rec.password = randPassword(18);
  KEST_TRY(MkdirPrivate(ctx.paths.Home()));
  OrderedJson out = OrderedJson::object();
  // The id read above is written back with the new password, since the write replaces the whole
  // file.
  out["id"] = rec.id;
  out["password"] = rec.password;
  // Mode 0600 because the password is stored here unsealed.
  KEST_TRY(WriteFileAtomic(ctx.paths.RustDeskFile(), WriteJson(out, JsonStyle::kCompact), 0600));
  return rec;
}

Result<RustDeskProvisioned> RustDeskProvision(const context::Context& ctx) {
  auto key = rdcrypto::ReadTenantKey(ctx.paths.TenantKeyFile());
  if (!key.ok())
    return Err(ErrorCode::kNotFound,
               "no tenant key — pair a device first to enable remote access (" +
                   key.error().message + ")");
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  KEST_ASSIGN(RustDeskLocal local, ensureRustDeskPassword(ctx));
  // No id is a normal outcome, not an error: the default result has provisioned false.
  if (local.id.empty()) return RustDeskProvisioned{};
  KEST_ASSIGN(std::string sealed, rdcrypto::Seal(*key, local.password));
  transport::ServerClient server = ServerFor(ctx, serverBase(ctx), "");
  KEST_TRY(server.PublishRemoteDesk(reg.device, local.id, sealed));
  return RustDeskProvisioned{local.id, true};
}

Result<RustDeskPeer> RustDeskConnect(const context::Context& ctx, const std::string& device_id) {
  auto key = rdcrypto::ReadTenantKey(ctx.paths.TenantKeyFile());
  if (!key.ok())
    return Err(ErrorCode::kNotFound,
               "no tenant key on this device — re-pair to enable remote access (" +
                   key.error().message + ")");
  transport::ServerClient server = ServerFor(ctx, serverBase(ctx), "");
  KEST_ASSIGN(std::optional<Json> record, server.DeviceRecord(device_id));
  if (!record) return Err(ErrorCode::kNotFound, "no such device " + Quote(device_id));
  const Json* found = &*record;
  // A missing or non-string field reads as "", so the single check below covers both.
  auto text = [&](const char* k) {
    auto it = found->find(k);
    return it != found->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string rid = text("rustdesk_id"), enc = text("rustdesk_secret_enc");
  if (rid.empty() || enc.empty())
    return Err(ErrorCode::kNotFound,
               "device " + Quote(device_id) + " has no remote access provisioned");
  // Opening fails when the text was sealed under another tenant key, hence the hint in the
  // message.
  auto plain = rdcrypto::Open(*key, enc);
  if (!plain.ok())
    return Err(ErrorCode::kInternal,
               "cannot open remote secret (wrong tenant key?): " + plain.error().message);
  return RustDeskPeer{rid, *plain};
}

}  // namespace kest::ops
