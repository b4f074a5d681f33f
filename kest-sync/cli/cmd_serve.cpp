// serve: the sync server.
#include "cli/commands.h"

namespace kest::cli {

Status cmdServe(const Args&) { return Err("serve: not implemented yet"); }

}  // namespace kest::cli
