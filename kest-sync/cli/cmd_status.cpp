// status, discover and add-folder.
#include "cli/commands.h"

namespace kest::cli {

Status cmdStatus(const Args&) { return Err("status: not implemented yet"); }
Status cmdDiscover(const Args&) { return Err("discover: not implemented yet"); }
Status cmdAddFolder(const Args&) { return Err("add-folder: not implemented yet"); }

}  // namespace kest::cli
