// Which backend serves a project: the one place that knows every implementation of Backend.
#pragma once

#include <memory>

#include "base/result.h"
#include "context/context.h"
#include "registry/registry.h"
#include "transport/backend.h"

namespace kest::transport {

// The backend of a project's transport. A sync server is sent the transport's own token, else
// the device token of ctx (context::Credentials::DeviceToken); "local" is the home's local store.
Result<std::unique_ptr<Backend>> New(const context::Context& ctx, const registry::Transport& t);

}  // namespace kest::transport
