/*
 * Chooses a project's backend by its transport type: the HTTP client for "kest", a directory tree
 * at the given path for "folder", and the local store, whatever the path says, for "local" or an
 * empty type.
 */
#include "transport/open.h"

#include "base/fs.h"
#include "base/text.h"
#include "context/context.h"
#include "identity/identity.h"
#include "transport/folder.h"
#include "transport/kesthttp.h"
#include "transport/wire.h"

namespace kest::transport {

Result<std::unique_ptr<Backend>> New(const context::Context& ctx, const registry::Transport& t) {
  if (t.type == "kest") {
    if (t.path.empty()) return Err(ErrorCode::kInvalid, "kest transport needs a base URL (path)");
    // A device identity that fails to load does not stop the opening; the id stays empty.
    auto dev = identity::LoadDevice(ctx.paths);
    std::string token = ctx.creds.DeviceTokenFor(t.path, t.token);
    auto be = std::make_unique<KestHTTP>(TrimSlashes(t.path), std::move(token),
                                         dev.ok() ? dev->device_id : std::string());
    be->ca_file = ctx.creds.CAFileFor(t.path);
    be->insecure_http = ctx.insecure_http;
    return std::unique_ptr<Backend>(std::move(be));
  }
  if (t.type == "folder") {
    if (t.path.empty()) return Err(ErrorCode::kInvalid, "folder transport needs a path");
    // Folder keeps a pointer to this file system, so it has to outlive the backend.
    return std::unique_ptr<Backend>(new Folder(t.path, *ctx.fs));
  }
  if (t.type == "local" || t.type.empty()) {
    return std::unique_ptr<Backend>(new Folder(ctx.paths.LocalStore(), *ctx.fs));
  }
  return Err(ErrorCode::kInvalid, "unknown transport type " + Quote(t.type));
}

}  // namespace kest::transport
