// The assistant's hook entries that make it run "kest-sync hook" at the start of a chat, after each
// reply and at its end, kept in the assistant's user settings file beside everything else there.
// Used by the command line and by the desktop host, so nothing here reads the environment.
#pragma once

#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/result.h"

namespace kest::hooks {

// What happened to one event's hook.
enum class Change {
  kAdded,           // a group with our entry was appended
  kAlreadyPresent,  // an entry running our hook for this event was there already
  kNotAList,        // the event holds something other than a list; left as it was
  kRemoved,         // our entries were taken out
  kNotInstalled,    // there was nothing of ours to take out
};

// "added", "already present", "not a list, left alone", "removed", "not installed".
const char* ChangeText(Change c);

struct EventChange {
  std::string event;  // "SessionStart", "Stop", "SessionEnd"
  Change change;
};

struct Report {
  std::string settings_path;
  std::vector<EventChange> events;  // in the order the events are processed
  bool written = false;             // whether the settings file was rewritten
};

// home_dir/.claude/settings.json and its one-time backup beside it.
std::string SettingsPath(const std::string& home_dir);
std::string BackupPath(const std::string& home_dir);

// Adds the entries that run "<sidecar_path> hook <action>" for the events that lack one, then
// rewrites the settings file (also when nothing was added). home_dir is the user's home ("" when
// HOME is unset).
Result<Report> Install(const std::string& home_dir, const std::string& sidecar_path,
                       FileSystem& fs = RealFileSystem());

// Takes out only our entries, and the groups, event lists and "hooks" member that this leaves
// empty. Nothing of ours there: nothing is written.
Result<Report> Uninstall(const std::string& home_dir, FileSystem& fs = RealFileSystem());

}  // namespace kest::hooks
