// The command handlers of kest-sync. Each takes the process's context (built once by Main) and
// the arguments after the command name, and returns an error whose message main prints after
// "error: ".
#pragma once

#include <string>

#include "base/result.h"
#include "cli/flags.h"
#include "context/context.h"

namespace kest::cli {

Status cmdInit(const context::Context& ctx, const Args& args);
Status cmdLink(const context::Context& ctx, const Args& args);
Status cmdWhere(const context::Context& ctx, const Args& args);
Status cmdSync(const context::Context& ctx, const Args& args, bool do_pull, bool do_push);
Status cmdSession(const context::Context& ctx, const Args& args, const std::string& action);
Status cmdHook(const context::Context& ctx, const Args& args);
Status cmdServe(const context::Context& ctx, const Args& args);
Status cmdServeMigrate(const context::Context& ctx, const Args& args);
Status cmdDaemon(const context::Context& ctx, const Args& args);
Status cmdLogin(const context::Context& ctx, const Args& args);
Status cmdEnroll(const context::Context& ctx, const Args& args);
Status cmdUpdateCheck(const context::Context& ctx, const Args& args);
Status cmdStatus(const context::Context& ctx, const Args& args);
Status cmdDiscover(const context::Context& ctx, const Args& args);
Status cmdAddFolder(const context::Context& ctx, const Args& args);
Status cmdProjects(const context::Context& ctx, const Args& args);
Status cmdJoin(const context::Context& ctx, const Args& args);
Status cmdConflicts(const context::Context& ctx, const Args& args);
Status cmdPair(const context::Context& ctx, const Args& args);
Status cmdDevices(const context::Context& ctx, const Args& args);
Status cmdRevoke(const context::Context& ctx, const Args& args);
Status cmdInstallHooks(const context::Context& ctx, const Args& args);

// Runs the command line: argv[1] names the command. Returns the process exit status.
int Main(int argc, char** argv);

}  // namespace kest::cli
