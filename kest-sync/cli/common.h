// Routines shared by the commands of kest-sync.
#pragma once

#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "cli/flags.h"

namespace kest::cli {

inline constexpr char kUsageLine[] =
    "usage: kest-sync "
    "<init|link|discover|push|pull|sync|open|flush|close|hook|serve|daemon|login|add-folder|status|"
    "update-check|where|install-hooks> [flags]";

// Writes the usage line to standard error and exits 2.
[[noreturn]] void usage();

// Writes value to standard output indented, followed by a newline.
Status printJSON(const OrderedJson& value);

// Regular (non-directory) entries named "*.jsonl" with more than five bytes; 0 when unreadable.
int countJSONL(const std::string& dir);

// (positional, rest): the first argument when it does not begin with "-".
std::pair<std::string, Args> takePositional(const Args& args);

// KEST_SERVER when set, else the built-in default server.
std::string defaultServer();

// Writes s to standard output as is.
void Print(const std::string& s);

}  // namespace kest::cli
