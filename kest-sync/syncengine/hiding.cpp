// Tombstones, hidden chats, and moving chats in and out of the local archive.
#include "base/fs.h"
#include "base/json.h"
#include "base/stream.h"
#include "base/text.h"
#include "store/names.h"
#include "store/records.h"
#include "syncengine/engine.h"

namespace kest::syncengine {

namespace {

Status checkSid(const char* op, const std::string& sid) {
  if (!store::ValidElement(sid)) return Err(std::string(op) + ": invalid session id " + Quote(sid));
  return Ok();
}

}  // namespace

std::vector<std::string> chatFiles(const std::string& sid) {
  return {store::TranscriptName(sid), sid, store::ThreadMetaName(sid), store::ManifestName(sid)};
}

std::set<std::string> Engine::hiddenSidsFromRemote(
    const registry::Project& p, const std::vector<transport::FileMeta>& remote) const {
  std::vector<std::string> names;
  names.reserve(remote.size());
  for (const auto& m : remote) names.push_back(m.name);
  return store::HiddenSids(names, [&](const std::string& name) -> std::string {
    // A tombstone that cannot be read hides its chat: better hidden than resurrected.
    auto r = backend->OpenRemote(tenant, p.project_id, name);
    if (!r.ok() || !r->has_value()) return "archived";
    auto text = ReadToString(***r);
    if (!text.ok()) return "archived";
    auto t = store::ParseTombstone(*text, name);
    if (!t.ok()) return "archived";
    return t->action;
  });
}

Status Engine::writeTombstone(const registry::Project& p, const store::Tombstone& t) const {
  StringReader r(store::TombstoneJson(t));
  return backend->WriteRemote(tenant, p.project_id, store::TombstoneName(t.sid), r, t.ts);
}

Status Engine::ArchiveChat(const registry::Project& p, const std::string& sid,
                           const std::string& action, const std::string& by_device,
                           int64_t ts) const {
  if (!store::IsHiddenAction(action)) {
    return Err("archive: action must be " + Quote("archived") + " or " + Quote("deleted") +
               ", got " + Quote(action));
  }
  KEST_TRY(checkSid("archive", sid));
  KEST_TRY(writeTombstone(p, store::Tombstone{sid, action, by_device, ts}));
  return ArchiveLocalChat(p, sid);
}

Status Engine::RestoreChat(const registry::Project& p, const std::string& sid,
                           const std::string& by_device, int64_t ts) const {
  KEST_TRY(checkSid("restore", sid));
  KEST_TRY(writeTombstone(p, store::Tombstone{sid, "restored", by_device, ts}));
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
