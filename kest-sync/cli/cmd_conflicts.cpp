// conflicts: the local versions of chat files that sync kept aside when another device's version
// replaced or merged into them.
#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "ops/sync.h"
#include "paths/paths.h"

namespace kest::cli {

Status cmdConflicts(const context::Context& ctx, const Args& args) {
  FlagSet fs("conflicts");
  bool* json = fs.Bool("json", false, "print JSON");
  ParseOrExit(fs, args);

  KEST_ASSIGN(auto list, ops::ListConflicts(ctx.paths.ConflictsDir()));
  if (*json) return printJSON(ops::ConflictsJson(list));
  if (list.empty()) {
    Print("no conflict copies\n");
    return Ok();
  }
  for (const auto& c : list) {
    Print(Sprintf("%s  %s  %s\n    %s\n", c.project.c_str(), c.file.c_str(), c.time.c_str(),
                  c.path.c_str()));
  }
  return Ok();
}

}  // namespace kest::cli
