/*
 * Runs the syncs of this device, periodic and manual, and keeps the status that polls are answered
 * with. Whoever starts a run first sets the syncing flag; runSync then takes the sync lock when
 * there is one, does the work and clears the flag through endRun, which lets the next run start.
 * That flag also guards skip_logged_ and rescan_logged_, which have no mutex. reconcileLoop
 * decides at each tick whether a run is due, and statusChanged makes the next currentStatus build
 * its record anew.
 */
#include "control/daemon.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "ops/folders.h"
#include "paths/paths.h"

namespace kest::control {

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(msg);
}

Json syncSummary(const std::string& source, const SyncOutcome* outcome, const Error* err) {
  Json j = Json::object();
  j["source"] = source;
  if (err != nullptr) j["error"] = err->message;
  if (outcome != nullptr) {
    int64_t pushed = 0, pulled = 0, conflicts = 0, merges = 0, failed = 0;
    for (const auto& p : outcome->projects) {
      pushed += p.pushed;
      pulled += p.pulled;
      conflicts += p.conflicts;
      merges += p.merges;
      failed += p.failed_chats;
    }
    j["projects"] = static_cast<int64_t>(outcome->projects.size());
    j["pushed"] = pushed;
    j["pulled"] = pulled;
    // Only when something happened, so a clean run's event reads as before.
    if (conflicts != 0) j["conflicts"] = conflicts;
    if (merges != 0) j["merges"] = merges;
    if (failed != 0) j["failedChats"] = failed;
  }
  return j;
}

namespace {

std::string stackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // Null when the text could not be allocated; otherwise array and strings are one malloc block,
  // so the single free below releases both.
  if (names == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

// " conflicts=N merges=N failedChats=N", each only when not 0.
std::string runCounts(const ProjectSync& p) {
  std::string out;
  if (p.conflicts != 0) out += Sprintf(" conflicts=%lld", static_cast<long long>(p.conflicts));
  if (p.merges != 0) out += Sprintf(" merges=%lld", static_cast<long long>(p.merges));
  if (p.failed_chats != 0) {
    out += Sprintf(" failedChats=%lld", static_cast<long long>(p.failed_chats));
  }
  return out;
}

}  // namespace

void Daemon::keepLastRuns(const std::vector<ProjectSync>& projects) {
  std::lock_guard<std::mutex> lk(runs_mu_);
  for (const auto& p : projects) {
    if (p.id.empty()) continue;
    last_runs_[p.id] = LastRun{p.conflicts, p.merges, p.failed_chats};
  }
}

LastRun Daemon::lastRun(const std::string& project_id) const {
  std::lock_guard<std::mutex> lk(runs_mu_);
  auto it = last_runs_.find(project_id);
  return it == last_runs_.end() ? LastRun{} : it->second;
}

void Daemon::addLastRuns(ops::StatusRecord& st) const {
  std::lock_guard<std::mutex> lk(runs_mu_);
  for (auto& f : st.folders) {
    for (auto& p : f.projects) {
      auto it = last_runs_.find(p.id);
      if (it != last_runs_.end()) p.failed_chats = it->second.failed_chats;
    }
  }
}

void Daemon::endRun(std::optional<Json> done) {
  std::lock_guard<std::mutex> lk(events_mu_);
  syncing.store(false);
  if (done) publish(hub.get(), "sync.done", std::move(*done));
}

bool Daemon::runSync(const std::string& source, const std::string& project_id) {
  std::optional<Json> done;
  std::string fault;
  bool faulted = false;
  bool ran = false;
  // An exception must neither leave the thread, which would end the process, nor skip endRun,
  // which would leave syncing set and block later runs; unwinding also gives the lock back.
  try {
    // Held until the run ends, and given back before the next run may start.
    std::optional<ops::SyncLock> lock;
    if (lockSyncs) {
      bool tick = source == "reconcile";
      auto got = lockSyncs(tick ? ops::syncwait::kDaemonTick : ops::syncwait::kDaemonManual);
      if (!got.ok()) {
        if (tick) {
          if (!skip_logged_)
            logf("sync skipped source=%s: %s", source.c_str(), got.message().c_str());
          skip_logged_ = true;
        } else {
          logf("sync error source=%s: %s", source.c_str(), got.message().c_str());
          done = syncSummary(source, nullptr, &got.error());
        }
        endRun(std::move(done));
        return false;
      }
      skip_logged_ = false;
      lock = std::move(got).value();
    }
    ran = true;
    auto start = std::chrono::steady_clock::now();
    logf("sync start source=%s project=%s", source.c_str(),
         project_id.empty() ? "(all)" : project_id.c_str());
    {
      std::lock_guard<std::mutex> lk(events_mu_);
      publish(hub.get(), "sync.start", Json{{"source", source}, {"projectId", project_id}});
    }
    // Only a run over all projects rescans, and does so before syncNow, so folders linked here can
    // be synced in this same run.
    if (project_id.empty()) rescanRoots();
    Result<SyncOutcome> res = syncNow ? syncNow(project_id) : Result<SyncOutcome>(SyncOutcome{});
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // Rounds microseconds to the nearest millisecond: 1499 gives 1999 / 1000 = 1, 1500 gives 2000
    // / 1000 = 2.
    std::string dur = FormatDuration((elapsed.count() + 500) / 1000);
    // Cleared first, so a run that returns an error does not count as quiet and the loop falls
    // back to the plain interval.
    last_quiet_.store(false);
    if (!res.ok()) {
      logf("sync error source=%s dur=%s: %s", source.c_str(), dur.c_str(),
           res.error().message.c_str());
      done = syncSummary(source, nullptr, &res.error());
    } else {
      int64_t pushed = 0, pulled = 0;
      for (const auto& p : res->projects) {
        pushed += p.pushed;
        pulled += p.pulled;
        std::string counts = runCounts(p);
        if (p.pushed > 0 || p.pulled > 0 || !p.error.empty() || !counts.empty()) {
          logf("sync   project=%s pushed=%lld pulled=%lld%s%s", p.name.c_str(),
               static_cast<long long>(p.pushed), static_cast<long long>(p.pulled), counts.c_str(),
               p.error.empty() ? "" : (" error=" + p.error).c_str());
        }
      }
      keepLastRuns(res->projects);
      // Failed chats alone do not end the quiet: addLastRuns puts their current count on each
      // answer, so the built status need not go stale for them.
      bool quiet = true;
      for (const auto& p : res->projects) {
        if (p.pushed > 0 || p.pulled > 0 || !p.error.empty() || p.conflicts > 0) quiet = false;
      }
      last_quiet_.store(quiet);
      logf("sync done source=%s projects=%zu pushed=%lld pulled=%lld dur=%s", source.c_str(),
           res->projects.size(), static_cast<long long>(pushed), static_cast<long long>(pulled),
           dur.c_str());
      done = syncSummary(source, &res.value(), nullptr);
    }
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "unknown fault";
  }
  if (faulted) {
    try {
      logf("sync panic source=%s: %s\n%s", source.c_str(), fault.c_str(), stackText().c_str());
      done = Json{{"source", source}, {"error", "panic: " + fault}};
    } catch (...) {
    }
  }
  // A periodic run that moved nothing changed nothing the status shows; news from the servers
  // made it stale at the tick already, a change here still does.
  bool unchanged = source == "reconcile" && !faulted && !tick_local_change_ && last_quiet_.load();
  // Before endRun, so a client polling on seeing "sync.done" does not get the record from before
  // the run.
  if (!unchanged) statusChanged();
  endRun(std::move(done));
  return ran;
}

Result<ops::StatusRecord> Daemon::currentStatus() {
  const bool now_syncing = syncing.load();
  ops::StatusRecord st;
  {
    std::lock_guard<std::mutex> lk(status_mu_);
    auto now = std::chrono::steady_clock::now();
    // A refused device is asked about at every poll: a new pairing shows at the next one.
    bool aged = !status_by_marks_.load() && now - status_at_ >= StatusMaxAge;
    if (!status_ || status_stale_ || status_->server.refused || aged) {
      // Built under the lock: polls arriving meanwhile wait for this one instead of asking the
      // server again.
      KEST_ASSIGN(auto fresh, ops::BuildStatus(ctx, now_syncing));
      status_ = std::move(fresh);
      status_at_ = now;
      status_stale_ = false;
    }
    // Copied under the lock; the flag and the last runs go into the copy, so they are current on
    // each answer without a rebuild.
    st = *status_;
  }
  st.syncing = now_syncing;
  addLastRuns(st);
  return st;
}

void Daemon::statusChanged() {
  // Waits while currentStatus is building, so a change reported during a build marks the finished
  // record stale instead of being wiped by its reset of the flag.
  std::lock_guard<std::mutex> lk(status_mu_);
  status_stale_ = true;
}

void Daemon::rescanRoots() {
  auto linked = ops::RescanRoots(ctx, registry::Transport{"kest", Base, ""});
  if (!linked.ok()) {
    logf("rescan error: %s", linked.message().c_str());
    return;
  }
  for (const auto& l : *linked) {
    if (l.skipped) {
      // A reason is logged when it differs from the last one for that folder: the same reason on
      // three runs gives one line, and linking the folder clears it so a later skip is logged
      // again.
      auto& said = rescan_logged_[l.folder];
      if (said != l.message) logf("rescan skipped %s", l.message.c_str());
      said = l.message;
      continue;
    }
    rescan_logged_.erase(l.folder);
    logf("rescan linked folder=%s project=%s%s", l.folder.c_str(), l.id.c_str(),
         l.joined ? " (joined)" : "");
  }
}

bool Daemon::reconcileOnce() {
  bool expected = false;
  if (!syncing.compare_exchange_strong(expected, true)) return false;  // a run is going on
  return runSync("reconcile", "");
}

void Daemon::reconcileLoop() {
  using clock = std::chrono::steady_clock;
  auto iv = Interval.count() > 0 ? Interval : std::chrono::milliseconds(30000);
  auto sched = clock::now() + iv;
  auto due = sched;
  auto idle_wait = iv;
  auto idle_due = sched;
  auto safety_due = sched;
  uint64_t seen = localChanges ? localChanges() : 0;
  // The marks read just before the last run started, and at the last tick.
  std::optional<ServerMarks> ran_with, last_read;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(loop_mu_);
      // True only when stopping; otherwise the wait ends at due and the tick goes on. A due time
      // already past returns at once, yet the stop flag is still looked at first.
      if (loop_cv_.wait_until(lk, due, [&] { return loop_stop_; })) return;
    }
    uint64_t here = localChanges ? localChanges() : 0;
    std::optional<ServerMarks> marks;
    if (serverMarks) marks = serverMarks();
    bool by_marks = marks && marks->complete;
    if (marks) {
      // The answers are also the status's probe of the servers: a change in either is news. The
      // first reading is news to nobody: the status built before it probed the servers itself.
      if (last_read && (last_read->marks != marks->marks || last_read->failed != marks->failed))
        statusChanged();
      status_by_marks_.store(by_marks && !marks->failed);
      last_read = marks;
    }
    bool moved = marks && (!ran_with || ran_with->marks != marks->marks);
    if (here != seen || moved || clock::now() >= (by_marks ? safety_due : idle_due)) {
      tick_local_change_ = here != seen;
      // Recorded only when the run took place: after a skipped one the marks still differ from
      // ran_with, so the next tick can try again.
      if (reconcileOnce() && marks) ran_with = marks;
      // The run's own writes (pulled chats) are not a change to answer with another run.
      seen = localChanges ? localChanges() : 0;
      // With 30 s intervals quiet runs wait 60, 120, 240 and then 300 s, since 480 is cut to 10
      // intervals; a run that is not quiet brings back 30 s.
      idle_wait = last_quiet_.load() ? std::min(idle_wait * 2, iv * kIdleWaitFactor) : iv;
      idle_due = clock::now() + idle_wait;
      safety_due = clock::now() + MarkSafetyWait;
    }
    auto now = clock::now();
    // sched stays on the fixed grid while due may be a catch-up tick between its points. With 30 s
    // ticks, a run from 30 to 100 moves sched over 60 and 90 to 120 and sets due to 100; a short
    // tick there sets due back to 120.
    if (due == sched) sched += iv;
    // Ticks that fell due during the run merge into one pending tick, served at once.
    if (sched <= now) {
      while (sched <= now) sched += iv;
      due = now;
    } else {
      due = sched;
    }
  }
}

void Daemon::startReconcile() {
  {
    std::lock_guard<std::mutex> lk(loop_mu_);
    loop_stop_ = false;
  }
  loop_ = std::thread([this] { reconcileLoop(); });
}

void Daemon::stopReconcile() {
  {
    // Set under the mutex, or the loop could test the flag, miss the notify and sleep until due.
    // The join then waits for a run in progress, so the loop's own thread must not call this.
    std::lock_guard<std::mutex> lk(loop_mu_);
    loop_stop_ = true;
  }
  loop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

void Daemon::startManualSync(const std::string& project_id) {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  // The earlier run has cleared the flag, so its task is ending or ended.
  if (manual_.joinable()) manual_.join();
  try {
    // project_id is captured by copy because the caller's string may be gone before the task reads
    // it. Assigning over a joinable thread would end the process, hence the join above.
    manual_ = std::thread([this, project_id] { runSync("manual", project_id); });
  } catch (const std::exception& e) {
    logf("sync start failed: %s", e.what());
    // No run will reach endRun, so the flag is given back here.
    syncing.store(false);
  }
}

void Daemon::joinTasks() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  if (manual_.joinable()) manual_.join();
}

Daemon::~Daemon() {
  // Both threads use the members, so they are joined before the members are destroyed.
  stopReconcile();
  joinTasks();
}

}  // namespace kest::control
