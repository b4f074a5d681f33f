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

}  // namespace kest::store
