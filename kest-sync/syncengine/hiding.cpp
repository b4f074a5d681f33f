// Tombstones, hidden chats, and moving chats in and out of the local archive.
#include "base/fs.h"
#include "base/json.h"
#include "base/stream.h"
#include "base/text.h"
#include "syncengine/engine.h"

namespace kest::syncengine {

namespace {

constexpr std::string_view kTombstoneSuffix = ".tombstone.json";

// A sid that is one plain path element, so that it cannot name anything outside a directory.
bool validSid(const std::string& sid) {
  return !sid.empty() && sid != "." && sid != ".." && sid.find('/') == std::string::npos &&
         sid.find('\0') == std::string::npos;
}

Status checkSid(const char* op, const std::string& sid) {
  if (!validSid(sid)) return Err(std::string(op) + ": invalid session id " + Quote(sid));
  return Ok();
}

}  // namespace

std::string TombstoneName(const std::string& sid) { return sid + std::string(kTombstoneSuffix); }

std::string TombstoneJson(const Tombstone& t) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = t.sid;
  j["action"] = t.action;
  j["byDevice"] = t.by_device;
  j["ts"] = t.ts;
  return WriteJson(j, JsonStyle::kCompact);
}

Result<Tombstone> ParseTombstone(std::string_view text, std::string_view what) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, what));
  Tombstone t;
  long long ts = 0;
  KEST_TRY(ReadString(j, "sid", t.sid));
  KEST_TRY(ReadString(j, "action", t.action));
  KEST_TRY(ReadString(j, "byDevice", t.by_device));
  KEST_TRY(ReadInt(j, "ts", ts));
  t.ts = ts;
  return t;
}

bool IsHiddenAction(const std::string& action) {
  return action == "archived" || action == "deleted";
}

std::set<std::string> HiddenSids(const std::vector<std::string>& names,
                                 const std::function<std::string(const std::string&)>& lookup) {
  std::set<std::string> out;
  for (const auto& name : names) {
    if (name.find('/') != std::string::npos || !EndsWith(name, kTombstoneSuffix)) continue;
    std::string sid = name.substr(0, name.size() - kTombstoneSuffix.size());
    if (!validSid(sid)) continue;
    if (IsHiddenAction(lookup(name))) out.insert(sid);
  }
  return out;
}

std::string chatMemberSid(const std::string& name) {
  auto slash = name.find('/');
  if (slash != std::string::npos) return name.substr(0, slash);
  for (std::string_view suffix :
       {".jsonl", ".thread.json", ".attachments.json", ".tombstone.json"}) {
    if (EndsWith(name, suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return "";
}

std::vector<std::string> chatFiles(const std::string& sid) {
  return {sid + ".jsonl", sid, sid + ".thread.json", sid + ".attachments.json"};
}

std::set<std::string> Engine::hiddenSidsFromRemote(
    const registry::Project& p, const std::vector<transport::FileMeta>& remote) const {
  std::vector<std::string> names;
  names.reserve(remote.size());
  for (const auto& m : remote) names.push_back(m.name);
  return HiddenSids(names, [&](const std::string& name) -> std::string {
    // A tombstone that cannot be read hides its chat: better hidden than resurrected.
    auto r = backend->OpenRemote(tenant, p.project_id, name);
    if (!r.ok() || !r->has_value()) return "archived";
    auto text = ReadToString(***r);
    if (!text.ok()) return "archived";
    auto t = ParseTombstone(*text, name);
    if (!t.ok()) return "archived";
    return t->action;
  });
}

Status Engine::writeTombstone(const registry::Project& p, const Tombstone& t) const {
  StringReader r(TombstoneJson(t));
  return backend->WriteRemote(tenant, p.project_id, TombstoneName(t.sid), r, t.ts);
}

Status Engine::ArchiveChat(const registry::Project& p, const std::string& sid,
                           const std::string& action, const std::string& by_device,
                           int64_t ts) const {
  if (!IsHiddenAction(action)) {
    return Err("archive: action must be " + Quote("archived") + " or " + Quote("deleted") +
               ", got " + Quote(action));
  }
  KEST_TRY(checkSid("archive", sid));
  KEST_TRY(writeTombstone(p, Tombstone{sid, action, by_device, ts}));
  return ArchiveLocalChat(p, sid);
}

Status Engine::RestoreChat(const registry::Project& p, const std::string& sid,
                           const std::string& by_device, int64_t ts) const {
  KEST_TRY(checkSid("restore", sid));
  KEST_TRY(writeTombstone(p, Tombstone{sid, "restored", by_device, ts}));
  return RestoreLocalChat(p, sid);
}

Status Engine::ArchiveLocalChat(const registry::Project& p, const std::string& sid) const {
  if (archive_root.empty()) return Ok();
  KEST_TRY(checkSid("archive", sid));
  std::string from = LocalDir(p), to = archiveProjectDir(p);
  for (const auto& f : chatFiles(sid)) KEST_TRY(moveTree(from + "/" + f, to + "/" + f));
  return Ok();
}

Status Engine::RestoreLocalChat(const registry::Project& p, const std::string& sid) const {
  if (archive_root.empty()) return Ok();
  KEST_TRY(checkSid("restore", sid));
  std::string from = archiveProjectDir(p), to = LocalDir(p);
  for (const auto& f : chatFiles(sid)) KEST_TRY(moveTree(from + "/" + f, to + "/" + f));
  return Ok();
}

}  // namespace kest::syncengine
