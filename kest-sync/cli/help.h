// What `help` and `<command> --help` tell about each command: one line of description, the
// synopsis and the positional arguments. The dispatcher's table of handlers is separate; a test
// keeps the two in step.
#pragma once

#include <string>
#include <vector>

namespace kest::cli {

struct CommandHelp {
  std::string name;
  std::string summary;   // one line
  std::string synopsis;  // after "kest-sync "
  // "<name>  what it is", one per positional argument.
  std::vector<std::string> args;
};

// Every command in the order `help` lists them.
const std::vector<CommandHelp>& Commands();
// The entry of name; nullptr when there is none.
const CommandHelp* FindCommand(const std::string& name);
// The synopsis and positional lines of a command, indented, each ending in a newline.
std::string CommandUsage(const CommandHelp& c);
// The command whose name is closest to a mistyped one ("stauts" -> "status"), "" when none is
// close enough to be what was meant.
std::string NearestCommand(const std::string& typed);
// The text of `kest-sync help`.
std::string HelpText();

}  // namespace kest::cli
