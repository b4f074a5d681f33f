// Push: one project's chats from the assistant's directory to the project's store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/stream.h"
#include "base/text.h"
#include "store/names.h"
#include "store/records.h"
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
  std::string manifest = store::ManifestName(name.substr(0, name.size() - 6));
  auto t = remote.find(name);
  if (t == remote.end() || remote.find(manifest) == remote.end()) return false;
  return t->second.size < size && t->second.mod_time >= mod_time;
}

// The transcripts a push sanitises are read on a thread of their own, in the walk's order and a
// little ahead of it, so that reading one overlaps the store writes of those before it. Only local
// files (transcripts, blob store) are touched there; every store call stays on the walking thread.
class SanitizeAhead {
 public:
  struct Job {
    std::string name;
    std::string path;
    bool want_titles = false;
  };
  struct Done {
    bool stub = false;  // a chat without a conversation yet: nothing was read
    Result<SanitizeResult> result = SanitizeResult{};
    std::optional<Titles> titles;  // when asked for and the whole transcript was read
  };

  SanitizeAhead(std::vector<Job> jobs, blobStore* store, bool skip_stubs)
      : jobs_(std::move(jobs)), done_(jobs_.size()), store_(store), skip_stubs_(skip_stubs) {
    for (size_t i = 0; i < jobs_.size(); ++i) index_.emplace(jobs_[i].name, i);
    if (!jobs_.empty()) thread_ = std::thread([this] { Run(); });
  }
  ~SanitizeAhead() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SanitizeAhead(const SanitizeAhead&) = delete;
  SanitizeAhead& operator=(const SanitizeAhead&) = delete;

  // The job for name, or -1.
  ptrdiff_t Find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }

  // Waits for job i. Jobs are taken in order; any skipped before i are dropped.
  Done Take(size_t i) {
    std::unique_lock<std::mutex> lk(mu_);
    for (; taken_ < i; ++taken_) Release(taken_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return ready_ > i; });
    Done d;
    if (done_[i]) {
      d = std::move(*done_[i]);
    } else {
      d.result = Err("sanitize " + jobs_[i].path + ": result dropped");
    }
    Release(i);
    taken_ = i + 1;
    lk.unlock();
    cv_.notify_all();
    return d;
  }

 private:
  // Sanitised copies waiting for the walk are held in memory up to this much (one always may).
  static constexpr size_t kHeldBytes = 64u << 20;

  void Release(size_t i) {
    if (!done_[i]) return;
    if (done_[i]->result.ok()) held_ -= done_[i]->result->data.size();
    done_[i].reset();
  }

  Done Sanitize(const Job& job) {
    Done d;
    if (skip_stubs_ && !hasConversation(job.path)) {
      d.stub = true;
      return d;
    }
    try {
      Titles titles;
      d.result = sanitizeTranscript(job.path, store_, kBinaryThreshold, kTextThreshold,
                                    job.want_titles ? &titles : nullptr);
      if (d.result.ok() && job.want_titles) d.titles = std::move(titles);
    } catch (const std::bad_alloc&) {
      d.result = Err("sanitize " + job.path + ": out of memory");
    }
    return d;
  }

  void Run() {
    for (size_t i = 0; i < jobs_.size(); ++i) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || held_ < kHeldBytes || taken_ >= i; });
        if (stop_) return;
      }
      Done d = Sanitize(jobs_[i]);
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (taken_ <= i) {  // else dropped while it ran
          if (d.result.ok()) held_ += d.result->data.size();
          done_[i] = std::move(d);
        }
        ready_ = i + 1;
      }
      cv_.notify_all();
    }
  }

  std::vector<Job> jobs_;
  std::map<std::string, size_t> index_;
  std::vector<std::optional<Done>> done_;
  blobStore* store_;
  bool skip_stubs_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;  // jobs done
  size_t taken_ = 0;  // jobs taken or dropped
  size_t held_ = 0;   // bytes of sanitised copies done and not taken
  bool stop_ = false;
  std::thread thread_;
};

// Writes a sanitised transcript and its manifest (the manifest only on a best-effort basis).
Status storeSanitized(const Engine& e, const registry::Project& p, const std::string& name,
                      int64_t mod_time, SanitizeResult san, Engine::Sanitized& out) {
  std::string base = name.substr(0, name.size() - 6);
  StringReader body(std::move(san.data));
  KEST_TRY(e.backend->WriteRemote(e.tenant, p.project_id, name, body, mod_time));
  out.done = true;
  out.written.push_back(name);
  std::string mname = store::ManifestName(base);
  StringReader m(WriteManifest(Manifest{base, std::move(san.attachments)}));
  if (e.backend->WriteRemote(e.tenant, p.project_id, mname, m, mod_time).ok()) {
    out.written.push_back(mname);
  }
  return Ok();
}

// Whether the walk sends this transcript through the sanitizer: a large top-level transcript whose
// stored copy (sanitised or as it is) is not current. Decided from the listings alone.
bool needsSanitizing(const std::string& name, int64_t size, int64_t mod, const Index& remote) {
  if (!store::IsTopLevelTranscript(name) || size <= kBinaryThreshold) return false;
  if (sanitizedCurrent(name, size, mod, remote)) return false;
  // Stored as it is (nothing was taken out when it went) and unchanged since: sanitising it again
  // would only find the same nothing, at the cost of reading the whole transcript.
  auto plain = remote.find(name);
  return !(plain != remote.end() && plain->second.size == size && plain->second.mod_time >= mod);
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
  std::optional<SanitizeAhead> ahead;

  // Starts sanitising the transcripts the walk will send through the sanitizer (the sanitizer
  // reads each one whole anyway: its titles come along in that pass).
  void startSanitizing(const std::vector<transport::DirEntry>& entries) {
    if (store == nullptr) return;
    std::vector<SanitizeAhead::Job> jobs;
    for (const auto& en : entries) {
      if (en.is_symlink || en.is_dir || en.stat_errno != 0) continue;
      if (!inScope(en.name, sids, e.exclude)) continue;
      if (!needsSanitizing(en.name, en.size, en.mod_time, remote)) continue;
      jobs.push_back({en.name, dir + "/" + en.name, stale_meta.count(store::SidOf(en.name)) > 0});
    }
    ahead.emplace(std::move(jobs), store, e.skip_stubs);
  }

  void file(const std::string& path, const std::string& name, const transport::DirEntry& en) {
    if (!inScope(name, sids, e.exclude)) return;
    std::string sid = store::SidOf(name);
    if (en.stat_errno != 0) {
      if (!isStub(sid)) out.failed.push_back(name);
      return;
    }
    int64_t size = en.size, mod = en.mod_time;
    if (store != nullptr && store::IsTopLevelTranscript(name) && size > kBinaryThreshold) {
      ptrdiff_t job = ahead ? ahead->Find(name) : -1;
      if (job < 0) return;  // its stored copy is current
      SanitizeAhead::Done d = ahead->Take(static_cast<size_t>(job));
      if (e.skip_stubs) stub_memo.emplace(sid, d.stub);
      if (d.stub) return;
      if (d.titles) titles_read.emplace(sid, std::move(*d.titles));
      if (!d.result.ok()) {
        out.failed.push_back(name);
        return;
      }
      if (d.result->changed) {
        Engine::Sanitized w;
        if (!storeSanitized(e, p, name, mod, std::move(*d.result), w).ok()) {
          out.failed.push_back(name);
          return;
        }
        for (auto& n : w.written) out.names.push_back(std::move(n));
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
      auto it = remote.find(store::ThreadMetaName(sid));
      if (it != remote.end() && it->second.mod_time >= mod) continue;
      out_.emplace_back(sid, mod);
    }
    return out_;
  }

  // The records of the chats in todo: from the titles the walk read, else from a scan of their
  // transcripts (those the walk did not read through).
  std::vector<std::optional<store::ThreadMeta>> buildAll(
      const std::vector<std::pair<std::string, int64_t>>& todo) const {
    std::vector<std::optional<store::ThreadMeta>> metas;
    metas.reserve(todo.size());
    for (const auto& [sid, mod] : todo) {
      auto seen = titles_read.find(sid);
      if (seen != titles_read.end()) {
        metas.push_back(threadMetaFrom(seen->second, sid, p.folder, mod));
        continue;
      }
      auto m = buildThreadMeta(dir + "/" + sid + ".jsonl", sid, p.folder, mod);
      metas.push_back(m.ok() ? std::optional<store::ThreadMeta>(std::move(*m)) : std::nullopt);
    }
    return metas;
  }

  void writeThreadMeta(const std::vector<std::pair<std::string, int64_t>>& todo,
                       const std::vector<std::optional<store::ThreadMeta>>& metas) {
    for (size_t i = 0; i < todo.size(); i++) {
      const auto& [sid, mod] = todo[i];
      if (!metas[i] || isStub(sid)) continue;
      std::string key = store::ThreadMetaName(sid);
      StringReader r(store::WriteThreadMeta(*metas[i]));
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
  KEST_TRY(storeSanitized(*this, p, name, mod_time, std::move(san), out));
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

  PushRun run{*this, p, dir, sids, remote, store ? &*store : nullptr, out};
  for (const auto& en : *top) {
    if (!en.is_dir && !en.is_symlink) run.top.emplace(en.name, en);
  }
  std::vector<std::pair<std::string, int64_t>> todo;
  if (emit_thread_meta) {
    todo = run.staleThreadMeta();
    for (const auto& t : todo) run.stale_meta.insert(t.first);
  }
  run.startSanitizing(*top);
  run.walk(dir, "", *top);
  run.ahead.reset();  // the blob store's count is final once its thread is done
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
