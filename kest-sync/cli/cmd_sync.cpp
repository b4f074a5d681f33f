// push, pull and sync.
#include <unistd.h>

#include <iostream>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/pad.h"
#include "cli/progress.h"
#include "identity/identity.h"
#include "ops/engine.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "ops/synclock.h"
#include "registry/registry.h"
#include "store/names.h"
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

// The chats that names belong to: a transcript with its sub-agents, thread record and
// attachments is one chat.
size_t chatCount(const std::vector<std::string>& names) {
  std::set<std::string> chats;
  for (const auto& n : names) {
    std::string sid = store::ChatMemberSid(n);
    chats.insert(sid.empty() ? n : sid);
  }
  return chats.size();
}

// One step's summary line (the names too with verbose), and its error line when it failed;
// returns the error, "" when the step succeeded.
std::string report(ProgressMeter& meter, const char* step, const std::string& name,
                   const syncengine::RunResult& r, bool verbose) {
  std::string padded = padRight(name, 16);
  std::string line = Sprintf("[%s] %s %zu chat(s), %zu file(s)", step, padded.c_str(),
                             chatCount(r.names), r.names.size());
  if (verbose && !r.names.empty()) line += ": " + joinNames(r.names);
  meter.Println(line);
  if (r.ok()) return "";
  printErr(Sprintf("[%s] %s error: %s\n", step, padded.c_str(), r.message().c_str()));
  return r.message();
}

}  // namespace

Status cmdSync(const context::Context& ctx, const Args& args, bool do_pull, bool do_push) {
  FlagSet fs(do_pull && do_push ? "sync" : do_pull ? "pull" : "push");
  std::string* project = fs.String("project", "", "limit to one project id");
  std::string* exclude = fs.String("exclude", "", "session id to skip (the active session)");
  bool* json = fs.Bool("json", false, "print JSON (control-contour sync result)");
  bool* verbose = fs.Bool("verbose", false, "list every file moved after each summary line");
  int64_t* transfers = fs.Int("transfers", syncengine::kDefaultTransfers,
                              "files moved at once through a sync server (1: one at a time)");
  ParseOrExit(fs, args);
  if (*transfers < 1 || *transfers > 64) {
    return Err(ErrorCode::kInvalid, "--transfers takes a number from 1 to 64");
  }

  if (*json) {
    // The daemon's manual sync: always pull then push, no exclusion.
    KEST_ASSIGN(ops::SyncResult res, ops::SyncNow(ctx, *project));
    return printJSON(ops::SyncResultJson(res));
  }

  // Held across every project, so no other run slips in between two of them.
  KEST_ASSIGN(ops::SyncLock lock, ops::LockSyncs(ctx, ops::syncwait::kCommandLine));
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::set<std::string> excluded;
  if (!exclude->empty()) excluded.insert(store::TranscriptName(*exclude));
  // Each failed project once, with its first error: the record read later by status has nothing
  // "above" it to point to.
  std::vector<std::string> failed;
  ErrorCode failed_kind = ErrorCode::kInternal;  // the first failure's: the exit status
  size_t tried = 0;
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
                                .exclude = excluded,
                                .transfers = static_cast<int>(*transfers)},
                               watched);
    ++tried;
    if (!made.ok()) {
      printErr(Sprintf("[skip] %s transport: %s\n", padRight(p.name, 16).c_str(),
                       made.message().c_str()));
      failed.push_back(p.name + " (" + made.message() + ")");
      if (failed.size() == 1) failed_kind = made.error().code;
      continue;
    }
    const syncengine::Engine& eng = *made;
    std::string err;
    ErrorCode kind = ErrorCode::kInternal;
    if (do_pull) {
      meter.BeginStep("pull " + p.name, -1);
      syncengine::RunResult pulled = eng.Pull(p);
      if (!pulled.ok()) kind = pulled.status.error().code;
      err = report(meter, "pull", p.name, pulled, *verbose);
    }
    if (do_push) {
      meter.BeginStep(
          "push " + p.name,
          ops::CountSessions(JoinPath(ctx.paths.ClaudeProjects(), identity::EncodeCWD(p.folder))));
      syncengine::RunResult pushed = eng.Push(p);
      if (err.empty() && !pushed.ok()) kind = pushed.status.error().code;
      std::string push_err = report(meter, "push", p.name, pushed, *verbose);
      if (err.empty()) err = push_err;
    }
    if (!err.empty()) {
      failed.push_back(p.name + " (" + err + ")");
      if (failed.size() == 1) failed_kind = kind;
    }
  }
  if (!failed.empty()) {
    std::string list;
    for (const auto& f : failed) list += (list.empty() ? "" : "; ") + f;
    Status st = Err(failed_kind, Sprintf("%zu of %zu project(s) failed: %s", failed.size(), tried,
                                         list.c_str()));
    ops::RecordLastSync(ctx, st.error().message);
    return st;
  }
  ops::RecordLastSync(ctx, "");
  return Ok();
}

}  // namespace kest::cli
