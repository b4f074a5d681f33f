/*
 * Holds the table that describes the commands, and builds from it the full help, one command's
 * usage and the suggestion for a mistyped name. UsageLine and FlagSet::Usage draw on the same
 * table, so a changed row shows in all of these. The table is built once and is constant, which
 * lets FindCommand hand out pointers into it.
 */
#include "cli/help.h"

#include <algorithm>

#include "base/text.h"

namespace kest::cli {

// Built on the first call and kept until the program ends. A synopsis must begin with the
// command's name, because CommandUsage puts only "kest-sync " before it. Row order is more than
// looks: NearestCommand settles a tie in favour of the earlier row.
const std::vector<CommandHelp>& Commands() {
  static const std::vector<CommandHelp> kCommands = {
      {"init", "create this device's identity and project registry", "init [flags]", {}},
      {"link",
       "link a project folder to a store: this device, a shared folder or a sync server",
       "link [flags]",
       {}},
      {"add-folder",
       "sync every project found under a folder through this device's server",
       "add-folder <path> [flags]",
       {"<path>  a folder holding projects (itself one, or its sub-folders)"}},
      {"projects",
       "list the store's projects, the devices that have them and where this one has them",
       "projects [flags]",
       {}},
      {"join",
       "link a project of the store to a folder here",
       "join <project> [folder] [flags]",
       {"<project>  the project's name or id (see `kest-sync projects`)",
        "[folder]  the folder here (default: the current one)"}},
      {"discover",
       "list the projects under a parent folder, and link them with --link",
       "discover <parent-folder> [flags]",
       {"<parent-folder>  the folder to search"}},
      {"where",
       "show where the assistant keeps a folder's chats",
       "where [folder]",
       {"[folder]  a project folder (default: the current one)"}},
      {"push", "send this device's changed chats to the stores", "push [flags]", {}},
      {"pull", "bring other devices' chats to this device", "pull [flags]", {}},
      {"sync", "pull, then push", "sync [flags]", {}},
      {"status", "login, daemon, last sync and each project's state", "status [flags]", {}},
      {"conflicts",
       "list the conflict copies kept when two devices diverged",
       "conflicts [flags]",
       {}},
      {"install-hooks",
       "write (or with --uninstall remove) Kest's hooks in the assistant's settings",
       "install-hooks [flags]",
       {}},
      {"hook",
       "the assistant's session hook: reads the event on standard input",
       "hook <open|flush|close>",
       {"<open|flush|close>  open at the start of a chat, flush after each reply, close at its "
        "end"}},
      {"open", "session start for a chat: borrow it and bring it up to date", "open [flags]", {}},
      {"flush", "push a chat after a reply", "flush [flags]", {}},
      {"close", "session end: push a chat and return it", "close [flags]", {}},
      {"pair",
       "mint a pairing code on the server and print the command for another machine",
       "pair [flags]",
       {}},
      {"enroll", "enrol this device with the server using a pairing string", "enroll [flags]", {}},
      {"devices", "list the devices of the server's tenant", "devices [flags]", {}},
      {"revoke",
       "revoke a device: its token stops working at once",
       "revoke <device-id> [flags]",
       {"<device-id>  the id shown by `kest-sync devices`"}},
      {"login", "check a device token with the server and save it", "login [flags]", {}},
      {"daemon",
       "run the background daemon of this device (control API and periodic sync)",
       "daemon [flags]",
       {}},
      {"serve", "run the sync server", "serve [flags]", {}},
      {"serve-migrate",
       "copy a folder store into PostgreSQL and an object store, and check the copy",
       "serve-migrate [flags]",
       {}},
      {"update-check",
       "ask the server whether a newer kest-sync exists",
       "update-check [flags]",
       {}},
      {"version", "print the version", "version", {}},
      {"help",
       "print this list, or one command's arguments and flags",
       "help [command]",
       {"[command]  the command to explain"}},
  };
  return kCommands;
}

// Matches the exact name, case included. The pointer leads into the static table, so callers must
// not free it. The rows for help and version have to stay, since Main prints from them without
// testing for nullptr.
const CommandHelp* FindCommand(const std::string& name) {
  const auto& all = Commands();
  auto it =
      std::find_if(all.begin(), all.end(), [&](const CommandHelp& c) { return c.name == name; });
  return it == all.end() ? nullptr : &*it;
}

// For "revoke" this gives "  kest-sync revoke <device-id> [flags]" and below it the <device-id>
// line, indented by four blanks.
std::string CommandUsage(const CommandHelp& c) {
  std::string out = "  kest-sync " + c.synopsis + "\n";
  for (const auto& a : c.args) out += "    " + a + "\n";
  return out;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i bytes of a into the first j bytes of b.
  // The extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  // Reaching the empty text from i bytes takes i deletions; the next loop is the mirror case, j
  // insertions.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte of a, inserting a byte of b, and keeping or replacing the
      // last one. All three cells are filled already, because rows and columns are walked upwards.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit instead of two: "stauts" becomes "status" by swapping
      // "ut", so the distance is 1. The bounds on i and j keep the i - 2 and j - 2 indexes from
      // wrapping around.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestCommand(const std::string& typed) {
  // Command names are lower case, so "PUSH" is at distance 0 from "push".
  const std::string lower = ToLower(typed);
  std::string best;
  size_t best_d = 0;
  for (const auto& c : Commands()) {
    size_t d = editDistance(lower, c.name);
    // An empty best marks the first row, whose distance is taken whatever it is. The strict
    // comparison then keeps the earlier of two equally close names.
    if (best.empty() || d < best_d) {
      best = c.name;
      best_d = d;
    }
  }
  // Two edits make nearly any short word into another: only suggest what is plainly meant.
  size_t limit = lower.size() <= 4 ? 1 : 2;
  // The closest name can still be too far away. "list" is two edits from "link", but with four
  // letters it is allowed one, so the answer is "".
  return best_d <= limit ? best : "";
}

std::string HelpText() {
  // A first pass finds the longest name, which the column of summaries is lined up to.
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  std::string out =
      "kest-sync keeps the assistant's chats in step across computers.\n\n"
      "usage: kest-sync <command> [flags]\n\ncommands:\n";
  for (const auto& c : Commands()) {
    // With a longest name of 13, "init" is followed by 13 - 4 + 2 = 11 blanks, and the longest
    // name itself by 2, so every summary starts in the same column.
    out += "  " + c.name + std::string(width - c.name.size() + 2, ' ') + c.summary + "\n";
  }
  out +=
      "\n`kest-sync help <command>` (or `kest-sync <command> --help`) shows a command's "
      "arguments and flags.\nFlags are written --name value or --name=value.\n"
      "--insecure-http (any command) lets a token or pairing code go to a server over plain "
      "http that is\nnot on this machine; without it such requests are refused.\n";
  return out;
}

}  // namespace kest::cli
