// Sync runs and chat archiving for the daemon and the command line.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ops/engine.h"
#include "registry/registry.h"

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

// Pulls then pushes every project, or only the one with this id ("" for all). Fails only when the
// registry cannot be loaded; per-project failures are in each record's error.
Result<SyncResult> SyncNow(const std::string& project_id, const BackendFactory& make = {});

// Pulls and pushes one project. Never fails and never throws: a fault inside (an exception, an
// allocation failure) becomes the record's "panic: ..." error and a report on standard error, so
// the other projects still sync.
Synced syncOne(const std::string& tenant, const registry::Project& p,
               const BackendFactory& make = {});

// Hides a chat on every device ("archived" or "deleted") with this device's name as the actor.
Status ArchiveChat(const std::string& project_id, const std::string& sid,
                   const std::string& action);
Status RestoreChat(const std::string& project_id, const std::string& sid);

OrderedJson SyncedJson(const Synced& s);
OrderedJson SyncResultJson(const SyncResult& r);

}  // namespace kest::ops
