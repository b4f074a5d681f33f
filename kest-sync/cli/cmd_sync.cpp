// push, pull and sync.
#include <unistd.h>

#include <iostream>
#include <set>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/pad.h"
#include "cli/progress.h"
#include "ops/engine.h"
#include "ops/sync.h"
#include "ops/synclock.h"
#include "registry/registry.h"
#include "syncengine/engine.h"
#include "transport/backend.h"
#include "transport/open.h"

namespace kest::cli {

namespace {

void printErr(const std::string& s) { std::cerr << s << std::flush; }

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out;
}

// One step's line, and its error line when it failed; true when it failed.
bool report(ProgressMeter& meter, const char* step, const std::string& name,
            const syncengine::RunResult& r) {
  std::string padded = padRight(name, 16);
  meter.Println(Sprintf("[%s] %s %zu file(s) %s", step, padded.c_str(), r.names.size(),
                        joinNames(r.names).c_str()));
  if (r.ok()) return false;
  printErr(Sprintf("[%s] %s error: %s\n", step, padded.c_str(), r.message().c_str()));
  return true;
}

}  // namespace

Status cmdSync(const context::Context& ctx, const Args& args, bool do_pull, bool do_push) {
  FlagSet fs(do_pull && do_push ? "sync" : do_pull ? "pull" : "push");
  std::string* project = fs.String("project", "", "limit to one project id");
  std::string* exclude = fs.String("exclude", "", "session id to skip (the active session)");
  bool* json = fs.Bool("json", false, "print JSON (control-contour sync result)");
  ParseOrExit(fs, args);

  if (*json) {
    // The daemon's manual sync: always pull then push, no exclusion.
    KEST_ASSIGN(ops::SyncResult res, ops::SyncNow(ctx, *project));
    return printJSON(ops::SyncResultJson(res));
  }

  // Held across every project, so no other run slips in between two of them.
  KEST_ASSIGN(ops::SyncLock lock, ops::LockSyncs(ctx, ops::syncwait::kCommandLine));
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::set<std::string> excluded;
  if (!exclude->empty()) excluded.insert(*exclude + ".jsonl");
  int failures = 0;
  // The progress line only where someone watches; pipes and logs get the lines as before.
  ProgressMeter meter(::isatty(STDERR_FILENO) == 1);
  ops::BackendFactory watched =
      [&](const registry::Transport& t) -> Result<std::unique_ptr<transport::Backend>> {
    KEST_ASSIGN(std::unique_ptr<transport::Backend> be, transport::New(ctx, t));
    return meter.Watch(std::move(be));
  };
  for (const auto& p : reg.projects) {
    if (!project->empty() && p.project_id != *project) continue;
    // No archive here: hidden chats are left out of the pull but stay where they are.
    auto made = ops::EngineFor(ctx, reg.tenant, p.transport,
                               {.archive = false,
                                .log = [&](const std::string& line) { meter.Println(line); },
                                .exclude = excluded},
                               watched);
    if (!made.ok()) {
      printErr(Sprintf("[skip] %s transport: %s\n", padRight(p.name, 16).c_str(),
                       made.message().c_str()));
      ++failures;
      continue;
    }
    const syncengine::Engine& eng = *made;
    if (do_pull && report(meter, "pull", p.name, eng.Pull(p))) ++failures;
    if (do_push && report(meter, "push", p.name, eng.Push(p))) ++failures;
  }
  if (failures > 0) {
    Status st = Err(Sprintf("%d project(s) had errors (see above); the rest synced", failures));
    ops::RecordLastSync(ctx, st.error().message);
    return st;
  }
  ops::RecordLastSync(ctx, "");
  return Ok();
}

}  // namespace kest::cli
