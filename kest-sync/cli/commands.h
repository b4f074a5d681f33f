// The command handlers of kest-sync. Each takes the arguments after the command name and returns
// an error whose message main prints after "error: ".
#pragma once

#include <string>

#include "base/result.h"
#include "cli/flags.h"

namespace kest::cli {

Status cmdInit(const Args& args);
Status cmdLink(const Args& args);
Status cmdWhere(const Args& args);
Status cmdSync(const Args& args, bool do_pull, bool do_push);
Status cmdSession(const Args& args, const std::string& action);
Status cmdHook(const Args& args);
Status cmdServe(const Args& args);
Status cmdDaemon(const Args& args);
Status cmdLogin(const Args& args);
Status cmdEnroll(const Args& args);
Status cmdUpdateCheck(const Args& args);
Status cmdStatus(const Args& args);
Status cmdDiscover(const Args& args);
Status cmdAddFolder(const Args& args);
Status cmdConflicts(const Args& args);

// Runs the command line: argv[1] names the command. Returns the process exit status.
int Main(int argc, char** argv);

}  // namespace kest::cli
