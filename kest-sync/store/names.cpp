/*
 * Decides which names may become paths and maps stored names to chats and back. One element rule
 * underlies both validators: ValidElement adds stricter demands for ids, ValidStoredName applies
 * it to each part between slashes. The builders append an extension to a session id, and SidOf and
 * ChatMemberSid take it off again. The Check functions turn a validator's refusal into a kInvalid
 * error. Nothing here touches the disk or keeps state.
 */
#include "store/names.h"

#include "base/text.h"

namespace kest::store {

namespace {

// The part both validators share: an element that cannot step out of or alias its directory.
bool plainElement(std::string_view el) {
  return !el.empty() && el.size() <= kMaxElementBytes && el != "." && el != ".." &&
         el.find('/') == std::string_view::npos && el.find('\0') == std::string_view::npos;
}

std::string withExt(std::string_view sid, std::string_view ext) {
  std::string out;
  out.reserve(sid.size() + ext.size());
  out.append(sid).append(ext);
  return out;
}

}  // namespace

bool ValidElement(std::string_view s) {
  return plainElement(s) && s.find('\\') == std::string_view::npos && IsValidUtf8(s);
}

bool ValidStoredName(std::string_view name) {
  if (!IsValidUtf8(name)) return false;
  size_t start = 0;
  // The part after the last slash is tested as well: for "a/" it is empty, so the name is refused.
  for (;;) {
    size_t end = name.find('/', start);
    if (!plainElement(name.substr(start, end == std::string_view::npos ? end : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool HasOverlongElement(std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    // Counts bytes: "a/" followed by 256 bytes gives 258 - 2 = 256, one over the limit.
    size_t len = (end == std::string_view::npos ? name.size() : end) - start;
    if (len > kMaxElementBytes) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool HasTranscriptExt(std::string_view name) {
  // The size test comes first because the subtraction would wrap around for a shorter name.
  return name.size() >= kTranscriptExt.size() &&
         name.substr(name.size() - kTranscriptExt.size()) == kTranscriptExt;
}

std::string TranscriptName(std::string_view sid) { return withExt(sid, kTranscriptExt); }
std::string ThreadMetaName(std::string_view sid) { return withExt(sid, kThreadMetaExt); }
std::string ManifestName(std::string_view sid) { return withExt(sid, kManifestExt); }
std::string TombstoneName(std::string_view sid) { return withExt(sid, kTombstoneExt); }

bool IsTopLevel(std::string_view name) { return name.find('/') == std::string_view::npos; }

bool IsTopLevelTranscript(std::string_view name) {
  // Strictly longer, so a bare ".jsonl" with no sid does not count.
  return name.size() > kTranscriptExt.size() && EndsWith(name, kTranscriptExt) && IsTopLevel(name);
}

// "abc/x.jsonl" and "abc.jsonl" both give "abc", but "abc.thread.json" comes back unchanged;
// ChatMemberSid handles that one.
std::string SidOf(std::string_view name) {
  auto slash = name.find('/');
  if (slash != std::string_view::npos) return std::string(name.substr(0, slash));
  if (EndsWith(name, kTranscriptExt)) {
    return std::string(name.substr(0, name.size() - kTranscriptExt.size()));
  }
  return std::string(name);
}

std::string ChatMemberSid(std::string_view name) {
  auto slash = name.find('/');
  if (slash != std::string_view::npos) return std::string(name.substr(0, slash));
  // No extension here is the ending of another, so their order does not matter. A bare ".jsonl"
  // leaves an empty sid, the same answer as for no chat.
  for (std::string_view ext : {kTranscriptExt, kThreadMetaExt, kManifestExt, kTombstoneExt}) {
    if (EndsWith(name, ext)) {
      // "..jsonl" or "..attachments.json" name no chat: "." is no session id.
      std::string_view sid = name.substr(0, name.size() - ext.size());
      return sid == "." || sid == ".." ? "" : std::string(sid);
    }
  }
  return "";
}

Status CheckProjectID(const char* op, const std::string& project_id) {
  if (ValidElement(project_id)) return Ok();
  return Err(ErrorCode::kInvalid,
             std::string(op) + " " + Quote(project_id) + ": invalid project id");
}

Status CheckName(const char* op, const std::string& project_id, const std::string& name) {
  // Checked first, so when both are bad the error names the project id.
  KEST_TRY(CheckProjectID(op, project_id));
  if (ValidStoredName(name)) return Ok();
  return Err(ErrorCode::kInvalid, std::string(op) + " " + Quote(name) + ": invalid name");
}

Status CheckSession(const char* op, const std::string& project_id, const std::string& sid) {
  KEST_TRY(CheckProjectID(op, project_id));
  if (ValidElement(sid)) return Ok();
  return Err(ErrorCode::kInvalid, std::string(op) + " " + Quote(sid) + ": invalid session id");
}

}  // namespace kest::store
