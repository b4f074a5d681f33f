// Sync runs over the registry's projects, and the chat archive operations.
#include "ops/sync.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/sys.h"
#include "base/text.h"
#include "ops/projects.h"
#include "paths/paths.h"
#include "store/names.h"
#include "transport/fileio.h"
#include "transport/open.h"

namespace kest::ops {

namespace {

// Drives sync runs and the upkeep around them. SyncNow takes the home's lock, loads the registry,
// hands each chosen project to syncOne and stores the outcome through RecordLastSync, where
// LoadLastSync finds it. syncOne pulls before it pushes and turns failures into text in its
// record, so one project does not stop the next. Archiving and restoring both go through
// chatTarget, which resolves the project, session id and engine. The rest walks the conflicts
// directory, sweeps leases in folder stores and renders results as JSON.
void writeStderr(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The call stack where the fault was caught, one frame a line.
std::string callStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  // backtrace_symbols allocates the pointers and the strings as one block, so this single free
  // releases both; the names have to be copied into out before it.
  std::free(names);
  if (!out.empty()) out.pop_back();
  return out;
}

// Stores the error before building the report, so a failure while formatting or collecting the
// stack still leaves it in the record. An exception escaping a noexcept function would end the
// process, hence the catch-all.
void reportFault(Synced& rec, const std::string& what) noexcept {
  try {
    rec.error = "panic: " + what;
    writeStderr(Sprintf("kest-sync: sync panic in project %s (%s): %s\n%s\n",
                        Quote(rec.name).c_str(), rec.id.c_str(), what.c_str(),
                        callStack().c_str()));
  } catch (...) {
    // Out of memory even for the report: the record keeps what it has.
  }
}

// Owns copies of the registry and the project, so it stays valid after chatTarget's locals are
// gone.
struct ChatTarget {
  registry::Registry reg;
  registry::Project project;
  syncengine::Engine engine;
};

// Checks the project first and the session id second, so an unknown project gives kNotFound and a
// malformed id kInvalid before an engine is made. op only prefixes the invalid id message.
Result<ChatTarget> chatTarget(const context::Context& ctx, const std::string& project_id,
                              const std::string& sid, const char* op) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  const registry::Project* p = registry::ByID(reg, project_id);
  if (p == nullptr) return Err(ErrorCode::kNotFound, "no such project " + Quote(project_id));
  if (!store::ValidElement(sid))
    return Err(ErrorCode::kInvalid, std::string(op) + ": invalid session id " + Quote(sid));
  KEST_ASSIGN(syncengine::Engine engine, EngineFor(ctx, reg.tenant, p->transport));
  return ChatTarget{reg, *p, std::move(engine)};
}

}  // namespace

Synced syncOne(const context::Context& ctx, const std::string& tenant, const registry::Project& p,
               const BackendFactory& make) {
  // Declared outside the try block, so whatever was filled in before an exception is still
  // returned.
  Synced rec;
  rec.id = p.project_id;
  rec.name = p.name;
  try {
    auto made = EngineFor(ctx, tenant, p.transport, {}, make);
    if (!made.ok()) {
      rec.error = made.message();
      return rec;
    }
    const syncengine::Engine& eng = *made;
    syncengine::RunResult pulled = eng.Pull(p);
    rec.conflicts = pulled.conflicts;
    rec.merges = pulled.merges;
    rec.failed_chats = pulled.failed_chats;
    rec.pulled = static_cast<int64_t>(pulled.names.size());
    if (!pulled.ok()) rec.error = "pull: " + pulled.message();
    // A chat that failed to pull fails alone: this device's other chats still go out (the push
    // compares by content, so it never overwrites turns it has not seen). Only a pull that could
    // not even list the store stops the run.
    if (!pulled.ok() && pulled.failed.empty()) return rec;
    syncengine::RunResult pushed = eng.Push(p);
    // Added to the pull's counts, not assigned: 1 conflict in the pull and 2 in the push give 3.
    rec.conflicts += pushed.conflicts;
    rec.merges += pushed.merges;
    rec.failed_chats += pushed.failed_chats;
    if (!pushed.ok()) {
      std::string push_err = "push: " + pushed.message();
      // Keeps both failures when both halves had one, as "pull: a; push: b".
      rec.error = rec.error.empty() ? push_err : rec.error + "; " + push_err;
    }
    rec.pushed = static_cast<int64_t>(pushed.names.size());
    // A push refreshes this device's entry of the project's record (best effort).
    if (rec.pushed > 0) {
      store::ProjectDevice entry = DeviceEntry(ctx, p);
      // Skipped when the entry has no device name; a failed write is dropped and leaves rec.error
      // as it was.
      if (!entry.device.empty()) (void)eng.backend->WriteProjectDevice(tenant, p.project_id, entry);
    }
  } catch (const std::exception& e) {
    reportFault(rec, e.what());
  } catch (...) {
    reportFault(rec, "unknown exception");
  }
  return rec;
}

Result<SyncResult> SyncNow(const context::Context& ctx, const std::string& project_id,
                           const BackendFactory& make, std::chrono::milliseconds wait) {
  // Taken before the registry is loaded, so the run works from the registry as it stands after the
  // wait. If either step fails, the previous last-sync record stays untouched.
  KEST_ASSIGN(SyncLock lock, LockSyncs(ctx, wait));
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  SyncResult res;
  for (const auto& p : reg.projects) {
    if (!project_id.empty() && p.project_id != project_id) continue;
    res.synced.push_back(syncOne(ctx, reg.tenant, p, make));
  }
  // Only the first failing project, in registry order, reaches the last-sync record, prefixed with
  // its name; the others are found in their own records.
  std::string error;
  for (const auto& s : res.synced) {
    if (!s.error.empty()) {
      error = s.name + ": " + s.error;
      break;
    }
  }
  RecordLastSync(ctx, error);
  return res;
}

// Replaces the whole file, so a run without an error also clears the one recorded before it.
void RecordLastSync(const context::Context& ctx, const std::string& error) {
  OrderedJson j = OrderedJson::object();
  j["time"] = FormatRfc3339(ctx.clock->NowUnix());
  if (!error.empty()) j["error"] = error;
  (void)WriteFileAtomic(ctx.paths.LastSyncFile(), WriteJson(j, JsonStyle::kIndented) + "\n", 0600);
}

std::optional<LastSync> LoadLastSync(const context::Context& ctx) {
  auto text = ReadFile(ctx.paths.LastSyncFile());
  if (!text.ok()) return std::nullopt;
  auto j = ParseJsonObject(*text, "last sync");
  if (!j.ok()) return std::nullopt;
  LastSync out;
  // The time is mandatory: an empty one discards the record, while an empty error is accepted and
  // means a clean run.
  if (!ReadString(*j, "time", out.time).ok() || !ReadString(*j, "error", out.error).ok() ||
      out.time.empty())
    return std::nullopt;
  return out;
}

Status ArchiveChat(const context::Context& ctx, const std::string& project_id,
                   const std::string& sid, const std::string& action) {
  KEST_ASSIGN(ChatTarget t, chatTarget(ctx, project_id, sid, "archive"));
  // The action goes to the engine as given, with this device's name and the current time.
  return t.engine.ArchiveChat(t.project, sid, action, t.reg.device, NowUnix());
}

Status RestoreChat(const context::Context& ctx, const std::string& project_id,
                   const std::string& sid) {
  KEST_ASSIGN(ChatTarget t, chatTarget(ctx, project_id, sid, "restore"));
  return t.engine.RestoreChat(t.project, sid, t.reg.device, NowUnix());
}

namespace {

// "<name>.<stamp>-<tag>.conflict" with stamp an RFC 3339 time whose ":" became "-".
ConflictCopy describeCopy(const std::string& project, const std::string& rel,
                          const std::string& path, int64_t mod_time) {
  constexpr std::string_view kSuffix = ".conflict";
  constexpr size_t kTag = 9, kStamp = 20;  // "-" and 8 hex digits; "2006-01-02T15-04-05Z"
  // The fallback for names that do not fit the pattern: the full relative name, with the file's
  // modification time as the time kept.
  ConflictCopy c{project, rel, FormatRfc3339(mod_time), path};
  // Needs rel to end in ".conflict", which collectCopies has checked; with a shorter name the
  // subtraction would wrap around.
  std::string s = rel.substr(0, rel.size() - kSuffix.size());
  // Requires at least 31 characters (one of file name, a dot, 20 of stamp, 9 of tag), which keeps
  // the index computations here and below in range.
  if (s.size() <= kTag + kStamp + 1 || s[s.size() - kTag] != '-') return c;
  std::string stamp = s.substr(s.size() - kTag - kStamp, kStamp);
  if (s[s.size() - kTag - kStamp - 1] != '.' || stamp[10] != 'T') return c;
  stamp[13] = ':';
  stamp[16] = ':';
  // For "a.jsonl.2006-01-02T15-04-05Z-0a1b2c3d", 37 characters long, the stamp starts at 37 - 9 -
  // 20 = 8 and the dot is at 7, so the file is "a.jsonl" and the time 2006-01-02T15:04:05Z.
  c.file = s.substr(0, s.size() - kTag - kStamp - 1);
  c.time = stamp;
  return c;
}

// Walks the tree depth first, with rel as the path below root ("" at the top). A directory is
// entered even if its name ends in ".conflict", and symlinks are not listed as copies. One
// unreadable subdirectory fails the whole walk, though out keeps what was found so far.
Status collectCopies(const std::string& project, const std::string& root, const std::string& rel,
                     std::vector<ConflictCopy>& out) {
  std::string dir = rel.empty() ? root : JoinPath(root, rel);
  KEST_ASSIGN(auto entries, transport::ReadDirStat(dir));
  for (const auto& en : entries) {
    std::string name = rel.empty() ? en.name : rel + "/" + en.name;
    if (en.is_dir) {
      KEST_TRY(collectCopies(project, root, name, out));
    } else if (!en.is_symlink && EndsWith(en.name, ".conflict")) {
      out.push_back(describeCopy(project, name, JoinPath(root, name), en.mod_time));
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<ConflictCopy>> ListConflicts(const std::string& dir) {
  std::vector<ConflictCopy> out;
  if (!IsDir(dir)) return out;
  KEST_ASSIGN(auto projects, transport::ReadDirStat(dir));
  for (const auto& en : projects) {
    // First-level directory names are taken as project ids, so loose files beside them are passed
    // over.
    if (!en.is_dir) continue;
    KEST_TRY(collectCopies(en.name, JoinPath(dir, en.name), "", out));
  }
  return out;
}

int64_t CountConflicts(const std::string& dir, const std::string& project_id) {
  std::string root = JoinPath(dir, project_id);
  // An empty id is turned away because root could then be dir itself, and the copies of every
  // project would be counted.
  if (project_id.empty() || !IsDir(root)) return 0;
  std::vector<ConflictCopy> copies;
  // A walk that fails partway gives 0, not the partial count.
  if (!collectCopies(project_id, root, "", copies).ok()) return 0;
  return static_cast<int64_t>(copies.size());
}

OrderedJson ConflictsJson(const std::vector<ConflictCopy>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& c : list) {
    OrderedJson j = OrderedJson::object();
    j["project"] = c.project;
    j["file"] = c.file;
    j["time"] = c.time;
    j["path"] = c.path;
    arr.push_back(std::move(j));
  }
  OrderedJson j = OrderedJson::object();
  j["conflicts"] = std::move(arr);
  return j;
}

OrderedJson SyncedJson(const Synced& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["pushed"] = s.pushed;
  j["pulled"] = s.pulled;
  if (s.conflicts != 0) j["conflicts"] = s.conflicts;
  if (s.merges != 0) j["merges"] = s.merges;
  if (s.failed_chats != 0) j["failedChats"] = s.failed_chats;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

OrderedJson SyncResultJson(const SyncResult& r) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : r.synced) list.push_back(SyncedJson(s));
  OrderedJson j = OrderedJson::object();
  j["synced"] = std::move(list);
  return j;
}

Result<int> SweepLeases(const context::Context& ctx) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::set<std::string> swept;
  int removed = 0;
  for (const auto& p : reg.projects) {
    const auto& t = p.transport;
    if (t.type != "folder" && t.type != "local") continue;
    // Two projects in the same folder share a key, so the second is skipped. The newline keeps
    // type and path apart within the key.
    if (!swept.insert(t.type + "\n" + t.path).second) continue;
    auto be = transport::New(ctx, t);
    // A store that cannot be opened is already in swept, so a later project using it does not try
    // again.
    if (!be.ok()) continue;
    auto n = (*be)->SweepLeases(reg.tenant);
    if (n.ok()) removed += *n;
  }
  return removed;
}

}  // namespace kest::ops
