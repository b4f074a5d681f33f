// Sync runs and chat archiving for the daemon and the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ops/engine.h"
#include "ops/synclock.h"
#include "registry/registry.h"

namespace kest::ops {

struct Synced {
  std::string id;
  std::string name;
  int64_t pushed = 0;
  int64_t pulled = 0;
  // Omitted from JSON when 0, so a clean run's record reads as before.
  int64_t conflicts = 0;     // local versions kept in the conflicts directory
  int64_t merges = 0;        // transcripts merged from diverged versions
  int64_t failed_chats = 0;  // chats left incomplete in the store or here ("failedChats")
  std::string error;         // omitted when empty
};

struct SyncResult {
  std::vector<Synced> synced;  // [] in JSON when empty
};

// Pulls then pushes every project, or only the one with this id ("" for all), holding the home's
// sync lock for the whole run (waiting up to wait for it). Fails only when the lock stays busy or
// the registry cannot be loaded; per-project failures are in each record's error.
Result<SyncResult> SyncNow(const context::Context& ctx, const std::string& project_id,
                           const BackendFactory& make = {},
                           std::chrono::milliseconds wait = syncwait::kCommandLine);

// Pulls and pushes one project. Never fails and never throws: a fault inside (an exception, an
// allocation failure) becomes the record's "panic: ..." error and a report on standard error, so
// the other projects still sync.
Synced syncOne(const context::Context& ctx, const std::string& tenant, const registry::Project& p,
               const BackendFactory& make = {});

// Hides a chat on every device ("archived" or "deleted") with this device's name as the actor.
Status ArchiveChat(const context::Context& ctx, const std::string& project_id,
                   const std::string& sid, const std::string& action);
Status RestoreChat(const context::Context& ctx, const std::string& project_id,
                   const std::string& sid);

// A local version of a chat file kept when another device's version replaced or merged into it.
struct ConflictCopy {
  std::string project;  // project id
  std::string file;     // the chat file's name in the assistant's directory
  std::string time;     // when it was kept (RFC 3339)
  std::string path;     // the copy itself
};

// The conflict copies under dir (the home's conflicts directory), by project and name; none when
// the directory does not exist.
Result<std::vector<ConflictCopy>> ListConflicts(const std::string& dir);
// {"conflicts":[{"project","file","time","path"}...]}
OrderedJson ConflictsJson(const std::vector<ConflictCopy>& list);
// How many conflict copies dir holds for one project; 0 when none or unreadable (status only
// reports it, so a damaged directory must not fail the status).
int64_t CountConflicts(const std::string& dir, const std::string& project_id);

// When the last sync run of this home ended, and its error ("" when every project synced).
struct LastSync {
  std::string time;  // RFC 3339
  std::string error;
};
// Records a run that ended now; best effort, a run is not failed by its record.
void RecordLastSync(const context::Context& ctx, const std::string& error);
// None when no run was recorded or the record cannot be read.
std::optional<LastSync> LoadLastSync(const context::Context& ctx);

// Removes the stale leases in the stores this device reaches through folders (shared folders and
// the local store), each store once; a sync server sweeps its own. Answers how many were removed;
// fails only when the registry cannot be loaded (a store out of reach is passed over).
Result<int> SweepLeases(const context::Context& ctx);

OrderedJson SyncedJson(const Synced& s);
OrderedJson SyncResultJson(const SyncResult& r);

}  // namespace kest::ops
