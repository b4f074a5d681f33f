// The control daemon of one device: serves the control API and its event stream on loopback,
// tells local clients where it listens through the daemon file, and syncs every linked project in
// the background on a fixed interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/version.h"
#include "context/context.h"
#include "context/daemonfile.h"
#include "control/hub.h"
#include "ops/status.h"
#include "ops/synclock.h"
#include "ops/version.h"

namespace kest::control {

using ops::kContour;

// What one sync run reports per project (the daemon logs and sums it).
struct ProjectSync {
  std::string name;
  int64_t pushed = 0;
  int64_t pulled = 0;
  std::string error;
  std::string id;  // the project's id, under which the daemon keeps the counts below
  int64_t conflicts = 0;
  int64_t merges = 0;
  int64_t failed_chats = 0;
};
struct SyncOutcome {
  std::vector<ProjectSync> projects;
};
// Syncs one project, or all of them for an empty id.
using SyncFn = std::function<Result<SyncOutcome>(const std::string& project_id)>;

// What the last run that reached a project counted for it.
// The longest wait between periodic runs of an idle device, in intervals (30 s: 5 minutes).
inline constexpr int kIdleWaitFactor = 10;

// The longest wait between runs when every linked project's server answers change marks: the
// marks tell every change there, so this run only guards against a change they could not show.
inline constexpr std::chrono::minutes kMarkSafetyWait{30};

// The change marks of the servers the linked projects use, read at one moment.
struct ServerMarks {
  // One entry per distinct server (its URL and credential): its mark, or "" when it does not
  // answer marks or could not be asked.
  std::map<std::string, std::string> marks;
  // Every linked project is on a server that answered: a change anywhere shows in the marks.
  bool complete = false;
  // A server could not be asked (no answer, the token refused): what the status says may differ.
  bool failed = false;
};

struct LastRun {
  int64_t conflicts = 0;
  int64_t merges = 0;
  int64_t failed_chats = 0;
};

struct Daemon {
  std::string Addr = "127.0.0.1:0";
  std::string Base;                       // server base URL, no trailing '/'
  std::string ManifestURL;                // may be empty
  std::chrono::milliseconds Interval{0};  // zero or negative: 30 s
  // Keep-alive period of the event stream.
  std::chrono::milliseconds PingInterval{20000};

  // Where the daemon's files live and what it signs in with; set once by whoever starts it.
  context::Context ctx;
  std::string token;
  std::atomic<bool> syncing{false};
  std::unique_ptr<Hub> hub;
  // The sync operation; Run fills in the real one when empty.
  SyncFn syncNow;
  // Takes the home's sync lock for a whole run, waiting up to the given time; Run fills in the real
  // one (ops::LockSyncs over ctx) when empty. Left empty, runs take no lock.
  std::function<Result<ops::SyncLock>(std::chrono::milliseconds wait)> lockSyncs;
  // How long Run lets the run in progress end after SIGTERM or SIGINT before it exits anyway.
  std::chrono::milliseconds StopGrace{5000};

  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Syncs with the flag already set by the caller. The run has ended (its sync lock given back,
  // the flag cleared) when "sync.done" is published, so a sync asked on seeing it starts. A
  // periodic run ("reconcile") finding another sync of the home running skips without a word but
  // one log line per busy spell; a manual one waits for it (ops::syncwait::kDaemonManual).
  // Answers whether the run took place (false: another run held the home's sync lock).
  bool runSync(const std::string& source, const std::string& project_id);
  // One background tick: runs unless a run is in progress; answers whether it ran.
  bool reconcileOnce();
  // Ticks every Interval (the first one an interval after the start) until stopReconcile. A tick
  // runs a sync when the chats here changed (localChanges) or when the idle wait is over: after
  // each run that moved nothing the wait doubles, up to kIdleWaitFactor intervals; a run that
  // moved anything brings it back to one interval. An idle device so asks the server rarely.
  // With serverMarks, a tick also runs when a server's mark differs from the one read just before
  // the last run started (so a change during a run brings one more run); when every project's
  // server answers marks, the idle wait is kMarkSafetyWait instead, and the status is rebuilt
  // only after a run or when a mark or the servers' reachability changed.
  void reconcileLoop();
  // A fingerprint of the chats on this device (names, sizes, times; no server request); set by
  // Run. Left empty, every tick's wait decides alone.
  std::function<uint64_t()> localChanges;
  // Reads the marks of the linked projects' servers (one request per server); set by Run. Left
  // empty, the idle waits decide alone.
  std::function<ServerMarks()> serverMarks;
  // The idle wait while every server answers marks; tests shorten it.
  std::chrono::milliseconds MarkSafetyWait{kMarkSafetyWait};
  void startReconcile();
  void stopReconcile();
  // Starts runSync on a task of its own. The caller has set the flag.
  void startManualSync(const std::string& project_id);
  // Waits for background tasks (the manual run) to end.
  void joinTasks();

  // The last run's counts of the project with this id; zeros when no run reached it yet.
  LastRun lastRun(const std::string& project_id) const;
  // Adds what only the daemon knows (the last run's failed chats) to each project of st.
  void addLastRuns(ops::StatusRecord& st) const;

  // The status a poll is answered with: built again (asking the server for its counts) only when
  // something changed since (statusChanged: a run moved something, a folder or a chat changed, a
  // server's mark or reachability changed) or, unless every server answers marks, when the last
  // one is older than StatusMaxAge; otherwise what is known already, with the current syncing
  // flag and the last runs.
  std::chrono::milliseconds StatusMaxAge{300000};
  Result<ops::StatusRecord> currentStatus();
  void statusChanged();

 private:
  // Records each project's counts of a finished run, replacing the earlier run's.
  void keepLastRuns(const std::vector<ProjectSync>& projects);
  // Links the working folders that appeared under the registry's roots since the last run.
  void rescanRoots();
  // Clears the flag and publishes "sync.done" with done (when there is one) as one step: the next
  // run's "sync.start" waits for it, so a stream sees each run's events in order.
  void endRun(std::optional<Json> done);

  std::mutex events_mu_;
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_stop_ = false;
  std::thread loop_;
  std::mutex tasks_mu_;
  std::thread manual_;
  // Written by the sync run, read by status requests on other threads.
  mutable std::mutex runs_mu_;
  std::map<std::string, LastRun> last_runs_;
  std::mutex status_mu_;
  std::optional<ops::StatusRecord> status_;
  std::chrono::steady_clock::time_point status_at_;
  bool status_stale_ = true;
  // A skipped periodic run was logged since the last run that got the lock.
  bool skip_logged_ = false;
  // The last run finished without error and moved nothing.
  std::atomic<bool> last_quiet_{false};
  // The loop's run is for a change of the chats here (read on the loop's thread only).
  bool tick_local_change_ = true;
  // The marks tell every change on the servers: the status does not age.
  std::atomic<bool> status_by_marks_{false};
  // Why a folder under a root was not linked, as last logged: said once, not every run.
  std::map<std::string, std::string> rescan_logged_;
};

// Serves until the listener fails (returns that error) or SIGTERM or SIGINT arrives (returns Ok
// once the run in progress ended, or after StopGrace without waiting further). Refuses with
// kConflict when another daemon runs for the home (home/daemon.lock, held for the whole life). The
// daemon file is removed on the way out while it still names this daemon.
Status Run(Daemon& d);

// One log line on standard error.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Data of "sync.done": source, error when there was one, and the sums when there is an outcome.
Json syncSummary(const std::string& source, const SyncOutcome* outcome, const Error* err);

// The real sync operation of the ops module over ctx, as a SyncFn.
SyncFn opsSyncNow(const context::Context& ctx);
// The marks of the servers the registry's projects use, each asked once with its credential.
std::function<ServerMarks()> opsServerMarks(const context::Context& ctx);

}  // namespace kest::control
