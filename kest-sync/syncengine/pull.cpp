// Pull: a project's stored chats into the assistant's directory on this device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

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

// A half-written last line younger than this is a writer at work, left to complete; an older one
// is a dead writer's and gives way.
constexpr int64_t kTornGraceSeconds = 120;

// The local file at path, just written from entry, as agreed with it; none when it changed again
// at once.
std::optional<Agreed> agreedAt(const transport::FileMeta& entry, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The digest of the file as it is now, not of what was meant to be written: a writer may have
  // added to it since.
  auto digest = FileDigest(path);
  if (!digest.ok()) return std::nullopt;
  struct stat again;
  if (::stat(path.c_str(), &again) != 0 || LocalStamp::Of(again) != LocalStamp::Of(st)) {
    return std::nullopt;
  }
  return AgreedNow(LocalStamp::Of(st), std::move(*digest), entry);
}

void agreeLocal(SyncState& state, const transport::FileMeta& entry, const std::string& path) {
  auto a = agreedAt(entry, path);
  if (a) {
    state.Record(entry.name, std::move(*a));
  } else {
    state.Forget(entry.name);
  }
}

// The local file at path (stat st) is still its agreed version; where the times cannot tell, its
// digest decides, and an equal file is agreed again.
bool stillAgreed(SyncState& state, const std::string& name, const Agreed& a,
                 const std::string& path, const struct stat& st) {
  LocalStamp now = LocalStamp::Of(st);
  LocalChange c = SyncState::Local(a, now);
  if (c == LocalChange::kSame) return true;
  if (a.digest.empty() || now.size != a.local.size) return false;
  auto d = FileDigest(path);
  struct stat again;
  if (!d.ok() || *d != a.digest || ::stat(path.c_str(), &again) != 0 ||
      LocalStamp::Of(again) != now) {
    return false;
  }
  Agreed fresh = a;
  fresh.local = now;
  fresh.recorded = NowUnix();
  state.Record(name, std::move(fresh));
  return true;
}

bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Adds tail to the live transcript at dst in place, when it is still as before: the assistant's
// next write lands after it, on the same file, so nothing it writes meanwhile can be lost with a
// replaced file.
Status extendInPlace(FileSystem& fs, const std::string& dst, const struct stat& before,
                     std::string_view tail) {
  KEST_ASSIGN(auto file, fs.OpenAppend(dst));
  struct stat now;
  if (!file->Stat(now).ok() || !sameStat(now, before)) {
    return Err(ErrorCode::kConflict, "changed while it was compared");
  }
  Status st = WriteFully(*file, tail, dst);
  if (st.ok()) st = file->Sync();
  Status closed = file->Close();
  if (st.ok()) st = closed;
  return st;
}

// Replaces the live transcript at dst by data when it is still as before. Bytes a writer appended
// to the old file after the check (through a descriptor it held open) are carried over to the
// new one, so they are not lost with the old file.
Status replaceLive(FileSystem& fs, const std::string& dst, const struct stat& before,
                   std::string_view data) {
  int old = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC);
  if (old < 0) return SysError("open", dst, errno);
  struct stat now;
  if (::fstat(old, &now) != 0 || !sameStat(now, before)) {
    ::close(old);
    return Err(ErrorCode::kConflict, "changed while it was compared");
  }
  Status st = ReplaceFile(fs, dst, data);
  if (st.ok() && ::fstat(old, &now) == 0 && now.st_size > before.st_size) {
    std::string late(static_cast<size_t>(now.st_size - before.st_size), '\0');
    ssize_t k = ::pread(old, late.data(), late.size(), before.st_size);
    if (k > 0) {
      late.resize(static_cast<size_t>(k));
      struct stat fresh;
      if (::stat(dst.c_str(), &fresh) == 0) st = extendInPlace(fs, dst, fresh, late);
    }
  }
  ::close(old);
  return st;
}

}  // namespace

Status Engine::pullFile(const registry::Project& p, const transport::FileMeta& entry,
                        const std::string& dst, int* conflicts, SyncState* state) const {
  std::optional<Agreed> agreed;
  KEST_TRY(pullFileWith(*backend, p, entry, dst, conflicts, state ? &agreed : nullptr, nullptr));
  if (state != nullptr && agreed) {
    state->Record(entry.name, std::move(*agreed));
  } else if (state != nullptr) {
    state->Forget(entry.name);
  }
  return Ok();
}

Status Engine::pullFileWith(transport::Backend& b, const registry::Project& p,
                            const transport::FileMeta& entry, const std::string& dst,
                            int* conflicts, std::optional<Agreed>* agreed,
                            DirFlusher* flusher) const {
  KEST_ASSIGN(auto found, b.OpenRemote(tenant, p.project_id, entry.name));
  // Listed a moment ago, gone now: a failed file like any other, the local copy stays.
  if (!found) return Err(ErrorCode::kNotFound, "fetch " + entry.name + ": not found");
  std::unique_ptr<Reader> in = std::move(*found);
  std::string tmp = dst + ".tmp";
  transport::NewFileOptions opts;
  opts.mod_time = entry.mod_time;  // set before the rename: the file appears with its time
  opts.make_parents = true;
  KEST_ASSIGN(int64_t got, transport::CopyToNewFile(*fs, *in, tmp, 0666, opts));
  in.reset();
  if (entry.size > 0 && got != entry.size) {
    (void)fs->Remove(tmp);
    return Err(ErrorCode::kInternal,
               Sprintf("short read: got %lld of %lld bytes", static_cast<long long>(got),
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
        (void)fs->Remove(tmp);
        return std::move(r).error();
      }
      prefix = *r;
    }
    if (!prefix) {
      auto kept = KeepConflictCopy(*fs, dst, conflictsDir(p), entry.name, st.st_mtim.tv_sec);
      if (!kept.ok()) {
        (void)fs->Remove(tmp);
        return Wrap(std::move(kept).error(), "keep diverged local copy");
      }
      log("pull %s: kept diverged local copy of %s at %s", p.name.c_str(), entry.name.c_str(),
          kept->c_str());
      if (conflicts != nullptr) ++*conflicts;
    }
  }
  if (flusher != nullptr) {
    KEST_TRY(RenameDurable(*fs, tmp, dst, *flusher));
  } else {
    KEST_TRY(RenameDurable(*fs, tmp, dst));
  }
  if (agreed != nullptr) *agreed = agreedAt(entry, dst);
  return Ok();
}

// A stored transcript against the local one: the version that only adds records wins whatever the
// clocks say; when both sides added records they are merged and the local version is kept as a
// conflict copy. Returns whether the local file was replaced. A record still being written here
// is left to complete: the transcript is taken on a later round.
Result<bool> Engine::pullTranscript(const registry::Project& p, const transport::FileMeta& entry,
                                    const std::string& dst, RunResult& out,
                                    SyncState* state) const {
  KEST_ASSIGN(auto in, backend->OpenRemote(tenant, p.project_id, entry.name));
  if (!in) return Err(ErrorCode::kNotFound, "fetch " + entry.name + ": not found");
  KEST_ASSIGN(std::string stored, ReadToString(**in));
  in.reset();
  if (entry.size > 0 && static_cast<int64_t>(stored.size()) != entry.size) {
    return Err(ErrorCode::kInternal, Sprintf("short read: got %zu of %lld bytes", stored.size(),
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
    // Nothing to take. The same records are agreed with the store, unless a writer is half-way
    // through a line.
    if (rel == Relation::kSame && !local.torn && state != nullptr) {
      struct stat now;
      if (::stat(dst.c_str(), &now) == 0 && LocalStamp::Of(now) == LocalStamp::Of(before)) {
        state->Record(entry.name, AgreedNow(LocalStamp::Of(before), Sha256Hex(here), entry));
      }
    }
    return false;
  }
  // The writer's own clock stamped its last write: younger than the grace (or ahead of now), it
  // may still be at work.
  if (local.torn && NowUnix() - before.st_mtim.tv_sec < kTornGraceSeconds) {
    log("pull %s: %s has a record being written here; taken on a later round", p.name.c_str(),
        entry.name.c_str());
    return false;
  }
  std::string next;
  bool merge = rel == Relation::kDiverged && Mergeable(local, remote);
  if (rel == Relation::kRemoteAhead) {
    if (!local.torn) {
      // Only new records arrived: they are added to the file as it is.
      std::vector<std::string_view> tail(remote.lines.begin() + local.lines.size(),
                                         remote.lines.end());
      std::string add = JoinRecords(tail);
      if (!here.empty() && here.back() != '\n') add.insert(add.begin(), '\n');
      KEST_TRY(extendInPlace(*fs, dst, before, add));
      // Under the stored version's time, as a file taken whole would be.
      (void)transport::SetModTime(dst, entry.mod_time);
      if (state != nullptr) agreeLocal(*state, entry, dst);
      return true;
    }
    next = ExtendRecords(local, remote);
  } else if (!merge) {
    // Not records to merge: the later version wins, the local one kept aside when it loses.
    if (!StoredWins(before.st_mtim.tv_sec, here, entry.mod_time, stored)) return false;
    KEST_ASSIGN(std::string kept,
                KeepConflictCopy(*fs, dst, conflictsDir(p), entry.name, before.st_mtim.tv_sec));
    log("pull %s: kept diverged local copy of %s at %s", p.name.c_str(), entry.name.c_str(),
        kept.c_str());
    out.conflicts++;
    next = stored;
  } else {
    KEST_ASSIGN(std::string kept,
                KeepConflictCopy(*fs, dst, conflictsDir(p), entry.name, before.st_mtim.tv_sec));
    log("pull %s: %s changed here and elsewhere; merged both, kept this device's copy at %s",
        p.name.c_str(), entry.name.c_str(), kept.c_str());
    out.conflicts++;
    out.merges++;
    next = MergeRecords(local, remote);
  }
  // The assistant may have written since: take nothing over a newer local file this round.
  KEST_TRY(replaceLive(*fs, dst, before, next));
  // Taken from the store: agreed, under the stored time. Merged: newer than the store, for the
  // push to send.
  if (!merge) {
    (void)transport::SetModTime(dst, entry.mod_time);
    if (state != nullptr) agreeLocal(*state, entry, dst);
  }
  return true;
}

RunResult Engine::Pull(const registry::Project& p) const {
  RunResult out;
  if (fs == nullptr) {
    out.status = Err(ErrorCode::kInternal, "engine: made without a file system");
    return out;
  }
  std::string dir = LocalDir(p);
  auto listed = backend->RemoteList(tenant, p.project_id);
  if (!listed.ok()) {
    out.status = std::move(listed).error();
    return out;
  }
  SyncState state = SyncState::Load(*fs, statePath(p));
  std::set<std::string> hidden = hiddenSidsFromRemote(p, *listed);
  for (const auto& sid : hidden) {
    if (!excludedSession(kest::store::TranscriptName(sid), exclude)) {
      auto kept = keepHiddenTurns(p, sid, *listed);
      if (!kept.ok()) {
        // The local turns stay here, unarchived, until a later pull can store them.
        out.Fail(kest::store::TranscriptName(sid), kept.error().code);
        log("pull FAIL %s.jsonl: %s", sid.c_str(), kept.error().message.c_str());
        continue;
      }
    }
    Status s = ArchiveLocalChat(p, sid);
    if (!s.ok()) {
      // That chat stays here, and is tried again on the next pull; the others go on.
      out.Fail(kest::store::TranscriptName(sid), s.error().code);
      log("pull FAIL %s.jsonl: %s", sid.c_str(), s.message().c_str());
    }
  }

  // What became of each file taken or tried, in the listing's order. Files new to this device are
  // fetched by a few workers at once; their lines still come out in that order.
  struct Done {
    const transport::FileMeta* entry;
    Status status;
    ptrdiff_t fetch = -1;  // a fetch of a worker's, filled in once the workers are done
  };
  struct Fetch {
    const transport::FileMeta* entry;
    std::string dst;
    Status status;
    std::optional<Agreed> agreed;
    int conflicts = 0;
  };
  std::vector<Done> done;
  std::vector<Fetch> fetches;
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
    const Agreed* agreed = state.Find(name);
    if (here && agreed != nullptr && SyncState::StoredSame(*agreed, entry) &&
        (!store::IsTopLevelTranscript(name) || stillAgreed(state, name, *agreed, dst, st))) {
      // The store holds the version agreed: nothing new there. A file changed here alone is the
      // push's, except a transcript, which is compared by content: a version of it that cannot
      // be merged and loses to the stored one is replaced here.
      out.current++;
      continue;
    }
    if (here && store::IsTopLevelTranscript(name) && S_ISREG(st.st_mode)) {
      // A home from before the sync state: a file still carrying the mark of the stored version
      // (its time, whole seconds, set after its last change) was agreed with it.
      if (agreed == nullptr && st.st_mtim.tv_sec == entry.mod_time && st.st_mtim.tv_nsec == 0 &&
          st.st_mtim.tv_sec < st.st_ctim.tv_sec) {
        state.Record(name, AgreedNow(LocalStamp::Of(st), "", entry));
        out.current++;
        continue;
      }
      // Otherwise by content: the clocks of two devices prove nothing about which holds more
      // turns.
      auto took = pullTranscript(p, entry, dst, out, &state);
      if (took.ok() && !*took) {
        out.current++;
      } else {
        done.push_back(Done{&entry, took.ok() ? Ok() : Status(std::move(took).error())});
      }
      continue;
    }
    if (here && agreed == nullptr && st.st_mtim.tv_sec >= entry.mod_time) {
      out.current++;
      continue;
    }
    if (!here && transfers > 1) {
      done.push_back(Done{&entry, Ok(), static_cast<ptrdiff_t>(fetches.size())});
      fetches.push_back(Fetch{&entry, dst, Ok(), std::nullopt});
      continue;
    }
    Status s = pullFile(p, entry, dst, &out.conflicts, &state);
    done.push_back(Done{&entry, std::move(s)});
  }

  if (!fetches.empty()) {
    // Each worker on a handle of its own; the first on this one. A store that cannot be shared
    // between threads is fetched from by this thread alone.
    std::vector<std::unique_ptr<transport::Backend>> forks;
    for (int i = 1; i < transfers && static_cast<size_t>(i) < fetches.size(); i++) {
      auto f = backend->Fork();
      if (!f) break;
      forks.push_back(std::move(f));
    }
    DirFlusher flusher;  // new files of one directory share its flushes
    std::atomic<size_t> next{0};
    auto work = [&](transport::Backend& b) {
      for (size_t i = next++; i < fetches.size(); i = next++) {
        Fetch& f = fetches[i];
        f.status = pullFileWith(b, p, *f.entry, f.dst, &f.conflicts, &f.agreed, &flusher);
      }
    };
    std::vector<std::thread> workers;
    for (auto& f : forks) workers.emplace_back([&work, &f] { work(*f); });
    work(*backend);
    for (auto& w : workers) w.join();
  }

  for (auto& d : done) {
    const std::string& name = d.entry->name;
    if (d.fetch >= 0) {
      Fetch& f = fetches[static_cast<size_t>(d.fetch)];
      d.status = std::move(f.status);
      out.conflicts += f.conflicts;
      if (d.status.ok() && f.agreed) {
        state.Record(name, std::move(*f.agreed));
      } else {
        state.Forget(name);
      }
    }
    long long size = static_cast<long long>(d.entry->size);
    if (d.status.ok()) {
      out.names.push_back(name);
      log("pull ok %s (%lld b)", name.c_str(), size);
    } else if (d.status.error().code == ErrorCode::kConflict) {
      // Written here or there while it was compared: neither lost, taken on a later round.
      log("pull %s: %s %s; taken on a later round", p.name.c_str(), name.c_str(),
          d.status.message().c_str());
    } else {
      out.Fail(name, d.status.error().code);
      log("pull FAIL %s (%lld b): %s", name.c_str(), size, d.status.message().c_str());
    }
  }
  if (!out.names.empty() || !out.failed.empty()) {
    log("pull %s: %zu ok, %d current, %zu failed", p.name.c_str(), out.names.size(), out.current,
        out.failed.size());
  }
  if (Status saved = state.Save(); !saved.ok()) {
    // Only a cache of what was agreed: the next run compares by content where it is missing.
    log("pull %s: %s", p.name.c_str(), saved.message().c_str());
  }
  out.countFailedChats();
  if (!out.failed.empty()) {
    out.status = Err(out.failed_kind, Sprintf("pull: %zu file(s) failed (e.g. %s)",
                                              out.failed.size(), out.failed.front().c_str()));
  }
  return out;
}

}  // namespace kest::syncengine
