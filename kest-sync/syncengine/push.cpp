// Push: one project's chats from the assistant's directory to the project's store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

  void file(const std::string& path, const std::string& name) {
    if (!inScope(name, sids, e.exclude)) return;
    std::string sid = sidOf(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (!isStub(sid)) out.failed.push_back(name);
      return;
    }
    int64_t size = st.st_size, mod = st.st_mtim.tv_sec;
    if (store != nullptr && isTopLevelJSONL(name) && size > kBinaryThreshold) {
      if (sanitizedCurrent(name, size, mod, remote)) return;
      if (isStub(sid)) return;
      auto r = e.pushSanitized(p, name, path, size, mod, remote, store);
      if (!r.ok()) {
        out.failed.push_back(name);
        return;
      }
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

  void walk(const std::string& abs, const std::string& rel) {
    auto entries = transport::ReadDirSorted(abs);
    if (!entries.ok()) return;  // an unreadable directory is passed over
    for (const auto& en : *entries) {
      if (en.is_symlink) continue;
      std::string path = abs + "/" + en.name;
      std::string name = rel.empty() ? en.name : rel + "/" + en.name;
      if (en.is_dir) {
        // Only a chat's own sub-directory can hold files in scope.
        if (rel.empty() && (!sids.count(en.name) || excludedSession(name + "/", e.exclude))) {
          continue;
        }
        walk(path, name);
        continue;
      }
      file(path, name);
    }
  }

  void threadMeta() {
    for (const auto& sid : sids) {
      std::string tname = sid + ".jsonl";
      if (excludedSession(tname, e.exclude)) continue;
      std::string path = dir + "/" + tname;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      int64_t mod = st.st_mtim.tv_sec;
      std::string key = threadSidecarName(sid);
      auto it = remote.find(key);
      if (it != remote.end() && it->second.mod_time >= mod) continue;
      if (isStub(sid)) continue;
      auto meta = buildThreadMeta(path, sid, p.folder, mod);
      if (!meta.ok()) continue;
      StringReader r(WriteThreadMeta(*meta));
      if (e.backend->WriteRemote(e.tenant, p.project_id, key, r, mod).ok()) {
        out.names.push_back(key);
      }
    }
  }
};

}  // namespace

Result<Engine::Sanitized> Engine::pushSanitized(
    const registry::Project& p, const std::string& name, const std::string& path, int64_t size,
    int64_t mod_time, const std::map<std::string, transport::FileMeta>& remote,
    blobStore* store) const {
  Sanitized out;
  if (sanitizedCurrent(name, size, mod_time, remote)) {
    out.done = true;
    return out;
  }
  KEST_ASSIGN(SanitizeResult san,
              sanitizeTranscript(path, store, kBinaryThreshold, kTextThreshold));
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
  auto sids = topLevelSessions(dir);
  if (!sids.ok()) {
    out.status = std::move(sids).error();
    return out;
  }
  auto listed = backend->RemoteList(tenant, p.project_id);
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

  PushRun run{*this, p, dir, *sids, remote, store ? &*store : nullptr, out, {}};
  run.walk(dir, "");
  if (emit_thread_meta) run.threadMeta();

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
