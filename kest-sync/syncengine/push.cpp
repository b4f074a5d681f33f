// Push: one project's chats from the assistant's directory to the project's store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "store/names.h"
#include "store/records.h"
#include "syncengine/converge.h"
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
    bool stub = false;      // a chat without a conversation yet: nothing was read
    bool not_json = false;  // a ".jsonl" none of whose lines is a record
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
      d.result = Err(ErrorCode::kInternal, "sanitize " + jobs_[i].path + ": result dropped");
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
    if (skip_stubs_) {
      TranscriptKind kind = classifyTranscript(job.path);
      if (kind != TranscriptKind::kConversation) {
        d.stub = true;
        d.not_json = kind == TranscriptKind::kNotJson;
        return d;
      }
    }
    try {
      Titles titles;
      d.result = sanitizeTranscript(job.path, store_, kBinaryThreshold, kTextThreshold,
                                    job.want_titles ? &titles : nullptr);
      if (d.result.ok() && job.want_titles) d.titles = std::move(titles);
    } catch (const std::bad_alloc&) {
      d.result = Err(ErrorCode::kInternal, "sanitize " + job.path + ": out of memory");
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

// Writes a sanitised transcript and its manifest. The manifest goes first: a push cut short between
// the two leaves the stored transcript older than the local one, so the next push sends both again.
Status storeSanitized(const Engine& e, transport::Backend& b, const registry::Project& p,
                      const std::string& name, int64_t mod_time, std::string data,
                      std::vector<Attachment> attachments, Engine::Sanitized& out) {
  std::string base = name.substr(0, name.size() - 6);
  std::string mname = store::ManifestName(base);
  StringReader m(WriteManifest(Manifest{base, std::move(attachments)}));
  KEST_TRY(b.WriteRemote(e.tenant, p.project_id, mname, m, mod_time));
  StringReader body(std::move(data));
  KEST_ASSIGN(out.version, b.WriteVersion(e.tenant, p.project_id, name, body, mod_time));
  out.done = true;
  out.written.push_back(name);
  out.written.push_back(mname);
  return Ok();
}

// The file has not been written since before was taken.
bool unchanged(const std::string& path, const struct stat& before) {
  struct stat now;
  return ::stat(path.c_str(), &now) == 0 && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

LocalStamp stampOf(const transport::DirEntry& en) {
  LocalStamp s;
  s.size = en.size;
  s.mtime = en.mod_time;
  s.mtime_ns = en.mod_nsec;
  s.ctime = en.change_time;
  s.ctime_ns = en.change_nsec;
  s.ino = en.ino;
  return s;
}

// Whether the walk sends this transcript through the sanitizer (when it is not the version agreed
// with the store): a large top-level transcript.
bool needsSanitizing(const std::string& name, int64_t size) {
  return store::IsTopLevelTranscript(name) && size > kBinaryThreshold;
}

// Uploads run by a few workers, each on a handle of its own on the store (Backend::Fork), while
// the walk goes on reading. A store that cannot be shared between threads, or one transfer at a
// time, runs each upload on the walking thread as it comes.
class Uploads {
 public:
  using Job = std::function<void(transport::Backend&)>;

  Uploads(const Engine& e, int transfers) : main_(*e.backend) {
    for (int i = 0; i < transfers && transfers > 1; i++) {
      auto f = e.backend->Fork();
      if (!f) break;
      handles_.push_back(std::move(f));
    }
    for (auto& h : handles_) threads_.emplace_back([this, b = h.get()] { Work(*b); });
  }
  ~Uploads() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // Runs job (now, or on a worker) and answers when it is done. At most a few wait for a worker,
  // so the bodies they hold stay few.
  std::shared_future<void> Submit(Job job) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> f = done->get_future().share();
    if (threads_.empty()) {
      job(main_);
      done->set_value();
      return f;
    }
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return queue_.size() < 2 * threads_.size(); });
    queue_.push_back({std::move(job), std::move(done)});
    lk.unlock();
    cv_.notify_all();
    return f;
  }

 private:
  void Work(transport::Backend& b) {
    for (;;) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto item = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      cv_.notify_all();
      // A job that throws (out of memory) leaves its result as it began: failed.
      try {
        item.first(b);
      } catch (...) {
      }
      item.second->set_value();
    }
  }

  transport::Backend& main_;
  std::vector<std::unique_ptr<transport::Backend>> handles_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Job, std::shared_ptr<std::promise<void>>>> queue_;
  bool stop_ = false;
};

// What the walk decided about each file is applied (names, failures, the sync state) in the walk's
// order, each once the uploads before it are done: a push with uploads in flight reports exactly
// what one made one file at a time reports.
class InOrder {
 public:
  // apply runs once every step before it was applied.
  void Now(std::function<void()> apply) { Later(std::shared_future<void>(), std::move(apply)); }
  // apply runs once done is ready and every step before it was applied.
  void Later(std::shared_future<void> done, std::function<void()> apply) {
    steps_.push_back({std::move(done), std::move(apply)});
    Poll();
  }
  void Poll() {
    while (!steps_.empty()) {
      auto& f = steps_.front().first;
      if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      Pop();
    }
  }
  void Drain() {
    while (!steps_.empty()) {
      if (steps_.front().first.valid()) steps_.front().first.wait();
      Pop();
    }
  }

 private:
  void Pop() {
    auto apply = std::move(steps_.front().second);
    steps_.pop_front();
    apply();
  }
  std::deque<std::pair<std::shared_future<void>, std::function<void()>>> steps_;
};

struct PushRun {
  const Engine& e;
  const registry::Project& p;
  const std::string& dir;
  const std::set<std::string>& sids;
  const Index& remote;
  blobStore* store;
  RunResult& out;
  SyncState& state;
  Uploads& uploads;
  InOrder order;
  std::map<std::string, bool> stub_memo;
  std::map<std::string, bool> agreed_memo;

  // A home from before the sync state: a transcript that still carries the mark of its stored
  // version (its modification time set to the version's, whole seconds) and agrees in size (a
  // sanitised stored copy, known by its manifest, is smaller) was agreed with the store. The mark
  // proves nothing when it was set in the second of the file's last change: a write later in that
  // second, on a file system without sub-second times, leaves it in place.
  bool legacyMarked(const std::string& name, const transport::DirEntry& en) {
    auto it = remote.find(name);
    if (it == remote.end() || state.Find(name) != nullptr) return false;
    std::string manifest = store::ManifestName(name.substr(0, name.size() - 6));
    return (it->second.size == en.size || remote.count(manifest)) &&
           en.mod_time == it->second.mod_time && en.mod_nsec == 0 && en.mod_time < en.change_time;
  }

  // The file's bytes are still those agreed (its times changed, or cannot tell): agreed again.
  bool sameDigest(const std::string& path, const Agreed& a, const std::string& name) {
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) return false;
    auto d = FileDigest(path);
    if (!d.ok() || *d != a.digest || !unchanged(path, before)) return false;
    Agreed again = a;
    again.local = LocalStamp::Of(before);
    again.recorded = NowUnix();
    state.Record(name, std::move(again));
    return true;
  }

  // The transcript is the version agreed with the store, which still holds that version: nothing
  // to send. Files whose times cannot tell are compared by digest, and agreed again when equal.
  bool agreedUnchanged(const std::string& path, const std::string& name,
                       const transport::DirEntry& en) {
    auto m = agreed_memo.find(name);
    if (m != agreed_memo.end()) return m->second;
    bool same = checkAgreed(path, name, en);
    agreed_memo.emplace(name, same);
    return same;
  }

  bool checkAgreed(const std::string& path, const std::string& name,
                   const transport::DirEntry& en) {
    auto it = remote.find(name);
    if (it == remote.end()) return false;
    if (legacyMarked(name, en)) {
      state.Record(name, AgreedNow(stampOf(en), "", it->second));
      return true;
    }
    const Agreed* a = state.Find(name);
    if (a == nullptr || !SyncState::StoredSame(*a, it->second)) return false;
    LocalStamp now = stampOf(en);
    LocalChange c = SyncState::Local(*a, now);
    if (c == LocalChange::kSame) return true;
    if (a->digest.empty() || now.size != a->local.size) return false;
    return sameDigest(path, *a, name);
  }

  // Stubs are found lazily, only for chats that would otherwise send something: an unchanged
  // project then costs a listing and a walk, not a read of every transcript.
  bool isStub(const std::string& sid) {
    if (!e.skip_stubs || !sids.count(sid)) return false;
    auto it = stub_memo.find(sid);
    if (it != stub_memo.end()) return it->second;
    TranscriptKind kind = classifyTranscript(dir + "/" + kest::store::TranscriptName(sid));
    if (kind == TranscriptKind::kNotJson) notJson(sid);
    bool stub = kind != TranscriptKind::kConversation;
    stub_memo.emplace(sid, stub);
    return stub;
  }

  // Never in silence: a ".jsonl" here that is no transcript stays out of the store, and says so.
  void notJson(const std::string& sid) {
    note(sid + ".jsonl is not a transcript (no line of it is a JSON record); left out");
  }

  // The transcripts' information from the top-level listing, for the thread metadata step.
  std::map<std::string, transport::DirEntry> top;
  // The chats whose thread metadata is to be written, and the titles the walk read on its way.
  std::set<std::string> stale_meta;
  std::map<std::string, Titles> titles_read;
  // The time each transcript this run stored went out with: its thread metadata takes the same.
  std::map<std::string, int64_t> pushed_mod;
  std::optional<SanitizeAhead> ahead;

  // Starts sanitising the transcripts the walk will send through the sanitizer (the sanitizer
  // reads each one whole anyway: its titles come along in that pass).
  void startSanitizing(const std::vector<transport::DirEntry>& entries) {
    if (store == nullptr) return;
    std::vector<SanitizeAhead::Job> jobs;
    for (const auto& en : entries) {
      if (en.is_symlink || en.is_dir || en.stat_errno != 0) continue;
      if (!inScope(en.name, sids, e.exclude)) continue;
      if (!needsSanitizing(en.name, en.size) || agreedUnchanged(dir + "/" + en.name, en.name, en)) {
        continue;
      }
      jobs.push_back({en.name, dir + "/" + en.name, stale_meta.count(store::SidOf(en.name)) > 0});
    }
    ahead.emplace(std::move(jobs), store, e.skip_stubs);
  }

  // Reports name as failed (in the walk's order).
  void fail(const std::string& name) {
    order.Now([this, name] { out.failed.push_back(name); });
  }

  void file(const std::string& path, const std::string& name, const transport::DirEntry& en) {
    if (!inScope(name, sids, e.exclude)) return;
    std::string sid = store::SidOf(name);
    if (en.stat_errno != 0) {
      if (!isStub(sid)) fail(name);
      return;
    }
    int64_t size = en.size, mod = en.mod_time;
    if (store::IsTopLevelTranscript(name)) {
      if (!transcript(path, name, sid, en)) fail(name);
      return;
    }
    auto it = remote.find(name);
    const Agreed* a = state.Find(name);
    if (it != remote.end()) {
      if (a != nullptr) {
        // Sent only when changed here; a change there alone is the pull's.
        LocalStamp now = stampOf(en);
        LocalChange c = SyncState::Local(*a, now);
        if (c == LocalChange::kSame) return;
        if (!a->digest.empty() && now.size == a->local.size && sameDigest(path, *a, name)) return;
      } else if (it->second.size == size && it->second.mod_time >= mod) {
        // A home from before the sync state: the stored copy was taken as current by its size
        // and time, and stays so until the file changes here.
        state.Record(name, AgreedNow(stampOf(en), "", it->second));
        return;
      }
    }
    if (isStub(sid)) return;
    if (e.max_file_bytes > 0 && size > e.max_file_bytes) {
      // Never silently: the chat is not whole in the store while this file is missing.
      note(Sprintf("%s is over the size limit (%lld b)", name.c_str(),
                   static_cast<long long>(size)));
      fail(name);
      return;
    }
    struct Sent {
      Result<std::string> version = Err(ErrorCode::kInternal, "upload did not run");
      std::optional<Agreed> agreed;
    };
    auto sent = std::make_shared<Sent>();
    auto done = uploads.Submit([this, sent, path, name, mod](transport::Backend& b) {
      auto in = FdReader::Open(path);
      if (!in.ok()) {
        sent->version = std::move(in).error();
        return;
      }
      struct stat before;
      auto* fr = dynamic_cast<FdReader*>(in->get());
      bool stamped = fr != nullptr && ::fstat(fr->fd(), &before) == 0;
      sent->version = b.WriteVersion(e.tenant, p.project_id, name, **in, mod);
      in->reset();
      if (!sent->version.ok() || !stamped) return;
      // Agreed only when the bytes sent are the file as it stands.
      auto digest = FileDigest(path);
      if (digest.ok() && unchanged(path, before)) {
        transport::FileMeta meta{name, before.st_size, mod, *sent->version};
        sent->agreed = AgreedNow(LocalStamp::Of(before), std::move(*digest), meta);
      }
    });
    order.Later(done, [this, sent, name] {
      if (!sent->version.ok()) {
        out.Fail(name, sent->version.error().code);
        return;
      }
      out.names.push_back(name);
      if (sent->agreed) {
        state.Record(name, std::move(*sent->agreed));
      } else {
        state.Forget(name);
      }
    });
  }

  void note(const std::string& line) const {
    if (e.logf) e.logf("push " + p.name + ": " + line);
  }

  // Writes a transcript in its stored form (sanitised when attachments is given), on a worker when
  // there are any. Once it is done, in the walk's order, the names written are reported, the time
  // it went out with kept for its thread metadata, and the local file (stamped before it was read,
  // digest of its bytes, "" to read them there) agreed with the stored version; a cut last line
  // (torn) is never agreed, as the store lacks it. A failed write reports name as failed.
  void send(const std::string& name, std::string body, int64_t mod,
            std::optional<std::vector<Attachment>> attachments, const std::string& path,
            const struct stat& before, std::string digest, bool torn) {
    struct Sent {
      Status status = Err(ErrorCode::kInternal, "upload did not run");
      std::vector<std::string> written;
      std::optional<Agreed> agreed;
    };
    auto sent = std::make_shared<Sent>();
    auto job = std::make_shared<std::pair<std::string, std::optional<std::vector<Attachment>>>>(
        std::move(body), std::move(attachments));
    auto done = uploads.Submit([this, sent, job, name, mod, path, before,
                                digest = std::move(digest), torn](transport::Backend& b) mutable {
      int64_t size = static_cast<int64_t>(job->first.size());
      std::string version;
      if (job->second) {
        Engine::Sanitized w;
        sent->status =
            storeSanitized(e, b, p, name, mod, std::move(job->first), std::move(*job->second), w);
        if (!sent->status.ok()) return;
        sent->written = std::move(w.written);
        version = std::move(w.version);
      } else {
        StringReader r(std::move(job->first));
        auto v = b.WriteVersion(e.tenant, p.project_id, name, r, mod);
        if (!v.ok()) {
          sent->status = std::move(v).error();
          return;
        }
        sent->status = Ok();
        sent->written.push_back(name);
        version = std::move(*v);
      }
      if (torn) return;
      if (digest.empty()) {
        auto d = FileDigest(path);
        if (!d.ok()) return;
        digest = std::move(*d);
      }
      if (!unchanged(path, before)) return;
      transport::FileMeta meta{name, size, mod, std::move(version)};
      sent->agreed = AgreedNow(LocalStamp::Of(before), std::move(digest), meta);
    });
    order.Later(done, [this, sent, name, mod] {
      if (!sent->status.ok()) {
        out.Fail(name, sent->status.error().code);
        return;
      }
      for (auto& n : sent->written) out.names.push_back(std::move(n));
      pushed_mod[store::SidOf(name)] = mod;
      if (sent->agreed) {
        state.Record(name, std::move(*sent->agreed));
      } else {
        state.Forget(name);
      }
    });
  }

  // Records the local transcript, as stamped before it was read, as agreed with the stored version
  // when it has not changed since; digest is of its bytes ("" to read them now).
  void agree(const std::string& path, const std::string& name, const struct stat& before,
             std::string digest, const transport::FileMeta& stored) {
    if (digest.empty()) {
      auto d = FileDigest(path);
      if (!d.ok()) return state.Forget(name);
      digest = std::move(*d);
    }
    if (!unchanged(path, before)) return state.Forget(name);
    state.Record(name, AgreedNow(LocalStamp::Of(before), std::move(digest), stored));
  }

  // A top-level transcript, compared with its stored copy by content: the version holding more
  // records wins whatever the clocks say, a cut last line never goes out, and versions that both
  // gained records are merged. False when the store could not be brought up to date.
  bool transcript(const std::string& path, const std::string& name, const std::string& sid,
                  const transport::DirEntry& en) {
    auto rit = remote.find(name);
    const transport::FileMeta* stored = rit == remote.end() ? nullptr : &rit->second;
    if (agreedUnchanged(path, name, en)) return true;
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) return isStub(sid);
    std::string form;  // the local version as the store would hold it
    std::vector<Attachment> attachments;
    bool sanitized = false;
    if (store != nullptr && en.size > kBinaryThreshold) {
      ptrdiff_t job = ahead ? ahead->Find(name) : -1;
      if (job >= 0) {
        SanitizeAhead::Done d = ahead->Take(static_cast<size_t>(job));
        if (e.skip_stubs) stub_memo.emplace(sid, d.stub);
        if (d.not_json) notJson(sid);
        if (d.stub) return true;
        if (d.titles) titles_read.emplace(sid, std::move(*d.titles));
        if (!d.result.ok()) {
          note("cannot send " + name + ": " + d.result.error().message);
          return false;
        }
        if (d.result->changed) {
          form = std::move(d.result->data);
          attachments = std::move(d.result->attachments);
          sanitized = true;
        }
      }
    }
    if (isStub(sid)) return true;
    if (!sanitized) {
      auto text = readLocal(path);
      if (!text.ok()) return false;
      form = std::move(*text);
    }
    // The digest of the local bytes, for the sync state ("": read them again when needed).
    std::string digest = sanitized ? std::string() : Sha256Hex(form);
    Records local = SplitRecords(form);
    if (stored != nullptr) {
      auto in = e.backend->OpenRemote(e.tenant, p.project_id, name);
      if (!in.ok() || !*in) return false;
      auto text = ReadToString(***in);
      if (!text.ok()) return false;
      Records theirs = SplitRecords(*text);
      // Equal size and second prove nothing; equal bytes do.
      Relation rel =
          (stored->size == static_cast<int64_t>(form.size()) && Sha256Of(form) == Sha256Of(*text))
              ? Relation::kSame
              : Relate(local, theirs);
      if (rel == Relation::kSame) {
        if (!local.torn) agree(path, name, before, digest, *stored);
        return true;
      }
      if (rel == Relation::kRemoteAhead) {
        note("the stored " + name + " holds turns this device lacks; left for the pull");
        return true;
      }
      if (rel == Relation::kDiverged) {
        if (Mergeable(local, theirs)) return merge(path, name, before, theirs, *stored);
        // Not records to merge: the later version wins, the stored one kept aside when it loses.
        if (StoredWins(before.st_mtim.tv_sec, form, stored->mod_time, *text)) return true;
        std::string copy = dir + "/" + name + ".stored.tmp";
        Status w = WriteFile(copy, *text, 0644);
        auto kept = w.ok()
                        ? KeepConflictCopy(*e.fs, copy, e.conflictsDir(p), name, stored->mod_time)
                        : Result<std::string>(std::move(w).error());
        ::unlink(copy.c_str());
        if (!kept.ok()) return false;
        out.conflicts++;
        note("kept the stored copy of " + name + " that this device's replaces at " + *kept);
      }
    }
    // A cut last line stays here until its writer completes it: it never goes out.
    bool torn = local.torn;
    std::string body = torn ? JoinRecords(local.lines) : std::move(form);
    int64_t mod = nextVersionTime(en.mod_time, stored);
    std::optional<std::vector<Attachment>> extracted;
    if (sanitized) extracted = std::move(attachments);
    send(name, std::move(body), mod, std::move(extracted), path, before, std::move(digest), torn);
    return true;
  }

  static Result<std::string> readLocal(const std::string& path) {
    KEST_ASSIGN(auto in, FdReader::Open(path));
    return ReadToString(*in);
  }

  // Each stored version of a transcript gets a later time than the one it replaces, so the
  // store's listing shows a new time for a new version even when two versions were written in the
  // same second or by a device whose clock is behind.
  static int64_t nextVersionTime(int64_t mod, const transport::FileMeta* stored) {
    return stored != nullptr && mod <= stored->mod_time ? stored->mod_time + 1 : mod;
  }

  // Both sides gained records: the local file becomes the merge of both (its previous version kept
  // as a conflict copy), and the merge goes to the store.
  bool merge(const std::string& path, const std::string& name, const struct stat& before,
             const Records& theirs, const transport::FileMeta& stored) {
    auto raw = readLocal(path);
    if (!raw.ok()) return false;
    std::string merged = MergeRecords(SplitRecords(*raw), theirs);
    auto kept = KeepConflictCopy(*e.fs, path, e.conflictsDir(p), name, before.st_mtim.tv_sec);
    if (!kept.ok()) return false;
    out.conflicts++;
    if (!unchanged(path, before) || !ReplaceFile(*e.fs, path, merged).ok()) return false;
    out.merges++;
    note(name + " changed here and elsewhere; merged both, kept this device's copy at " + *kept);
    int64_t mod = nextVersionTime(NowUnix(), &stored);
    struct stat written;
    if (::stat(path.c_str(), &written) != 0) return false;
    std::string digest = Sha256Hex(merged);
    std::vector<Attachment> attachments;
    bool sanitized = false;
    if (store != nullptr && static_cast<int64_t>(merged.size()) > kBinaryThreshold) {
      auto san = sanitizeTranscript(path, store, kBinaryThreshold, kTextThreshold);
      if (!san.ok()) return false;
      if (san->changed) {
        merged = std::move(san->data);
        attachments = std::move(san->attachments);
        sanitized = true;
      }
    }
    std::optional<std::vector<Attachment>> extracted;
    if (sanitized) extracted = std::move(attachments);
    send(name, std::move(merged), mod, std::move(extracted), path, written, std::move(digest),
         false);
    return true;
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
      std::string tname = kest::store::TranscriptName(sid);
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
      auto m = buildThreadMeta(dir + "/" + kest::store::TranscriptName(sid), sid, p.folder, mod);
      metas.push_back(m.ok() ? std::optional<store::ThreadMeta>(std::move(*m)) : std::nullopt);
    }
    return metas;
  }

  // A chat whose transcript did not reach the store gets no thread metadata either: other devices
  // would list a chat they cannot fetch.
  void writeThreadMeta(const std::vector<std::pair<std::string, int64_t>>& todo,
                       const std::vector<std::optional<store::ThreadMeta>>& metas) {
    std::set<std::string> failed_chats;
    for (const auto& n : out.failed) failed_chats.insert(store::SidOf(n));
    // Small records, one per chat: written side by side like the transcripts, so their flushes
    // overlap instead of queueing one after another; reported in todo's order.
    enum class Written : char { kSkipped, kOk, kFailed };
    std::vector<Written> written(todo.size(), Written::kSkipped);
    std::vector<std::shared_future<void>> pending;
    for (size_t i = 0; i < todo.size(); i++) {
      const auto& [sid, mod] = todo[i];
      if (failed_chats.count(sid) || isStub(sid)) continue;
      if (!metas[i]) {
        written[i] = Written::kFailed;
        continue;
      }
      pending.push_back(uploads.Submit([this, &written, i, key = store::ThreadMetaName(sid),
                                        text = store::WriteThreadMeta(*metas[i]),
                                        mod = mod](transport::Backend& b) {
        StringReader r(text);
        written[i] = b.WriteRemote(e.tenant, p.project_id, key, r, mod).ok() ? Written::kOk
                                                                             : Written::kFailed;
      }));
    }
    for (auto& f : pending) f.wait();
    for (size_t i = 0; i < todo.size(); i++) {
      if (written[i] == Written::kSkipped) continue;
      std::string key = store::ThreadMetaName(todo[i].first);
      (written[i] == Written::kOk ? out.names : out.failed).push_back(std::move(key));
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
  KEST_TRY(storeSanitized(*this, *backend, p, name, mod_time, std::move(san.data),
                          std::move(san.attachments), out));
  return out;
}

RunResult Engine::Push(const registry::Project& p) const {
  RunResult out;
  if (fs == nullptr) {
    out.status = Err(ErrorCode::kInternal, "engine: made without a file system");
    return out;
  }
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
    if (!en.is_dir && en.name.size() > 6 && kest::store::HasTranscriptExt(en.name)) {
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
  if (split_attachments && !blob_dir.empty()) store = blobStore{blob_dir, 0, fs};

  SyncState state = SyncState::Load(*fs, statePath(p));
  Uploads uploads(*this, transfers);
  PushRun run{*this, p, dir, sids, remote, store ? &*store : nullptr, out, state, uploads};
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
  run.order.Drain();  // every upload done and reported, in the walk's order
  run.ahead.reset();  // the blob store's count is final once its thread is done
  if (emit_thread_meta) {
    for (auto& [sid, mod] : todo) {
      auto it = run.pushed_mod.find(sid);
      if (it != run.pushed_mod.end()) mod = it->second;
    }
    for (const auto& [sid, mod] : run.pushed_mod) {
      bool listed = false;
      for (const auto& t : todo) listed = listed || t.first == sid;
      if (!listed && !excludedSession(kest::store::TranscriptName(sid), exclude))
        todo.emplace_back(sid, mod);
    }
  }
  if (!todo.empty()) run.writeThreadMeta(todo, run.buildAll(todo));

  if (Status saved = state.Save(); !saved.ok()) {
    // Only a cache of what was agreed: the next run compares by content where it is missing.
    log("push %s: %s", p.name.c_str(), saved.message().c_str());
  }
  if (store && store->added > 0) {
    log("kest: held %lld MiB of attachments locally (%s)",
        static_cast<long long>(store->added / 1048576), p.name.c_str());
  }
  out.countFailedChats();
  if (!out.failed.empty()) {
    out.status = Err(out.failed_kind, Sprintf("push: %zu file(s) failed (e.g. %s)",
                                              out.failed.size(), out.failed.front().c_str()));
  }
  return out;
}

}  // namespace kest::syncengine
