// The one place a sync engine is configured, for the command line and the daemon alike: callers
// choose only what really differs between them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/result.h"
#include "context/context.h"
#include "ops/synclock.h"
#include "registry/registry.h"
#include "syncengine/engine.h"
#include "transport/backend.h"

namespace kest::ops {

// Makes a project's backend from its transport; transport::New with the context unless a test
// swaps it.
using BackendFactory =
    std::function<Result<std::unique_ptr<transport::Backend>>(const registry::Transport&)>;

// The engine's log: "<RFC 3339 time> kest-sync: <message>" on standard error.
void engineLogf(const std::string& message);

struct EngineOptions {
  // Chats hidden on another device are moved into the local archive by a pull; off leaves them
  // where they are (only the pull leaves them out).
  bool archive = true;
  // Progress lines; empty is silent.
  syncengine::LogFn log = engineLogf;
  // Transcript names ("<sid>.jsonl") the run leaves alone, such as the chat being written.
  std::set<std::string> exclude;
  // How long to wait for another sync of the same home (see synclock.h).
  std::chrono::milliseconds lock_wait = syncwait::kCommandLine;
  // Transfers kept in flight on a store that allows it (0: the engine's default).
  int transfers = 0;
};

// An engine over backend with the directories of ctx's home and the system's push settings. It
// takes no lock: for tests and benchmarks over a backend of their own.
syncengine::Engine EngineFor(const context::Context& ctx, const std::string& tenant,
                             std::shared_ptr<transport::Backend> backend, EngineOptions opts = {});

// The same over a backend made from transport, holding the home's sync lock (LockSyncs with
// opts.lock_wait) as long as the engine lives: every run of push, pull, sync, the hooks and the
// daemon gets its engine here. Fails when the lock is busy or the backend cannot be made.
Result<syncengine::Engine> EngineFor(const context::Context& ctx, const std::string& tenant,
                                     const registry::Transport& transport, EngineOptions opts = {},
                                     const BackendFactory& make = {});

}  // namespace kest::ops
