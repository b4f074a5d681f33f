// Tombstones, hidden chats, and moving chats in and out of the local archive.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "syncengine/converge.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"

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
    if (!r.ok()) return "archived";
    auto text = ReadToString(**r);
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

namespace {

Result<std::string> readFile(const std::string& path) {
  KEST_ASSIGN(auto in, FdReader::Open(path));
  return ReadToString(*in);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<bool> Engine::keepHiddenTurns(const registry::Project& p, const std::string& sid,
                                     const std::vector<transport::FileMeta>& remote) const {
  std::string name = sid + ".jsonl";
  std::string path = LocalDir(p) + "/" + name;
  if (!exists(path)) return false;
  KEST_ASSIGN(std::string here, readFile(path));
  Records local = SplitRecords(here);
  std::string stored;
  int64_t mod = NowUnix();
  for (const auto& m : remote) {
    if (m.name != name) continue;
    mod = std::max(mod, m.mod_time + 1);  // a later time than the version it replaces
    KEST_ASSIGN(auto in, backend->OpenRemote(tenant, p.project_id, name));
    KEST_ASSIGN(stored, ReadToString(*in));
    break;
  }
  Records theirs = SplitRecords(stored);
  if (!Mergeable(local, theirs)) return false;
  std::string next;
  switch (Relate(local, theirs)) {
    case Relation::kSame:
    case Relation::kRemoteAhead:
      return false;
    case Relation::kLocalAhead:
      next = JoinRecords(local.lines);
      break;
    case Relation::kDiverged:
      next = MergeRecords(local, theirs);
      break;
  }
  StringReader r(std::move(next));
  KEST_TRY(backend->WriteRemote(tenant, p.project_id, name, r, mod));
  return true;
}

Status Engine::ArchiveLocalChat(const registry::Project& p, const std::string& sid) const {
  if (archive_root.empty()) return Ok();
  KEST_TRY(checkSid("archive", sid));
  std::string from = LocalDir(p), to = archiveProjectDir(p);
  // The chat went on here after it was archived: its new turns join the archived copy rather
  // than stay behind as a fragment.
  std::string here = from + "/" + sid + ".jsonl", kept = to + "/" + sid + ".jsonl";
  if (exists(here) && exists(kept)) {
    KEST_ASSIGN(std::string local, readFile(here));
    KEST_ASSIGN(std::string archived, readFile(kept));
    Records mine = SplitRecords(local), theirs = SplitRecords(archived);
    // Only whole records of the assistant's shape are merged; anything else stays where it is.
    if (!mine.torn && !theirs.torn && Mergeable(mine, theirs)) {
      std::string merged = MergeRecords(mine, theirs);
      if (merged != archived) KEST_TRY(ReplaceFile(kept, merged));
      if (::unlink(here.c_str()) != 0 && errno != ENOENT) {
        return transport::SysError("remove", here, errno);
      }
    }
  }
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
