// Sync runs and chat archiving for the daemon and the command line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "registry/registry.h"
#include "syncengine/engine.h"
#include "transport/backend.h"

namespace kest::ops {

struct Synced {
  std::string id;
  std::string name;
  int64_t pushed = 0;
  int64_t pulled = 0;
  std::string error;  // omitted when empty
};

struct SyncResult {
  std::vector<Synced> synced;  // [] in JSON when empty
};

// Makes a project's backend from its transport; transport::New unless a test swaps it.
using BackendFactory =
    std::function<Result<std::unique_ptr<transport::Backend>>(const registry::Transport&)>;

// Pulls then pushes every project, or only the one with this id ("" for all). Fails only when the
// registry cannot be loaded; per-project failures are in each record's error.
Result<SyncResult> SyncNow(const std::string& project_id, const BackendFactory& make = {});

// Pulls and pushes one project. Never fails and never throws: a fault inside (an exception, an
// allocation failure) becomes the record's "panic: ..." error and a report on standard error, so
// the other projects still sync.
Synced syncOne(const std::string& tenant, const registry::Project& p,
               const BackendFactory& make = {});

// The engine every operation here uses: archive on, log to standard error.
syncengine::Engine newEngine(const std::string& tenant,
                             std::shared_ptr<transport::Backend> backend);

// The engine's log: "<RFC 3339 time> kest-sync: <message>" on standard error.
void engineLogf(const std::string& message);

// Hides a chat on every device ("archived" or "deleted") with this device's name as the actor.
Status ArchiveChat(const std::string& project_id, const std::string& sid,
                   const std::string& action);
Status RestoreChat(const std::string& project_id, const std::string& sid);

OrderedJson SyncedJson(const Synced& s);
OrderedJson SyncResultJson(const SyncResult& r);

}  // namespace kest::ops
