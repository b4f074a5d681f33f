// init, link and where: the commands that touch only the local state.
#include <cstdlib>
#include <iostream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "ops/folders.h"
#include "paths/paths.h"
#include "registry/registry.h"

namespace kest::cli {

// The flags may be blank, so the names printed are those InitDevice returned, not the ones typed.
Status cmdInit(const context::Context& ctx, const Args& args) {
  FlagSet fs("init");
  std::string* tenant = fs.String("tenant", "", "tenant id");
  std::string* device = fs.String("device", "", "device id");
  ParseOrExit(fs, args);

  KEST_ASSIGN(ops::InitResult res, ops::InitDevice(ctx, *tenant, *device));
  Print(Sprintf("initialized: tenant=%s device=%s device_id=%s\n  registry: %s\n",
                Quote(res.tenant).c_str(), Quote(res.device).c_str(), res.device_id.c_str(),
                ctx.paths.RegistryFile().c_str()));
  return Ok();
}

// Ties a folder to a project in the local registry. Input is settled first (token, absolute path,
// transport), and LinkProject is called only once all of that has succeeded, so a bad token file
// or path changes no link.
Status cmdLink(const context::Context& ctx, const Args& args) {
  FlagSet fs("link");
  std::string* id = fs.String("id", "",
                              "project id (blank = .kest/project.json, else the store's project of "
                              "this folder, else a new one)");
  std::string* name = fs.String("name", "", "project name (blank = folder basename)");
  std::string* folder = fs.String("folder", ".", "project working folder");
  std::string* tfolder =
      fs.String("transport-folder", "", "folder-transport path (shared location); blank = local");
  std::string* tkest = fs.String("transport-kest", "",
                                 "kest server base URL (e.g. " + ops::DefaultServerURL(ctx) + ")");
  std::string* token = fs.String("token", "",
                                 "bearer token for kest transport; visible to other users in ps: "
                                 "prefer --token-file");
  std::string* token_file = fs.String(
      "token-file", "", "file holding the bearer token (mode 0600), or - for standard input");
  ParseOrExit(fs, args);
  KEST_ASSIGN(std::string tok, SecretInput(fs, "token", *token, *token_file, "", "token"));

  KEST_ASSIGN(std::string abs, AbsPath(*folder));
  // The transport is local unless a flag says otherwise, and --transport-kest wins when both flags
  // are given. The token is stored only with a kest transport.
  registry::Transport t{"local", "", ""};
  if (!tkest->empty()) {
    std::string url = *tkest;
    while (!url.empty() && url.back() == '/') url.pop_back();
    t = {"kest", url, tok};
  } else if (!tfolder->empty()) {
    t = {"folder", *tfolder, ""};
  }
  std::string replaced;
  KEST_ASSIGN(registry::Project p, ops::LinkProject(ctx, abs, *id, *name, t, &replaced));

  // One folder holds one project: say which one this link took the folder from.
  if (!replaced.empty()) Print("replaced project " + replaced + " in " + abs + "\n");
  // The local dir is worked out from the same absolute path that was linked, in the same way as
  // cmdWhere does it, so the two commands agree. The token is not among the printed fields.
  Print(
      Sprintf("linked %s\n  id:        %s\n  folder:    %s\n  transport: %s %s\n  local dir: %s\n",
              Quote(p.name).c_str(), p.project_id.c_str(), abs.c_str(), p.transport.type.c_str(),
              p.transport.path.c_str(),
              JoinPath(ctx.paths.ClaudeProjects(), identity::EncodeCWD(abs)).c_str()));
  return Ok();
}

// Shows how a folder maps to its local chat directory and project, changing nothing.
Status cmdWhere(const context::Context& ctx, const Args& args) {
  // No flags of its own: the argument is the folder even when it begins with "-", but a word
  // with two dashes ("--json") is a flag meant for another command, not a folder ("--" first
  // lets such a folder through).
  FlagSet fs("where");
  Args left = args;
  // Only the first "--" is dropped. "where -- --odd" looks at the folder --odd, "where -x" at the
  // folder -x, and "where --json" exits with status 2.
  if (!left.empty() && left[0] == "--") {
    left.erase(left.begin());
  } else if (!left.empty() && StartsWith(left[0], "--")) {
    std::cerr << "flag provided but not defined: " << left[0] << "\n" << fs.Usage() << std::flush;
    std::exit(2);
  }
  // Counted after the "--" is gone, so "-- a" passes as one folder, while "-- a b" is refused with
  // b named.
  if (left.size() > 1) ExitUnexpected(fs, left[1]);
  std::string folder = left.empty() ? "." : left[0];
  KEST_ASSIGN(std::string abs, AbsPath(folder));
  std::string enc = identity::EncodeCWD(abs);
  std::string out = "abs:      " + abs + "\n";
  out += "enc-cwd:  " + enc + "\n";
  out += "local:    " + JoinPath(ctx.paths.ClaudeProjects(), enc) + "\n";
  // A folder with no project marker is a normal answer here: the paths are still printed and the
  // command succeeds.
  auto marker = identity::LoadProject(abs);
  if (!marker.ok()) {
    out += "project:  <none> (.kest/project.json not found)\n";
  } else {
    out += "project:  " + marker->project_id + " (" + marker->name + ")\n";
  }
  Print(out);
  return Ok();
}

}  // namespace kest::cli
