// projects and join: the projects of the store, and linking one of them to a folder here.
#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "ops/account.h"
#include "ops/folders.h"
#include "ops/projects.h"
#include "registry/registry.h"

namespace kest::cli {

namespace {

// The store a command asks: --transport-folder, else --server, else the linked projects' store
// (the server this device talks to when none is linked).
struct StoreFlags {
  // Both pointers are set by the constructor, and their values count only once the FlagSet has
  // been parsed.
  std::string* server;
  std::string* folder;

  // Registers the two flags on the caller's FlagSet, so a StoreFlags must be made before
  // ParseOrExit, and Transport called after it.
  explicit StoreFlags(FlagSet& fs)
      : server(fs.String("server", "", "kest server base URL (blank = this device's store)")),
        folder(fs.String("transport-folder", "", "shared-folder store path")) {}

  Result<registry::Transport> Transport(const context::Context& ctx) const {
    // The folder is tested first, so it wins over --server, and this path does not need the
    // registry to load.
    if (!folder->empty()) return registry::Transport{"folder", *folder, ""};
    KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
    // The empty registry passed here keeps the linked projects from having a say once the user has
    // named a server.
    if (!server->empty()) return ops::DefaultTransport({}, *server);
    return ops::DefaultTransport(reg, ops::serverBase(ctx));
  }
};

}  // namespace

Status cmdProjects(const context::Context& ctx, const Args& args) {
  FlagSet fs("projects");
  StoreFlags store(fs);
  bool* json = fs.Bool("json", false, "print JSON");
  ParseOrExit(fs, args);
  // Settled before the store is asked, so a transport that cannot be worked out ends the command
  // with no listing.
  KEST_ASSIGN(registry::Transport t, store.Transport(ctx));
  KEST_ASSIGN(std::vector<ops::StoreProject> list, ops::ListStoreProjects(ctx, t));
  if (*json) return printJSON(ops::StoreProjectsJson(list));
  std::string out;
  if (list.empty()) out = "no projects on the store yet\n";
  for (const auto& sp : list) {
    out += sp.record.name + "  " + sp.record.project_id + "\n";
    // Each project gets one of three hints: the folder it is linked to here, a ready join command
    // with the suggested folder, or a join command whose folder the user fills in.
    if (!sp.linked_folder.empty()) {
      out += "  here: " + sp.linked_folder + "\n";
    } else if (!sp.suggested_folder.empty()) {
      out += "  here: not linked; its folder here: kest-sync join " + sp.record.project_id + " " +
             sp.suggested_folder + "\n";
    } else {
      out += "  here: not linked; kest-sync join " + sp.record.project_id + " <folder>\n";
    }
    for (const auto& d : sp.record.devices) {
      // A device without a name is shown by its device value instead, so the line never starts
      // with a blank label.
      out += "  " + (d.device_name.empty() ? d.device : d.device_name) + ": " + d.folder + "\n";
    }
  }
  Print(out);
  return Ok();
}

Status cmdJoin(const context::Context& ctx, const Args& args) {
  // The project and then the folder are taken from in front of the flags. After the flags only a
  // project is looked for: "join --server URL demo" joins demo in the current directory.
  auto [project, rest] = takePositional(args);
  auto [folder, rest2] = takePositional(rest);
  FlagSet fs("join");
  StoreFlags store(fs);
  Args left = ParseOrExit(fs, rest2);
  if (project.empty() && !left.empty()) project = left[0];
  if (project.empty()) usageOf("usage: kest-sync join <project name or id> [folder]");
  // Made absolute here because the link has to hold whatever directory later commands run in.
  KEST_ASSIGN(std::string abs, AbsPath(folder.empty() ? "." : folder));
  KEST_ASSIGN(registry::Transport t, store.Transport(ctx));
  KEST_ASSIGN(ops::JoinResult res, ops::Join(ctx, project, abs, t));
  std::string out;
  // Set when the folder already held another project, so the user learns that the earlier link is
  // gone.
  if (!res.replaced.empty()) {
    out += "replaced project " + res.replaced + " in " + abs + "\n";
  }
  out += Sprintf("joined %s\n  id:        %s\n  folder:    %s\n  transport: %s %s\n",
                 Quote(res.project.name).c_str(), res.project.project_id.c_str(), abs.c_str(),
                 t.type.c_str(), t.path.c_str());
  Print(out);
  return Ok();
}

}  // namespace kest::cli
