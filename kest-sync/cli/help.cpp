#include "cli/help.h"

#include <algorithm>

namespace kest::cli {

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
      {"help", "print this list", "help", {}},
  };
  return kCommands;
}

const CommandHelp* FindCommand(const std::string& name) {
  const auto& all = Commands();
  auto it =
      std::find_if(all.begin(), all.end(), [&](const CommandHelp& c) { return c.name == name; });
  return it == all.end() ? nullptr : &*it;
}

std::string CommandUsage(const CommandHelp& c) {
  std::string out = "  kest-sync " + c.synopsis + "\n";
  for (const auto& a : c.args) out += "    " + a + "\n";
  return out;
}

std::string HelpText() {
  size_t width = 0;
  for (const auto& c : Commands()) width = std::max(width, c.name.size());
  std::string out =
      "kest-sync keeps the assistant's chats in step across computers.\n\n"
      "usage: kest-sync <command> [flags]\n\ncommands:\n";
  for (const auto& c : Commands()) {
    out += "  " + c.name + std::string(width - c.name.size() + 2, ' ') + c.summary + "\n";
  }
  out += "\n`kest-sync <command> --help` shows a command's arguments and flags.\n";
  return out;
}

}  // namespace kest::cli
