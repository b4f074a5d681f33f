// Pull: a project's stored chats into the assistant's directory on this device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "store/names.h"
#include "syncengine/converge.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"

namespace kest::syncengine {

using transport::SysError;

namespace {

// True when the file at local holds exactly the first bytes of the file at incoming: the incoming
// copy only adds to it, so replacing it loses nothing.
Result<bool> isPrefixOf(const std::string& local, const std::string& incoming) {
  KEST_ASSIGN(auto a, FdReader::Open(local));
  KEST_ASSIGN(auto b, FdReader::Open(incoming));
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    size_t na = 0;
    // Fill whole chunks so both sides compare the same byte ranges.
    while (na < ba.size()) {
      KEST_ASSIGN(size_t k, a->Read(ba.data() + na, ba.size() - na));
      if (k == 0) break;
      na += k;
    }
    if (na == 0) return true;
    size_t nb = 0;
    while (nb < na) {
      KEST_ASSIGN(size_t k, b->Read(bb.data() + nb, na - nb));
      if (k == 0) break;
      nb += k;
    }
    if (nb < na || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na < ba.size()) return true;
  }
}

}  // namespace

Status Engine::pullFile(const registry::Project& p, const transport::FileMeta& entry,
                        const std::string& dst, int* conflicts) const {
  KEST_ASSIGN(auto found, backend->OpenRemote(tenant, p.project_id, entry.name));
  // Listed a moment ago, gone now: a failed file like any other, the local copy stays.
  if (!found) return Err(ErrorCode::kNotFound, "fetch " + entry.name + ": not found");
  std::unique_ptr<Reader> in = std::move(*found);
  KEST_TRY(MkdirAll(DirName(dst), 0755));
  std::string tmp = dst + ".tmp";
  transport::NewFileOptions opts;
  opts.mod_time = entry.mod_time;  // set before the rename: the file appears with its time
  KEST_ASSIGN(int64_t got, transport::CopyToNewFile(*in, tmp, 0666, opts));
  in.reset();
  if (entry.size > 0 && got != entry.size) {
    ::unlink(tmp.c_str());
    return Err(Sprintf("short read: got %lld of %lld bytes", static_cast<long long>(got),
                       static_cast<long long>(entry.size)));
  }
  // A local file holding turns the incoming copy lacks (the chat went on here and elsewhere) is
  // kept in the conflicts directory before it is replaced; the later copy still wins.
  // Only chat content is authored here; metadata files and manifests are derived and just replaced.
  struct stat st;
  bool chat_content =
      store::IsTopLevelTranscript(entry.name) || entry.name.find('/') != std::string::npos;
  if (chat_content && ::stat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool prefix = false;
    if (st.st_size <= got) {
      auto r = isPrefixOf(dst, tmp);
      if (!r.ok()) {
        ::unlink(tmp.c_str());
        return std::move(r).error();
      }
      prefix = *r;
    }
    if (!prefix) {
      auto kept = KeepConflictCopy(dst, conflictsDir(p), entry.name, st.st_mtim.tv_sec);
      if (!kept.ok()) {
        ::unlink(tmp.c_str());
        return Wrap(std::move(kept).error(), "keep diverged local copy");
      }
      log("pull %s: kept diverged local copy of %s at %s", p.name.c_str(), entry.name.c_str(),
          kept->c_str());
      if (conflicts != nullptr) ++*conflicts;
    }
  }
  return RenameDurable(RealFileSystem(), tmp, dst);
}

// A stored transcript against the local one: the version that only adds records wins whatever the
// clocks say; when both sides added records they are merged and the local version is kept as a
// conflict copy. Returns whether the local file was replaced.
Result<bool> Engine::pullTranscript(const registry::Project& p, const transport::FileMeta& entry,
                                    const std::string& dst, RunResult& out) const {
  KEST_ASSIGN(auto in, backend->OpenRemote(tenant, p.project_id, entry.name));
  if (!in) return Err(ErrorCode::kNotFound, "fetch " + entry.name + ": not found");
  KEST_ASSIGN(std::string stored, ReadToString(**in));
  in.reset();
  if (entry.size > 0 && static_cast<int64_t>(stored.size()) != entry.size) {
    return Err(Sprintf("short read: got %zu of %lld bytes", stored.size(),
                       static_cast<long long>(entry.size)));
  }
  struct stat before;
  if (::stat(dst.c_str(), &before) != 0) return SysError("stat", dst, errno);
  KEST_ASSIGN(auto lin, FdReader::Open(dst));
  KEST_ASSIGN(std::string here, ReadToString(*lin));
  lin.reset();
  Records local = SplitRecords(here), remote = SplitRecords(stored);
  Relation rel = Relate(local, remote);
  if (rel == Relation::kSame || rel == Relation::kLocalAhead) {
    // Nothing to take. The same records under the stored time mark the file as synced, unless
    // a writer is half-way through a line.
    if (rel == Relation::kSame && !local.torn) (void)transport::SetModTime(dst, entry.mod_time);
    return false;
  }
  std::string next;
  bool merge = rel == Relation::kDiverged && Mergeable(local, remote);
  if (rel == Relation::kRemoteAhead) {
    next = ExtendRecords(local, remote);
  } else if (!merge) {
    // Not records to merge: the later version wins, the local one kept aside when it loses.
    if (!StoredWins(before.st_mtim.tv_sec, here, entry.mod_time, stored)) return false;
    KEST_ASSIGN(std::string kept,
                KeepConflictCopy(dst, conflictsDir(p), entry.name, before.st_mtim.tv_sec));
    log("pull %s: kept diverged local copy of %s at %s", p.name.c_str(), entry.name.c_str(),
        kept.c_str());
    out.conflicts++;
    next = stored;
  } else {
    KEST_ASSIGN(std::string kept,
                KeepConflictCopy(dst, conflictsDir(p), entry.name, before.st_mtim.tv_sec));
    log("pull %s: %s changed here and elsewhere; merged both, kept this device's copy at %s",
        p.name.c_str(), entry.name.c_str(), kept.c_str());
    out.conflicts++;
    out.merges++;
    next = MergeRecords(local, remote);
  }
  // The assistant may have written since: take nothing over a newer local file this round.
  struct stat now;
  if (::stat(dst.c_str(), &now) != 0 || now.st_size != before.st_size ||
      now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return Err("changed while it was compared");
  }
  KEST_TRY(ReplaceFile(dst, next));
  // Taken from the store: synced. Merged: newer than the store, for the push to send.
  if (!merge) (void)transport::SetModTime(dst, entry.mod_time);
  return true;
}

RunResult Engine::Pull(const registry::Project& p) const {
  RunResult out;
  std::string dir = LocalDir(p);
  auto listed = backend->RemoteList(tenant, p.project_id);
  if (!listed.ok()) {
    out.status = std::move(listed).error();
    return out;
  }
  std::set<std::string> hidden = hiddenSidsFromRemote(p, *listed);
  for (const auto& sid : hidden) {
    if (!excludedSession(sid + ".jsonl", exclude)) {
      auto kept = keepHiddenTurns(p, sid, *listed);
      if (!kept.ok()) {
        // The local turns stay here, unarchived, until a later pull can store them.
        out.failed.push_back(sid + ".jsonl");
        log("pull FAIL %s.jsonl: %s", sid.c_str(), kept.error().message.c_str());
        continue;
      }
    }
    Status s = ArchiveLocalChat(p, sid);
    if (!s.ok()) {
      out.status = std::move(s);
      return out;
    }
  }
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    // Names come from the store: only a clean relative path may be joined under dir.
    if (!store::ValidStoredName(name) || excludedSession(name, exclude) ||
        EndsWith(name, store::kTombstoneExt)) {
      continue;
    }
    std::string sid = store::ChatMemberSid(name);
    if (!sid.empty() && hidden.count(sid)) continue;
    std::string dst = dir + "/" + name;
    struct stat st;
    bool here = ::stat(dst.c_str(), &st) == 0;
    if (here && store::IsTopLevelTranscript(name) && S_ISREG(st.st_mode)) {
      // Transcripts are compared by content unless the file still carries the mark of the
      // stored version: the clocks of two devices prove nothing about which holds more turns.
      if (st.st_mtim.tv_sec == entry.mod_time && st.st_mtim.tv_nsec == 0) {
        out.current++;
        continue;
      }
      auto took = pullTranscript(p, entry, dst, out);
      if (!took.ok()) {
        out.failed.push_back(name);
        log("pull FAIL %s (%lld b): %s", name.c_str(), static_cast<long long>(entry.size),
            took.error().message.c_str());
      } else if (*took) {
        out.names.push_back(name);
        log("pull ok %s (%lld b)", name.c_str(), static_cast<long long>(entry.size));
      } else {
        out.current++;
      }
      continue;
    }
    if (here && st.st_mtim.tv_sec >= entry.mod_time) {
      out.current++;
      continue;
    }
    Status s = pullFile(p, entry, dst, &out.conflicts);
    if (s.ok()) {
      out.names.push_back(name);
      log("pull ok %s (%lld b)", name.c_str(), static_cast<long long>(entry.size));
    } else {
      out.failed.push_back(name);
      log("pull FAIL %s (%lld b): %s", name.c_str(), static_cast<long long>(entry.size),
          s.message().c_str());
    }
  }
  if (!out.names.empty() || !out.failed.empty()) {
    log("pull %s: %zu ok, %d current, %zu failed", p.name.c_str(), out.names.size(), out.current,
        out.failed.size());
  }
  out.countFailedChats();
  if (!out.failed.empty()) {
    out.status = Err(Sprintf("pull: %zu file(s) failed (e.g. %s)", out.failed.size(),
                             out.failed.front().c_str()));
  }
  return out;
}

}  // namespace kest::syncengine
