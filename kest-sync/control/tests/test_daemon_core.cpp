/*
 * Drives the daemon's sync core in-process, with no server or child process: each test builds a
 * Daemon, gives it a fresh hub and replaces syncNow, and where needed lockSyncs or localChanges,
 * with lambdas. Runs start directly through runSync and reconcileOnce, or through the reconcile
 * timer and startManualSync. Results are read from the events queued for a hub subscriber, the log
 * captured from standard error, and the counts kept per project. The syncing flag ties these
 * together: whoever starts a run by hand sets it first, and the run clears it before its final
 * event goes out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "control/daemon.h"
#include "ops/status.h"
#include "testing/testing.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;

class DaemonCore : public kest::testing::TempDirTest {};

// Takes what is queued, in order, and stops at the first failed TryPop. That is enough after a
// direct runSync call, which has queued its events by the time it returns.
std::vector<SseEvent> drainAll(Subscriber& q) {
  std::vector<SseEvent> out;
  SseEvent ev;
  while (q.TryPop(ev)) out.push_back(ev);
  return out;
}

TEST(SyncSummary, KeysPresentOnlyWhenKnown) {
  // The sums run over both projects: pushed 1+3=4, pulled 2+0=2. The project's own "boom" does not
  // show in the summary; an "error" key comes only from the run's Error argument.
  SyncOutcome out{{{"a", 1, 2, "boom"}, {"b", 3, 0, ""}}};
  Error err = Err(ErrorCode::kInternal, "registry: bad");
  EXPECT_EQ(WriteJson(syncSummary("manual", &out, nullptr), JsonStyle::kCompact),
            R"({"projects":2,"pulled":2,"pushed":4,"source":"manual"})");
  EXPECT_EQ(WriteJson(syncSummary("reconcile", nullptr, &err), JsonStyle::kCompact),
            R"({"error":"registry: bad","source":"reconcile"})");
  // An outcome with no projects still yields zero counts, unlike a null outcome, which leaves the
  // count keys out.
  SyncOutcome empty;
  EXPECT_EQ(WriteJson(syncSummary("manual", &empty, nullptr), JsonStyle::kCompact),
            R"({"projects":0,"pulled":0,"pushed":0,"source":"manual"})");
}

struct RunCase {
  const char* name;
  std::function<Result<SyncOutcome>(const std::string&)> fn;
  const char* want_done;
  // Substrings rather than whole lines, because the text after "dur=" varies from run to run.
  std::vector<const char*> want_log;
};

TEST_F(DaemonCore, RunSyncPublishesStartThenDoneAndClearsFlag) {
  std::vector<RunCase> runs = {
      {"outcome",
       [](const std::string&) -> Result<SyncOutcome> {
         // One project of each kind: alpha moved chats, beta did nothing, and gamma moved nothing
         // but failed. Alpha and gamma each get a log line; beta counts towards projects=3 yet
         // must stay out of the log.
         return SyncOutcome{{{"alpha", 2, 1, ""}, {"beta", 0, 0, ""}, {"gamma", 0, 0, "lease: x"}}};
       },
       R"({"projects":3,"pulled":1,"pushed":2,"source":"manual"})",
       {"sync start source=manual project=p1", "sync   project=alpha pushed=2 pulled=1\n",
        "sync   project=gamma pushed=0 pulled=0 error=lease: x\n",
        "sync done source=manual projects=3 pushed=2 pulled=1 dur="}},
      {"error",
       [](const std::string&) -> Result<SyncOutcome> {
         return Err(ErrorCode::kInternal, "registry: broken");
       },
       R"({"error":"registry: broken","source":"manual"})",
       {"sync error source=manual dur=", ": registry: broken"}},
      {"fault",
       [](const std::string&) -> Result<SyncOutcome> { throw std::runtime_error("bad thing"); },
       R"({"error":"panic: bad thing","source":"manual"})",
       {"sync panic source=manual: bad thing"}},
  };
  for (const auto& r : runs) {
    Daemon d;
    d.hub = newHub();
    auto q = d.hub->subscribe();
    d.syncNow = r.fn;
    // runSync expects its caller to have claimed the flag already; the check after the call shows
    // that it clears it, even when syncNow throws.
    d.syncing = true;
    ::testing::internal::CaptureStderr();
    d.runSync("manual", "p1");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.syncing.load()) << r.name;
    auto evs = drainAll(*q);
    // Must be an ASSERT: the lines below index both events.
    ASSERT_EQ(evs.size(), 2u) << r.name;
    EXPECT_EQ(evs[0].type, "sync.start") << r.name;
    EXPECT_EQ(WriteJson(*evs[0].data, JsonStyle::kCompact),
              R"({"projectId":"p1","source":"manual"})")
        << r.name;
    EXPECT_EQ(evs[1].type, "sync.done") << r.name;
    EXPECT_EQ(WriteJson(*evs[1].data, JsonStyle::kCompact), r.want_done) << r.name;
    for (const char* w : r.want_log)
      EXPECT_NE(log.find(w), std::string::npos) << r.name << ": " << w << "\n" << log;
    EXPECT_EQ(log.find("project=beta"), std::string::npos) << r.name;
  }
}

// A client that asks for a sync the moment "sync.done" reaches it must find the run ended: the
// flag is seen as each event is queued, on the publishing thread itself.
TEST_F(DaemonCore, SyncDoneGoesOutOnlyOnceTheRunHasEnded) {
  struct Case {
    const char* name;
    std::function<Result<SyncOutcome>(const std::string&)> fn;
    bool lock_busy;
  } cases[] = {
      {"outcome", [](const std::string&) -> Result<SyncOutcome> { return SyncOutcome{}; }, false},
      {"error",
       [](const std::string&) -> Result<SyncOutcome> {
         return Err(ErrorCode::kInternal, "registry: x");
       },
       false},
      {"fault", [](const std::string&) -> Result<SyncOutcome> { throw std::runtime_error("x"); },
       false},
      {"lock busy", nullptr, true},
  };
  for (const auto& c : cases) {
    Daemon d;
    d.hub = newHub();
    d.syncNow = c.fn;
    // With the lock refused no run begins, so syncNow can stay null and the expected list loses
    // its "sync.start" entry.
    if (c.lock_busy) {
      d.lockSyncs = [](std::chrono::milliseconds) -> Result<ops::SyncLock> {
        return Err(ErrorCode::kConflict, "another sync of this home is running");
      };
    }
    std::vector<std::string> seen;  // "<event> syncing=<flag>" as each event was queued
    std::shared_ptr<Subscriber> q;
    // The callback captures q by reference because q is assigned only once subscribe returns, so
    // nothing may be published before then. Emptying the queue inside the callback pairs each
    // event with the flag's value at that moment.
    q = d.hub->subscribe([&] {
      SseEvent ev;
      while (q->TryPop(ev)) seen.push_back(ev.type + " syncing=" + (d.syncing ? "1" : "0"));
    });
    d.syncing = true;
    ::testing::internal::CaptureStderr();
    d.runSync("manual", "");
    (void)::testing::internal::GetCapturedStderr();
    std::vector<std::string> want = {"sync.start syncing=1", "sync.done syncing=0"};
    if (c.lock_busy) want.erase(want.begin());
    EXPECT_EQ(seen, want) << c.name;
  }
}

TEST_F(DaemonCore, LastRunCountsReachEventLogAndStatus) {
  Daemon d;
  d.hub = newHub();
  auto q = d.hub->subscribe();
  Result<SyncOutcome> next = SyncOutcome{};
  // Captures next by reference, so assigning next changes what the following run returns.
  d.syncNow = [&](const std::string&) { return next; };
  auto run = [&](const std::string& project_id) {
    d.syncing = true;
    ::testing::internal::CaptureStderr();
    d.runSync("manual", project_id);
    std::string log = ::testing::internal::GetCapturedStderr();
    auto evs = drainAll(*q);
    // The last event is the "sync.done" one; draining after each run keeps earlier events out of
    // this result.
    std::string done = evs.empty() ? "" : WriteJson(*evs.back().data, JsonStyle::kCompact);
    return std::make_pair(done, log);
  };
  // What the status handler gets from BuildStatus: the daemon's counts are not in it yet.
  auto status = [&] {
    ops::StatusRecord st;
    st.folders = {{"/w", {ops::ProjectStatus{}, ops::ProjectStatus{}}}};
    st.folders[0].projects[0].id = "pa";
    st.folders[0].projects[1].id = "pb";
    d.addLastRuns(st);
    auto folders = ops::StatusJson(st)["folders"][0]["projects"];
    // The default of 0 makes a missing failedChats key and a zero count compare alike.
    return std::make_pair(folders[0].value("failedChats", int64_t{0}),
                          folders[1].value("failedChats", int64_t{0}));
  };
  EXPECT_EQ(status(), std::make_pair(int64_t{0}, int64_t{0}));

  // The numbers after the id are conflicts, merges and failed chats, so alpha has 1, 3 and 2. Beta
  // leaves them at zero.
  next = SyncOutcome{{{"alpha", 1, 0, "push: x", "pa", 1, 3, 2}, {"beta", 0, 0, "", "pb"}}};
  auto [done, log] = run("");
  EXPECT_EQ(done, R"({"conflicts":1,"failedChats":2,"merges":3,"projects":2,"pulled":0,"pushed":1,)"
                  R"("source":"manual"})");
  EXPECT_NE(log.find("sync   project=alpha pushed=1 pulled=0 conflicts=1 merges=3 failedChats=2 "
                     "error=push: x\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("project=beta"), std::string::npos) << log;
  EXPECT_EQ(d.lastRun("pa").conflicts, 1);
  EXPECT_EQ(d.lastRun("pa").merges, 3);
  EXPECT_EQ(d.lastRun("pa").failed_chats, 2);
  EXPECT_EQ(status(), std::make_pair(int64_t{2}, int64_t{0}));

  // A project that only merged is logged for it even with nothing moved.
  next = SyncOutcome{{{"beta", 0, 0, "", "pb", 0, 1, 1}}};
  std::tie(done, log) = run("pb");
  EXPECT_NE(log.find("sync   project=beta pushed=0 pulled=0 merges=1 failedChats=1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(status(), std::make_pair(int64_t{2}, int64_t{1}));  // pa keeps its last run

  // A clean run clears the project's count; a failed run (no outcome) changes nothing.
  next = SyncOutcome{{{"alpha", 0, 0, "", "pa"}}};
  std::tie(done, log) = run("pa");
  EXPECT_EQ(done, R"({"projects":1,"pulled":0,"pushed":0,"source":"manual"})");
  next = Err(ErrorCode::kInternal, "registry: broken");
  run("");
  EXPECT_EQ(status(), std::make_pair(int64_t{0}, int64_t{1}));
}

TEST_F(DaemonCore, ReconcileTickDuringRunIsDroppedSilently) {
  Daemon d;
  d.hub = newHub();
  int calls = 0;
  d.syncNow = [&](const std::string&) -> Result<SyncOutcome> {
    calls++;
    return SyncOutcome{};
  };
  // Holding the flag by hand stands in for a run in progress; reconcileOnce must then return
  // without logging or calling syncNow.
  d.syncing = true;  // a manual run is going on
  ::testing::internal::CaptureStderr();
  d.reconcileOnce();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls, 0);
  d.syncing = false;
  ::testing::internal::CaptureStderr();
  // With the flag free, reconcileOnce claims it itself, runs once and releases it. It names no
  // project, which the log shows as "(all)".
  d.reconcileOnce();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log.find("sync start source=reconcile project=(all)"), std::string::npos) << log;
  EXPECT_FALSE(d.syncing.load());
}

TEST_F(DaemonCore, AtMostOneRunUnderTimerAndManualStarts) {
  Daemon d;
  d.hub = newHub();
  d.Interval = 2ms;
  std::atomic<int> inflight{0}, most{0}, runs{0};
  d.syncNow = [&](const std::string&) -> Result<SyncOutcome> {
    int now = ++inflight;
    int prev = most.load();
    // Raises most to now unless it is already as high. A failed exchange reloads prev with the
    // current value, so the loop ends when another thread has stored an equal or larger one.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Longer than the 2ms interval, so timer ticks and manual starts fall due while a run is still
    // going.
    std::this_thread::sleep_for(3ms);
    --inflight;
    runs++;
    return SyncOutcome{};
  };
  ::testing::internal::CaptureStderr();
  d.startReconcile();
  std::vector<std::thread> posts;
  for (int i = 0; i < 4; ++i)
    posts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        bool expected = false;
        // Only the thread that flips the flag from false to true may start a run; the losers skip
        // this round. The run clears the flag when it ends.
        if (d.syncing.compare_exchange_strong(expected, true)) d.startManualSync("");
        std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : posts) t.join();
  // The timer stops first so it starts no more runs, then joinTasks waits for the manual ones.
  // Only after that are the counters final and the locals captured by the lambdas free to go.
  d.stopReconcile();
  d.joinTasks();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(runs.load(), 1);
  EXPECT_FALSE(d.syncing.load());
}

TEST_F(DaemonCore, AnIdleDeviceSyncsRarelyAndAChangeHereSyncsAtOnce) {
  Daemon d;
  d.hub = newHub();
  d.Interval = 10ms;
  std::atomic<int> runs{0};
  std::atomic<uint64_t> here{1};
  d.localChanges = [&] { return here.load(); };
  d.syncNow = [&](const std::string&) -> Result<SyncOutcome> {
    runs++;
    // Zero pushed and pulled, together with an unchanged localChanges value, is what lets the wait
    // between runs grow.
    return SyncOutcome{{ProjectSync{"p", 0, 0, "", "p1"}}};  // nothing moved
  };
  ::testing::internal::CaptureStderr();
  d.startReconcile();
  std::this_thread::sleep_for(1s);
  // Every tick would be about 100 runs; waits that double up to ten intervals are a handful.
  int idle = runs.load();
  // The lower bound shows that an idle daemon still syncs. For the upper one, waits of 10, 20, 40
  // and 80ms use 150ms, and the remaining 850ms at 100ms each add about eight, so roughly a dozen
  // runs; 30 leaves room for timing.
  EXPECT_GE(idle, 2);
  EXPECT_LT(idle, 30);
  // A chat written here is synced at the next tick, not after the idle wait.
  int before = runs.load();
  here = 2;
  // The limit turns a missed change into a failed check instead of an endless wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runs.load() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_GT(runs.load(), before);
  d.stopReconcile();
  d.joinTasks();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kest::control
