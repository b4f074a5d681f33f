// install-hooks: the assistant's hook entries that run this binary at the start, after each reply
// and at the end of every chat.
#include <string>

#include "base/sys.h"

#include "cli/commands.h"
#include "cli/common.h"
#include "hooks/hooks.h"

namespace kest::cli {

Status cmdInstallHooks(const context::Context& ctx, const Args& args) {
  FlagSet fs("install-hooks");
  bool* uninstall = fs.Bool("uninstall", false, "remove kest-sync's hook entries instead");
  std::string* bin =
      fs.String("bin", "", "the kest-sync path the hooks run (default: this binary)");
  bool* json = fs.Bool("json", false, "print JSON");
  ParseOrExit(fs, args);
  // The hook settings belong to the user, so both install and uninstall need the home directory,
  // and an empty one is refused before the settings are touched.
  const std::string& home = ctx.paths.user_home;
  if (home.empty()) return Err(ErrorCode::kInvalid, "no HOME");

  std::string sidecar = *bin;
  // The path of this binary is looked up only for an install without --bin. Removing entries must
  // not fail because that path cannot be found.
  if (!*uninstall && sidecar.empty()) {
    KEST_ASSIGN(sidecar, ExecutablePath());
  }
  // Both calls give the same kind of report, so the output below serves either one. A failure
  // returns here, before output is printed.
  KEST_ASSIGN(hooks::Report report, *uninstall ? hooks::Uninstall(home, *ctx.fs)
                                               : hooks::Install(home, sidecar, *ctx.fs));

  // The JSON keys events by name and adds the written flag, which the plain text does not show.
  if (*json) {
    OrderedJson events = OrderedJson::object();
    for (const auto& e : report.events) events[e.event] = hooks::ChangeText(e.change);
    OrderedJson out = OrderedJson::object();
    out["settings"] = report.settings_path;
    out["events"] = std::move(events);
    out["written"] = report.written;
    return printJSON(out);
  }
  std::string text;
  for (const auto& e : report.events) {
    text += e.event + ": " + hooks::ChangeText(e.change) + "\n";
  }
  text += "settings: " + report.settings_path + "\n";
  Print(text);
  return Ok();
}

}  // namespace kest::cli
