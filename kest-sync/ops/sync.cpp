// Sync runs over the registry's projects, and the chat archive operations.
#include "ops/sync.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/sys.h"
#include "base/text.h"

namespace kest::ops {

namespace {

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
  std::free(names);
  if (!out.empty()) out.pop_back();
  return out;
}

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

// A session id names files in the assistant's directory, the archive and the store; it must be
// one plain path element.
bool validSid(const std::string& sid) {
  return !sid.empty() && sid != "." && sid != ".." &&
         sid.find_first_of(std::string("/\\\0", 3)) == std::string::npos && IsValidUtf8(sid);
}

struct ChatTarget {
  registry::Registry reg;
  registry::Project project;
  syncengine::Engine engine;
};

Result<ChatTarget> chatTarget(const std::string& project_id, const std::string& sid,
                              const char* op) {
  KEST_ASSIGN(registry::Registry reg, registry::Load());
  const registry::Project* p = registry::ByID(reg, project_id);
  if (p == nullptr) return Err("no such project " + Quote(project_id));
  if (!validSid(sid)) return Err(std::string(op) + ": invalid session id " + Quote(sid));
  KEST_ASSIGN(syncengine::Engine engine, EngineFor(reg.tenant, p->transport));
  return ChatTarget{reg, *p, std::move(engine)};
}

}  // namespace

Synced syncOne(const std::string& tenant, const registry::Project& p, const BackendFactory& make) {
  Synced rec;
  rec.id = p.project_id;
  rec.name = p.name;
  try {
    auto made = EngineFor(tenant, p.transport, {}, make);
    if (!made.ok()) {
      rec.error = made.message();
      return rec;
    }
    const syncengine::Engine& eng = *made;
    syncengine::RunResult pulled = eng.Pull(p);
    if (!pulled.ok()) {
      rec.error = "pull: " + pulled.message();
      return rec;
    }
    rec.pulled = static_cast<int64_t>(pulled.names.size());
    syncengine::RunResult pushed = eng.Push(p);
    if (!pushed.ok()) {
      rec.error = "push: " + pushed.message();
      return rec;
    }
    rec.pushed = static_cast<int64_t>(pushed.names.size());
  } catch (const std::exception& e) {
    reportFault(rec, e.what());
  } catch (...) {
    reportFault(rec, "unknown exception");
  }
  return rec;
}

Result<SyncResult> SyncNow(const std::string& project_id, const BackendFactory& make) {
  KEST_ASSIGN(registry::Registry reg, registry::Load());
  SyncResult res;
  for (const auto& p : reg.projects) {
    if (!project_id.empty() && p.project_id != project_id) continue;
    res.synced.push_back(syncOne(reg.tenant, p, make));
  }
  return res;
}

Status ArchiveChat(const std::string& project_id, const std::string& sid,
                   const std::string& action) {
  KEST_ASSIGN(ChatTarget t, chatTarget(project_id, sid, "archive"));
  return t.engine.ArchiveChat(t.project, sid, action, t.reg.device, NowUnix());
}

Status RestoreChat(const std::string& project_id, const std::string& sid) {
  KEST_ASSIGN(ChatTarget t, chatTarget(project_id, sid, "restore"));
  return t.engine.RestoreChat(t.project, sid, t.reg.device, NowUnix());
}

OrderedJson SyncedJson(const Synced& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["pushed"] = s.pushed;
  j["pulled"] = s.pulled;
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

}  // namespace kest::ops
