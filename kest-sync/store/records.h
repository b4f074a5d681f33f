// The small records a project's store holds beside the transcripts, and the rule that decides
// which chats a store hides.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kest::store {

// The last archive, delete or restore decision about a chat: "<sid>.tombstone.json".
struct Tombstone {
  std::string sid;
  std::string action;  // "archived", "deleted" or "restored"
  std::string by_device;
  int64_t ts = 0;
};

// Compact, keys sid, action, byDevice, ts.
std::string TombstoneJson(const Tombstone& t);
Result<Tombstone> ParseTombstone(std::string_view text, std::string_view what);

// True for the actions that hide a chat: "archived" and "deleted".
bool IsHiddenAction(std::string_view action);

// The hiding rule: the sids whose tombstone (a top-level "<sid>.tombstone.json" among names, sid a
// valid element) has a hiding action. lookup gives a tombstone's action by its name; a reader that
// cannot read one should answer "archived": better hidden than resurrected.
std::set<std::string> HiddenSids(const std::vector<std::string>& names,
                                 const std::function<std::string(const std::string&)>& lookup);

// One chat's thread metadata: "<sid>.thread.json", so that other devices and the sync server can
// list a chat without reading its transcript.
struct ThreadMeta {
  std::string sid;
  std::string custom_title;  // the last "custom-title" record's title, or empty
  std::string ai_title;      // the last "ai-title" record's title, or empty
  std::string source;        // "custom-title", "ai-title" or "none"
  std::string cwd;           // the project's folder on the pushing device
  std::string updated_at;    // transcript modification time, RFC 3339 UTC, whole seconds, "Z"
};

// Keys "sid", "customTitle", "aiTitle", "source", "cwd", "updatedAt" in that order.
OrderedJson ThreadMetaJson(const ThreadMeta& m);
// The record as stored: compact, no final newline.
std::string WriteThreadMeta(const ThreadMeta& m);
Result<ThreadMeta> ThreadMetaFromJson(const Json& j);

// What one device that linked a project tells the others about it, so that a second computer can
// find the project of its own copy of the folder. Each device writes only its own entry.
struct ProjectDevice {
  std::string device;       // the device id
  std::string device_name;  // its display name
  std::string name;         // the project's name on that device
  std::string folder;       // the working folder there (absolute)
  std::string home_folder;  // the same relative to that device's home; "" when outside it
  std::string git_remote;   // the folder's "origin" fetch URL, without user, password or token
  std::string git_path;     // the folder's path inside that repository, "." at its top
  int64_t updated = 0;      // Unix seconds of the write
};

// A project of a store and every device's entry, for matching folders to it.
struct ProjectRecord {
  std::string project_id;
  std::string name;  // the newest entry's name
  std::vector<ProjectDevice> devices;
};

// Keys "device_id", "device_name", "name", "folder", "home_folder", "git_remote", "git_path",
// "updated". The remote is written without credentials whatever the caller passed.
OrderedJson ProjectDeviceJson(const ProjectDevice& d);
Result<ProjectDevice> ProjectDeviceFromJson(const Json& j);
// Keys "project_id", "name", "devices".
OrderedJson ProjectRecordJson(const ProjectRecord& r);
Result<ProjectRecord> ProjectRecordFromJson(const Json& j);
// The record of a project from its entries: the devices in id order, the name of the newest.
ProjectRecord MakeProjectRecord(std::string project_id, std::vector<ProjectDevice> devices);

// A remote URL with any "user[:password]@" before its host removed: "https://u:t@h/x" gives
// "https://h/x", "git@h:o/r.git" gives "h:o/r.git". Other text is returned as it is.
std::string StripCredentials(std::string_view url);
// The form two remotes are compared in: credentials, a trailing "/" and ".git" removed, the host
// in lower case. "https://H/o/r.git" and "https://h/o/r" are the same remote.
std::string RemoteKey(std::string_view url);

}  // namespace kest::store
