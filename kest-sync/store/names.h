// The names in a project's store: which file belongs to which chat, how a chat's files are named,
// and which names are safe to turn into a path.
//
// A store holds, per chat "<sid>": the transcript "<sid>.jsonl", its sub-directory "<sid>/...",
// the thread metadata "<sid>.thread.json", the attachment manifest "<sid>.attachments.json" and the
// tombstone "<sid>.tombstone.json".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest::store {

inline constexpr std::string_view kTranscriptExt = ".jsonl";
inline constexpr std::string_view kThreadMetaExt = ".thread.json";
inline constexpr std::string_view kManifestExt = ".attachments.json";
inline constexpr std::string_view kTombstoneExt = ".tombstone.json";

// The longest path element file systems take (NAME_MAX). A longer one fails only when it reaches
// the disk, so the validators refuse it up front.
inline constexpr size_t kMaxElementBytes = 255;

// One plain path element (a session id, a project id): not empty, ".", "..", no "/", "\\" or NUL,
// valid UTF-8, at most kMaxElementBytes. Such a value joined under a directory cannot name
// anything outside it, on any system that shares the store.
bool ValidElement(std::string_view s);

// A stored name: valid UTF-8 without NUL, "/"-separated elements none of which is empty, "." or
// "..", so no leading or trailing "/", and none longer than kMaxElementBytes. Elements may hold
// "\\": files under a chat's directory are named by the assistant, and such names are already in
// stores.
bool ValidStoredName(std::string_view name);

// Whether one of the "/"-separated elements of name is longer than kMaxElementBytes: the reason a
// name is refused that callers tell apart from a malformed one.
bool HasOverlongElement(std::string_view name);

// Builders.
std::string TranscriptName(std::string_view sid);  // "<sid>.jsonl"
// Whether name ends in ".jsonl" (a transcript's file, wherever it lies).
bool HasTranscriptExt(std::string_view name);
std::string ThreadMetaName(std::string_view sid);  // "<sid>.thread.json"
std::string ManifestName(std::string_view sid);    // "<sid>.attachments.json"
std::string TombstoneName(std::string_view sid);   // "<sid>.tombstone.json"

// Recognisers.
bool IsTopLevel(std::string_view name);  // no "/"
// A top-level "<sid>.jsonl" with a non-empty sid.
bool IsTopLevelTranscript(std::string_view name);
// For a top-level transcript its sid, for a name under a chat's directory that directory, else
// the name itself.
std::string SidOf(std::string_view name);
// The chat a stored name belongs to (transcript, directory, thread metadata, manifest or
// tombstone), or "".
std::string ChatMemberSid(std::string_view name);

// A backend's checks of what it joins under its root; op starts the error message (kInvalid):
// "<op> "<id>": invalid project id", the stored name, the session id.
Status CheckProjectID(const char* op, const std::string& project_id);
Status CheckName(const char* op, const std::string& project_id, const std::string& name);
Status CheckSession(const char* op, const std::string& project_id, const std::string& sid);

}  // namespace kest::store
