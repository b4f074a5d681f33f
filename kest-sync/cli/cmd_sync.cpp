// push, pull and sync.
#include "cli/commands.h"

namespace kest::cli {

Status cmdSync(const Args&, bool do_pull, bool do_push) {
  const char* name = do_pull && do_push ? "sync" : (do_pull ? "pull" : "push");
  return Err(std::string(name) + ": not implemented yet");
}

}  // namespace kest::cli
