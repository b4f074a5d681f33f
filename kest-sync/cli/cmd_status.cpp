// status, discover and add-folder.
#include <signal.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/pad.h"
#include "context/daemonfile.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "ops/folders.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "transport/backend.h"
#include "transport/open.h"

namespace kest::cli {

namespace {

// Shows how this machine's projects stand and registers folders as new ones. The status handler
// prints a machine-wide block and then one block per registered project, or a single JSON record
// instead; both forms decide whether the daemon is up with the same process probe. The other two
// handlers take a folder placed before or after the flags, build a transport record from the
// flags, and leave the linking to ops, printing from what it returns. Discovery writes nothing to
// the registry itself and stops after its listing unless linking was asked for.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  // A string made only of slashes comes out empty: the loop tests for that before each look at the
  // last character.
  return s;
}

// The daemon's pid and port from its file when that process is alive.
std::optional<std::pair<int64_t, int64_t>> liveDaemon(const context::Context& ctx) {
  auto rec = context::ReadDaemonFile(ctx.paths);
  // Zero and negative pids must be stopped here, because kill reads them as process groups:
  // kill(0, 0) succeeds for the caller's own group and would report a daemon that is not there.
  if (!rec || rec->pid <= 0) return std::nullopt;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM still counts as
  // alive, since it means the process is there but belongs to another user.
  if (::kill(static_cast<pid_t>(rec->pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return std::make_pair(rec->pid, static_cast<int64_t>(rec->port));
}

// Login, daemon, last sync and conflict copies: what to look at first when something is off.
std::string overviewLines(const context::Context& ctx, const registry::Registry& reg) {
  std::string out;
  // What the server says of the token, not merely that one is saved: a revoked device or a
  // server out of reach shows here first.
  ops::LoginState login = ops::CheckLogin(ctx);
  // Each state adds one login entry. Refused and unreachable stay apart because the first needs a
  // new pairing, while the second says nothing about whether the token is still good.
  switch (login.kind) {
    case ops::LoginState::kEnvironment:
      out += "  login:     KEST_TOKEN from the environment\n";
      break;
    case ops::LoginState::kNone:
      out += "  login:     not enrolled (kest-sync enroll --server <url> --code-file -)\n";
      break;
    case ops::LoginState::kEnrolled:
      out += "  login:     enrolled with " + login.server + "\n";
      break;
    case ops::LoginState::kRefused:
      out += "  login:     refused by " + login.server +
             ": this device was revoked or is unknown there; enrol again with a new pairing "
             "string (kest-sync enroll --server " +
             login.server + " --code-file -)\n";
      break;
    case ops::LoginState::kUnreachable:
      out += "  login:     unknown, the server is unreachable: " + login.cause + "\n";
      break;
    case ops::LoginState::kError:
      out += "  login:     unknown: " + login.cause + "\n";
      break;
  }
  if (auto d = liveDaemon(ctx)) {
    out += Sprintf("  daemon:    running (pid %lld, http://127.0.0.1:%lld)\n",
                   static_cast<long long>(d->first), static_cast<long long>(d->second));
  } else {
    out += "  daemon:    not running\n";
  }
  if (auto last = ops::LoadLastSync(ctx)) {
    // An empty error stands for success, matching cmdSync, which records "" after a clean run and
    // its failure summary otherwise.
    out += "  last sync: " + last->time + (last->error.empty() ? " ok" : " error: " + last->error) +
           "\n";
  } else {
    out += "  last sync: never\n";
  }
  int64_t copies = 0;
  // Counts by the ids in the registry, so copies kept under an id that is no longer registered do
  // not show in this total.
  for (const auto& p : reg.projects)
    copies += ops::CountConflicts(ctx.paths.ConflictsDir(), p.project_id);
  out += Sprintf("  conflicts: %lld%s\n", static_cast<long long>(copies),
                 copies > 0 ? " (kest-sync conflicts)" : "");
  return out;
}

}  // namespace

// In text form only a registry that fails to load ends the command with an error. A project that
// cannot be checked carries its error in its own block, and the rest are still listed.
Status cmdStatus(const context::Context& ctx, const Args& args) {
  FlagSet fs("status");
  bool* json = fs.Bool("json", false, "print JSON (control-contour status shape)");
  ParseOrExit(fs, args);

  if (*json) {
    KEST_ASSIGN(ops::StatusRecord st, ops::BuildStatus(ctx, false));
    // The same test as the text's "daemon:" line: the record must not call a dead daemon healthy.
    st.daemon.healthy = liveDaemon(ctx).has_value();
    // Returns before any text is printed, so the output holds nothing but the record.
    return printJSON(ops::StatusJson(st));
  }
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::string claude = ctx.paths.ClaudeProjects();
  // The device's own record names it; the registry's name is only what init was told.
  auto dev = identity::LoadDevice(ctx.paths);
  std::string dev_name = dev.ok() && !dev->name.empty() ? dev->name : reg.device;
  // Unlike the name, the id has no fallback in the registry: without a readable device record it
  // stays empty and is shown as "(none yet)".
  std::string dev_id = dev.ok() ? dev->device_id : "";
  std::string out = Sprintf("tenant=%s device=%s device_id=%s\n  home:      %s\n  claudeDir: %s\n",
                            Quote(reg.tenant).c_str(), Quote(dev_name).c_str(),
                            dev_id.empty() ? "(none yet)" : dev_id.c_str(),
                            ctx.paths.Home().c_str(), claude.c_str());
  out += overviewLines(ctx, reg);
  // Goes out before the loop, so the machine's block is already visible while the projects are
  // checked one after another.
  Print(out);
  for (const auto& p : reg.projects) {
    // The same path that cmdSync counts sessions in before a push: the project's folder, encoded
    // into one directory name under the Claude projects directory.
    std::string local = JoinPath(claude, identity::EncodeCWD(p.folder));
    // Both sides count chats (top-level transcripts), so equal numbers mean in step.
    ops::ProjectStatus ps = ops::projectStatus(ctx, reg.tenant, dev_id, p);
    // In these two states the remote count was not established, so "unknown" is printed; a number
    // there would look like a real difference from the local count.
    bool known = ps.state != "error" && ps.state != "offline";
    std::string remote = known ? std::to_string(ps.sessions_remote) : std::string("unknown");
    std::string block = Sprintf(
        "- %s  id=%s\n    folder=%s\n    local=%s (%lld sessions)\n"
        "    transport=%s %s (remote %s)\n",
        p.name.c_str(), p.project_id.c_str(), p.folder.c_str(), local.c_str(),
        static_cast<long long>(ps.sessions_local), p.transport.type.c_str(),
        p.transport.path.c_str(), remote.c_str());
    if (!ps.error.empty()) block += "    error: " + ps.error + "\n";
    // Only when there is something to look at, so a clean project's block stays short.
    if (ps.conflicts > 0) {
      block += Sprintf("    conflicts: %lld (kest-sync conflicts)\n",
                       static_cast<long long>(ps.conflicts));
    }
    Print(block);
  }
  return Ok();
}

// Finding no projects is a success with a message, not an error. The listing is built the same way
// with and without --link; only the source of the "has an id" mark differs.
Status cmdDiscover(const context::Context& ctx, const Args& args) {
  auto [parent, rest] = takePositional(args);
  FlagSet fs("discover");
  bool* link = fs.Bool("link", false, "register each discovered subfolder as a project");
  std::string* tkest = fs.String("transport-kest", "", "kest base URL (used with --link)");
  std::string* tfolder =
      fs.String("transport-folder", "", "folder transport path (used with --link)");
  // Allows one leftover argument only when no folder came first, so "discover src --link" and
  // "discover --link src" both work, while a second folder exceeds the limit.
  Args left = ParseOrExit(fs, rest, parent.empty() ? 1 : 0);
  if (parent.empty() && !left.empty()) parent = left[0];
  if (parent.empty()) {
    usageOf("usage: kest-sync discover <parent-folder> [--link --transport-kest <url>]");
  }

  KEST_ASSIGN(std::string abs, AbsPath(parent));
  KEST_ASSIGN(registry::Registry loaded, registry::Load(ctx.paths));
  KEST_ASSIGN(std::vector<ops::Discovered> found, ops::Discover(ctx, abs));
  if (found.empty()) {
    Print(Sprintf("под %s проектов с чатами не найдено\n", abs.c_str()));
    return Ok();
  }
  // With neither transport flag the projects are registered as local. If both are given,
  // --transport-kest wins and the folder path is ignored.
  registry::Transport t{"local", "", ""};
  if (!tkest->empty()) {
    t = {"kest", trimSlashes(*tkest), ""};
  } else if (!tfolder->empty()) {
    t = {"folder", *tfolder, ""};
  }
  Print(Sprintf("под %s найдено проектов: %zu%s\n", abs.c_str(), found.size(),
                *link ? " (регистрирую)" : " (сухой прогон)"));

  // The parent folder can itself be among the results; it is then marked as the root, since its
  // base name alone would look like one more subfolder.
  auto line = [&](const ops::Discovered& d, bool had_id) {
    std::string name = BaseName(d.cwd);
    std::string shown = d.cwd == abs ? name + " (корень)" : name;
    return Sprintf("  • %s %lld чат(ов)  [%s]\n     %s\n", padRight(shown, 28).c_str(),
                   static_cast<long long>(d.sessions), had_id ? "есть id" : "новый", d.cwd.c_str());
  };
  std::string out;
  if (!*link) {
    // The dry run looks ids up in the registry as loaded above and changes nothing in it.
    for (const auto& d : found) out += line(d, !ops::existingID(loaded, d.cwd).empty());
    Print(out);
    Print(
        "это сухой прогон — ничего не записано. Добавьте --link --transport-kest <url> чтобы "
        "завести проекты.\n");
    return Ok();
  }
  KEST_ASSIGN(std::vector<ops::LinkedFolder> linked, ops::LinkFolders(ctx, found, t));
  // Relies on linked having one entry for each found folder, in the same order. A folder is shown
  // as new only when it neither had an id nor joined an existing project.
  for (size_t i = 0; i < found.size(); ++i)
    out += line(found[i], linked[i].had_id || linked[i].joined);
  Print(out);
  Print(Sprintf("зарегистрировано %zu проект(ов), транспорт %s. Пуш — отдельной командой (push).\n",
                found.size(), t.type.c_str()));
  return Ok();
}

Status cmdAddFolder(const context::Context& ctx, const Args& args) {
  auto [folder, rest] = takePositional(args);
  FlagSet fs("add-folder");
  // The default is worked out before parsing, so the usual server applies unless --server replaces
  // it.
  std::string* server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  bool* json = fs.Bool("json", false, "print JSON");
  Args left = ParseOrExit(fs, rest, folder.empty() ? 1 : 0);
  if (folder.empty() && !left.empty()) folder = left[0];
  if (folder.empty()) usageOf("usage: kest-sync add-folder <path> [--server url] [--json]");
  // A mistyped path would otherwise be linked as an empty project and synced as one.
  if (!IsDir(folder)) {
    // Tells the two failures apart: a path to a regular file gives kInvalid, a path that does not
    // exist gives kNotFound.
    bool exists = PathExists(folder);
    return Err(exists ? ErrorCode::kInvalid : ErrorCode::kNotFound,
               "add-folder " + folder + (exists ? ": not a folder" : ": no such folder"));
  }

  KEST_ASSIGN(ops::AddResult res, ops::AddFolder(ctx, folder, {"kest", trimSlashes(*server), ""}));
  if (*json) return printJSON(ops::AddResultJson(res));
  std::string out = Sprintf("папка %s: добавлено %zu, уже было %zu\n", res.path.c_str(),
                            res.added.size(), res.already.size());
  // Newly added projects are marked "+" and those registered before "=", so running the command
  // again on the same folder shows what it left as it was.
  for (const auto& r : res.added) {
    out += Sprintf("  + %s %lld чат(ов)  %s\n", padRight(r.name, 28).c_str(),
                   static_cast<long long>(r.sessions), r.id.c_str());
  }
  for (const auto& r : res.already) {
    out += Sprintf("  = %s %lld чат(ов)  %s\n", padRight(r.name, 28).c_str(),
                   static_cast<long long>(r.sessions), r.id.c_str());
  }
  out += "Пуш — командой push (или демон синкнёт сам).\n";
  Print(out);
  return Ok();
}

}  // namespace kest::cli
