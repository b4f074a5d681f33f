// Push: one project's chats from the assistant's directory to the project's store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <optional>

#include "base/fs.h"
#include "base/stream.h"
#include "base/text.h"
#include "syncengine/engine.h"
#include "syncengine/sanitize.h"
#include "syncengine/threadmeta.h"
#include "transport/fileio.h"

namespace kest::syncengine {

namespace {

using Index = std::map<std::string, transport::FileMeta>;

// The stored sanitised copy is current: it and its manifest are there, the stored transcript is
// smaller than the local one (values were taken out) and not older. Decided from the listing
// alone, without reading the local file.
bool sanitizedCurrent(const std::string& name, int64_t size, int64_t mod_time,
                      const Index& remote) {
  std::string manifest = name.substr(0, name.size() - 6) + ".attachments.json";
  auto t = remote.find(name);
  if (t == remote.end() || remote.find(manifest) == remote.end()) return false;
  return t->second.size < size && t->second.mod_time >= mod_time;
}

struct PushRun {
  const Engine& e;
  const registry::Project& p;
  const std::string& dir;
  const std::set<std::string>& sids;
  const Index& remote;
  blobStore* store;
  RunResult& out;
  std::map<std::string, bool> stub_memo;

  // Stubs are found lazily, only for chats that would otherwise send something: an unchanged
  // project then costs a listing and a walk, not a read of every transcript.
  bool isStub(const std::string& sid) {
    if (!e.skip_stubs || !sids.count(sid)) return false;
    auto it = stub_memo.find(sid);
    if (it != stub_memo.end()) return it->second;
    bool stub = !hasConversation(dir + "/" + sid + ".jsonl");
    stub_memo.emplace(sid, stub);
    return stub;
  }

  // The transcripts' information from the top-level listing, for the thread metadata step.
  std::map<std::string, transport::DirEntry> top;
  // The chats whose thread metadata is to be written, and the titles the walk read on its way.
  std::set<std::string> stale_meta;
  std::map<std::string, Titles> titles_read;

  void file(const std::string& path, const std::string& name, const transport::DirEntry& en) {
    if (!inScope(name, sids, e.exclude)) return;
    std::string sid = sidOf(name);
    if (en.stat_errno != 0) {
      if (!isStub(sid)) out.failed.push_back(name);
      return;
    }
    int64_t size = en.size, mod = en.mod_time;
    if (store != nullptr && isTopLevelJSONL(name) && size > kBinaryThreshold) {
      if (sanitizedCurrent(name, size, mod, remote)) return;
      // Stored as it is (nothing was taken out when it went) and unchanged since: sanitising it
      // again would only find the same nothing, at the cost of reading the whole transcript.
      auto plain = remote.find(name);
      if (plain != remote.end() && plain->second.size == size && plain->second.mod_time >= mod) {
        return;
      }
      if (isStub(sid)) return;
      // The sanitizer reads the whole transcript anyway: its titles come along in that pass.
      bool want_titles = stale_meta.count(sid) > 0;
      auto r = e.pushSanitized(p, name, path, size, mod, remote, store, want_titles);
      if (!r.ok()) {
        out.failed.push_back(name);
        return;
      }
      if (r->titles) titles_read.emplace(sid, std::move(*r->titles));
      if (r->done) {
        for (auto& n : r->written) out.names.push_back(std::move(n));
        return;
      }
    }
    if (e.max_file_bytes > 0 && size > e.max_file_bytes) return;
    auto it = remote.find(name);
    if (it != remote.end() && it->second.size == size && it->second.mod_time >= mod) return;
    if (isStub(sid)) return;
    auto in = FdReader::Open(path);
    if (!in.ok()) {
      out.failed.push_back(name);
      return;
    }
    Status s = e.backend->WriteRemote(e.tenant, p.project_id, name, **in, mod);
    if (s.ok()) {
      out.names.push_back(name);
    } else {
      out.failed.push_back(name);
    }
  }

  void walk(const std::string& abs, const std::string& rel,
            const std::vector<transport::DirEntry>& entries) {
    for (const auto& en : entries) {
      if (en.is_symlink) continue;
      std::string path = abs + "/" + en.name;
      std::string name = rel.empty() ? en.name : rel + "/" + en.name;
      if (en.is_dir) {
        // Only a chat's own sub-directory can hold files in scope.
        if (rel.empty() && (!sids.count(en.name) || excludedSession(name + "/", e.exclude))) {
          continue;
        }
        auto sub = transport::ReadDirStat(path);
        if (sub.ok()) walk(path, name, *sub);  // an unreadable directory is passed over
        continue;
      }
      file(path, name, en);
    }
  }

  // The chats whose stored thread metadata is older than their transcript, with its time.
  std::vector<std::pair<std::string, int64_t>> staleThreadMeta() const {
    std::vector<std::pair<std::string, int64_t>> out_;
    for (const auto& sid : sids) {
      std::string tname = sid + ".jsonl";
      if (excludedSession(tname, e.exclude)) continue;
      auto t = top.find(tname);
      if (t == top.end() || t->second.stat_errno != 0) continue;
      int64_t mod = t->second.mod_time;
      auto it = remote.find(threadSidecarName(sid));
      if (it != remote.end() && it->second.mod_time >= mod) continue;
      out_.emplace_back(sid, mod);
    }
    return out_;
  }

  // The records of the chats in todo: from the titles the walk read, else from a scan of their
  // transcripts (those the walk did not read through).
  std::vector<std::optional<ThreadMeta>> buildAll(
      const std::vector<std::pair<std::string, int64_t>>& todo) const {
    std::vector<std::optional<ThreadMeta>> metas;
    metas.reserve(todo.size());
    for (const auto& [sid, mod] : todo) {
      auto seen = titles_read.find(sid);
      if (seen != titles_read.end()) {
        metas.push_back(threadMetaFrom(seen->second, sid, p.folder, mod));
        continue;
      }
      auto m = buildThreadMeta(dir + "/" + sid + ".jsonl", sid, p.folder, mod);
      metas.push_back(m.ok() ? std::optional<ThreadMeta>(std::move(*m)) : std::nullopt);
    }
    return metas;
  }

  void writeThreadMeta(const std::vector<std::pair<std::string, int64_t>>& todo,
                       const std::vector<std::optional<ThreadMeta>>& metas) {
    for (size_t i = 0; i < todo.size(); i++) {
      const auto& [sid, mod] = todo[i];
      if (!metas[i] || isStub(sid)) continue;
      std::string key = threadSidecarName(sid);
      StringReader r(WriteThreadMeta(*metas[i]));
      if (e.backend->WriteRemote(e.tenant, p.project_id, key, r, mod).ok()) {
        out.names.push_back(key);
      }
    }
  }
};

}  // namespace

Result<Engine::Sanitized> Engine::pushSanitized(
    const registry::Project& p, const std::string& name, const std::string& path, int64_t size,
    int64_t mod_time, const std::map<std::string, transport::FileMeta>& remote, blobStore* store,
    bool want_titles) const {
  Sanitized out;
  if (sanitizedCurrent(name, size, mod_time, remote)) {
    out.done = true;
    return out;
  }
  Titles titles;
  KEST_ASSIGN(SanitizeResult san, sanitizeTranscript(path, store, kBinaryThreshold, kTextThreshold,
                                                     want_titles ? &titles : nullptr));
  if (want_titles) out.titles = std::move(titles);
  if (!san.changed) return out;
  std::string base = name.substr(0, name.size() - 6);
  StringReader body(std::move(san.data));
  KEST_TRY(backend->WriteRemote(tenant, p.project_id, name, body, mod_time));
  out.done = true;
  out.written.push_back(name);
  std::string mname = manifestName(base);
  StringReader m(WriteManifest(Manifest{base, std::move(san.attachments)}));
  if (backend->WriteRemote(tenant, p.project_id, mname, m, mod_time).ok()) {
    out.written.push_back(mname);
  }
  return out;
}

RunResult Engine::Push(const registry::Project& p) const {
  RunResult out;
  std::string dir = LocalDir(p);
  if (!IsDir(dir)) return out;
  // The store's listing and the local directory's are independent: take them side by side, so an
  // unchanged project costs about the longer of the two.
  auto listing =
      std::async(std::launch::async, [&] { return backend->RemoteList(tenant, p.project_id); });
  // One listing of the top level gives the sessions and the walk's first level.
  auto top = transport::ReadDirStat(dir);
  auto listed = listing.get();
  if (!top.ok()) {
    out.status = std::move(top).error();
    return out;
  }
  std::set<std::string> sids;
  for (const auto& en : *top) {
    if (!en.is_dir && en.name.size() > 6 && EndsWith(en.name, ".jsonl")) {
      sids.insert(en.name.substr(0, en.name.size() - 6));
    }
  }
  if (!listed.ok()) {
    out.status = std::move(listed).error();
    return out;
  }
  Index remote;
  for (auto& m : *listed) {
    std::string n = m.name;
    remote.emplace(std::move(n), std::move(m));
  }
  std::optional<blobStore> store;
  if (split_attachments && !blob_dir.empty()) store = blobStore{blob_dir, 0};

  PushRun run{*this, p, dir, sids, remote, store ? &*store : nullptr, out, {}, {}};
  for (const auto& en : *top) {
    if (!en.is_dir && !en.is_symlink) run.top.emplace(en.name, en);
  }
  std::vector<std::pair<std::string, int64_t>> todo;
  if (emit_thread_meta) {
    todo = run.staleThreadMeta();
    for (const auto& t : todo) run.stale_meta.insert(t.first);
  }
  run.walk(dir, "", *top);
  if (!todo.empty()) run.writeThreadMeta(todo, run.buildAll(todo));

  if (store && store->added > 0) {
    log("kest: held %lld MiB of attachments locally (%s)",
        static_cast<long long>(store->added / 1048576), p.name.c_str());
  }
  if (!out.failed.empty()) {
    out.status = Err(Sprintf("push: %zu file(s) failed (e.g. %s)", out.failed.size(),
                             out.failed.front().c_str()));
  }
  return out;
}

}  // namespace kest::syncengine
