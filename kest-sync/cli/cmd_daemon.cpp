// daemon: the per-device background service.
#include "cli/commands.h"

namespace kest::cli {

Status cmdDaemon(const Args&) { return Err("daemon: not implemented yet"); }

}  // namespace kest::cli
