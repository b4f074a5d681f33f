// login, enroll and update-check.
#include "cli/commands.h"

namespace kest::cli {

Status cmdLogin(const Args&) { return Err("login: not implemented yet"); }
Status cmdEnroll(const Args&) { return Err("enroll: not implemented yet"); }
Status cmdUpdateCheck(const Args&) { return Err("update-check: not implemented yet"); }

}  // namespace kest::cli
