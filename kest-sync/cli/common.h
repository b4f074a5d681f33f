// Routines shared by the commands of kest-sync.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "cli/flags.h"

namespace kest::cli {

// "usage: kest-sync <every command of the help table> [flags]".
std::string UsageLine();

// Writes the usage line to standard error and exits 2.
[[noreturn]] void usage();
// Writes "error: <line>" (a command's own usage line) to standard error and exits 2.
[[noreturn]] void usageOf(const std::string& line);

// The exit status of a command that failed, by its error's kind (README, "Exit statuses"):
// 1 failure, 2 usage, 3 unauthorized or forbidden, 4 unreachable, 5 conflict, 6 not found,
// 7 invalid input.
int ExitStatusFor(ErrorCode code);

// Writes value to standard output indented, followed by a newline.
Status printJSON(const OrderedJson& value);

// Regular (non-directory) entries named "*.jsonl" with more than five bytes; 0 when unreadable.
int countJSONL(const std::string& dir);

// (positional, rest): the first argument when it does not begin with "-".
std::pair<std::string, Args> takePositional(const Args& args);

// A secret (pairing string, token) given one of the ways that keep it off the command line:
// file ("-" = standard input; a file others may read is refused), else the environment variable
// env (none when ""). The argument form value still works but warns once on standard error that
// ps shows it. "" when none was given; what is read is trimmed.
Result<std::string> SecretInput(const FlagSet& fs, const std::string& flag,
                                const std::string& value, const std::string& file,
                                const std::string& env, const std::string& what);

// Writes s to standard output as is.
void Print(const std::string& s);

}  // namespace kest::cli
