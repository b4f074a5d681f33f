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
#include "store/names.h"
#include "store/records.h"
#include "syncengine/converge.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"

namespace kest::syncengine {

namespace {

Status checkSid(const char* op, const std::string& sid) {
  // The sid becomes part of local paths and store names, so the callers check it before building
  // either.
  if (!store::ValidElement(sid))
    return Err(ErrorCode::kInvalid, std::string(op) + ": invalid session id " + Quote(sid));
  return Ok();
}

}  // namespace

std::vector<std::string> chatFiles(const std::string& sid) {
  // The bare sid is the chat's sub-directory, moved as a whole tree.
  return {kest::store::TranscriptName(sid), sid, store::ThreadMetaName(sid),
          store::ManifestName(sid)};
}

std::set<std::string> HiddenSids(transport::Backend& backend, const std::string& tenant,
                                 const std::string& project_id,
                                 const std::vector<transport::FileMeta>& listing) {
  std::vector<std::string> names;
  names.reserve(listing.size());
  for (const auto& m : listing) names.push_back(m.name);
  return store::HiddenSids(names, [&](const std::string& name) -> std::string {
    auto r = backend.OpenRemote(tenant, project_id, name);
    // A tombstone that was listed but is gone by now counts as unreadable too, just like a failed
    // open, read or parse below.
    if (!r.ok() || !r->has_value()) return "archived";
    auto text = ReadToString(***r);
    if (!text.ok()) return "archived";
    auto t = store::ParseTombstone(*text, name);
    if (!t.ok()) return "archived";
    return t->action;
  });
}

std::set<std::string> Engine::hiddenSidsFromRemote(
    const registry::Project& p, const std::vector<transport::FileMeta>& remote) const {
  return HiddenSids(*backend, tenant, p.project_id, remote);
}

Status Engine::writeTombstone(const registry::Project& p, const store::Tombstone& t) const {
  StringReader r(store::TombstoneJson(t));
  return backend->WriteRemote(tenant, p.project_id, store::TombstoneName(t.sid), r, t.ts);
}

Status Engine::ArchiveChat(const registry::Project& p, const std::string& sid,
                           const std::string& action, const std::string& by_device,
                           int64_t ts) const {
  if (!store::IsHiddenAction(action)) {
    return Err(ErrorCode::kInvalid, "archive: action must be " + Quote("archived") + " or " +
                                        Quote("deleted") + ", got " + Quote(action));
  }
  KEST_TRY(checkSid("archive", sid));
  // The store is written first: if that fails, nothing has moved here. If the local move fails
  // afterwards, the chat is already hidden, and a later Pull tries the move again.
  KEST_TRY(writeTombstone(p, store::Tombstone{sid, action, by_device, ts}));
  return ArchiveLocalChat(p, sid);
}

Status Engine::RestoreChat(const registry::Project& p, const std::string& sid,
                           const std::string& by_device, int64_t ts) const {
  KEST_TRY(checkSid("restore", sid));
  // Goes under the same store name as the tombstone that hid the chat, so it takes that one's
  // place.
  KEST_TRY(writeTombstone(p, store::Tombstone{sid, "restored", by_device, ts}));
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
  std::string name = kest::store::TranscriptName(sid);
  std::string path = LocalDir(p) + "/" + name;
  if (!exists(path)) return false;
  KEST_ASSIGN(std::string here, readFile(path));
  Records local = SplitRecords(here);
  std::string stored;
  int64_t mod = NowUnix();
  for (const auto& m : remote) {
    if (m.name != name) continue;
    // With the clock at 1000 and a stored time of 1005, the write goes out at 1006; with a stored
    // time of 900 it stays at 1000.
    mod = std::max(mod, m.mod_time + 1);  // a later time than the version it replaces
    KEST_ASSIGN(auto in, backend->OpenRemote(tenant, p.project_id, name));
    // Going on with an empty text would make the local records look like the whole chat and
    // overwrite the stored one. Pull counts the error as a failure and leaves the chat unarchived.
    if (!in) return Err(ErrorCode::kNotFound, "fetch " + name + ": not found");
    KEST_ASSIGN(stored, ReadToString(**in));
    break;
  }
  // The records are views into here and stored, so neither string may change until next is built.
  // A store without this transcript leaves stored empty, and mergeable local records then count as
  // ahead.
  Records theirs = SplitRecords(stored);
  if (!Mergeable(local, theirs)) return false;
  std::string next;
  switch (Relate(local, theirs)) {
    case Relation::kSame:
    case Relation::kRemoteAhead:
      // The store already holds what is here, so nothing is sent and the caller can archive the
      // local files.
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
  // Without an archive a hidden chat's files simply stay in the assistant's directory.
  if (archive_root.empty()) return Ok();
  KEST_TRY(checkSid("archive", sid));
  std::string from = LocalDir(p), to = archiveProjectDir(p);
  // The chat went on here after it was archived: its new turns join the archived copy rather
  // than stay behind as a fragment.
  std::string here = from + "/" + kest::store::TranscriptName(sid),
              kept = to + "/" + kest::store::TranscriptName(sid);
  if (exists(here) && exists(kept)) {
    KEST_ASSIGN(std::string local, readFile(here));
    KEST_ASSIGN(std::string archived, readFile(kept));
    Records mine = SplitRecords(local), theirs = SplitRecords(archived);
    // Only whole records of the assistant's shape are merged; anything else stays where it is.
    if (!mine.torn && !theirs.torn && Mergeable(mine, theirs)) {
      // The archived copy takes the stored side, so its records keep their order and come first:
      // archived a, b and local b, c become a, b, c. When the local file adds nothing, the text
      // comes out equal and the write is skipped.
      std::string merged = MergeRecords(mine, theirs);
      if (merged != archived) KEST_TRY(ReplaceFile(*fs, kept, merged));
      // Removed only once the archived copy holds its records, so a stop in between leaves the
      // turns in both places rather than in neither. It has to go explicitly, because moveTree
      // leaves the source alone when the destination exists. A file that is already gone is no
      // error.
      if (::unlink(here.c_str()) != 0 && errno != ENOENT) {
        return transport::SysError("remove", here, errno);
      }
    }
  }
  // Stops at the first failure, with the files before it already moved.
  for (const auto& f : chatFiles(sid)) KEST_TRY(moveTree(*fs, from + "/" + f, to + "/" + f));
  return Ok();
}

Status Engine::RestoreLocalChat(const registry::Project& p, const std::string& sid) const {
  if (archive_root.empty()) return Ok();
  KEST_TRY(checkSid("restore", sid));
  std::string from = archiveProjectDir(p), to = LocalDir(p);
  // A file already present in the assistant's directory is kept, and its archived counterpart then
  // stays in the archive.
  for (const auto& f : chatFiles(sid)) KEST_TRY(moveTree(*fs, from + "/" + f, to + "/" + f));
  return Ok();
}

}  // namespace kest::syncengine
