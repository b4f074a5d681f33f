// open, flush, close and the assistant's hook.
#include "cli/commands.h"

namespace kest::cli {

Status cmdSession(const Args&, const std::string& action) {
  return Err(action + ": not implemented yet");
}

Status cmdHook(const Args&) { return Err("hook: not implemented yet"); }

}  // namespace kest::cli
