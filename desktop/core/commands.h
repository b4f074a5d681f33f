// The named commands the page calls: one JSON object of arguments in, a JSON result or an error
// text out. Names and argument checks live in one table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/core/daemon.h"

namespace kest::desktop {

enum class ArgType { kText, kTextOrNull, kAny };

struct ArgSpec {
  const char* name;
  ArgType type;
};

struct Command {
  const char* name;
  std::vector<ArgSpec> args;
  bool network;  // runs off the UI thread
  std::function<Result<OrderedJson>(const Host&, const Json&)> run;
};

const std::vector<Command>& Commands();
// nullptr for a name not in the table.
const Command* FindCommand(const std::string& name);

// Checks the arguments against the table, then runs the command. An unknown name or bad arguments
// are refused before anything runs.
Result<OrderedJson> Invoke(const Host& host, const std::string& name, const Json& args);

// A refused call as the page reads it: {"kind":"<ErrorCodeName>","message":"..."} as JSON text.
std::string BridgeErrorText(const Error& e);

Result<OrderedJson> LinkProject(const Host& host, const std::string& project_id,
                                const std::string& name, const std::string& folder);
std::vector<std::string> LocalProjectIds();

}  // namespace kest::desktop
