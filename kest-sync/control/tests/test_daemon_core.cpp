#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "control/daemon.h"
#include "paths/paths.h"
#include "testing/testing.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;
using kest::testing::FileMode;
using kest::testing::ReadAll;

class DaemonCore : public kest::testing::TempDirTest {};

std::vector<SseEvent> drainAll(Subscriber& q) {
  std::vector<SseEvent> out;
  SseEvent ev;
  while (q.TryPop(ev)) out.push_back(ev);
  return out;
}

TEST(SyncSummary, KeysPresentOnlyWhenKnown) {
  SyncOutcome out{{{"a", 1, 2, "boom"}, {"b", 3, 0, ""}}};
  Error err = Err("registry: bad");
  EXPECT_EQ(WriteJson(syncSummary("manual", &out, nullptr), JsonStyle::kCompact),
            R"({"projects":2,"pulled":2,"pushed":4,"source":"manual"})");
  EXPECT_EQ(WriteJson(syncSummary("reconcile", nullptr, &err), JsonStyle::kCompact),
            R"({"error":"registry: bad","source":"reconcile"})");
  SyncOutcome empty;
  EXPECT_EQ(WriteJson(syncSummary("manual", &empty, nullptr), JsonStyle::kCompact),
            R"({"projects":0,"pulled":0,"pushed":0,"source":"manual"})");
}

TEST_F(DaemonCore, DaemonFileKeysInOrderPrivateNoFinalNewline) {
  DaemonFileRecord rec{42,   5123,    "00112233445566778899aabbccddeeff",
                       "v0", "0.1.0", "2026-12-16T10:00:00Z"};
  ASSERT_TRUE(writeDaemonFile(paths::Layout::FromEnvironment(), rec).ok());
  EXPECT_EQ(ReadAll(paths::Layout::FromEnvironment().DaemonFile()),
            "{\n  \"pid\": 42,\n  \"port\": 5123,\n  \"token\": "
            "\"00112233445566778899aabbccddeeff\",\n  \"contour\": \"v0\",\n  \"version\": "
            "\"0.1.0\",\n  \"started\": \"2026-12-16T10:00:00Z\"\n}");
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().DaemonFile()), 0600);
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().Home()), 0755);
}

struct RunCase {
  const char* name;
  std::function<Result<SyncOutcome>(const std::string&)> fn;
  const char* want_done;
  std::vector<const char*> want_log;
};

TEST_F(DaemonCore, RunSyncPublishesStartThenDoneAndClearsFlag) {
  std::vector<RunCase> runs = {
      {"outcome",
       [](const std::string&) -> Result<SyncOutcome> {
         return SyncOutcome{{{"alpha", 2, 1, ""}, {"beta", 0, 0, ""}, {"gamma", 0, 0, "lease: x"}}};
       },
       R"({"projects":3,"pulled":1,"pushed":2,"source":"manual"})",
       {"sync start source=manual project=p1", "sync   project=alpha pushed=2 pulled=1\n",
        "sync   project=gamma pushed=0 pulled=0 error=lease: x\n",
        "sync done source=manual projects=3 pushed=2 pulled=1 dur="}},
      {"error",
       [](const std::string&) -> Result<SyncOutcome> { return Err("registry: broken"); },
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
    d.syncing = true;
    ::testing::internal::CaptureStderr();
    d.runSync("manual", "p1");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.syncing.load()) << r.name;
    auto evs = drainAll(*q);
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

TEST_F(DaemonCore, ReconcileTickDuringRunIsDroppedSilently) {
  Daemon d;
  d.hub = newHub();
  int calls = 0;
  d.syncNow = [&](const std::string&) -> Result<SyncOutcome> {
    calls++;
    return SyncOutcome{};
  };
  d.syncing = true;  // a manual run is going on
  ::testing::internal::CaptureStderr();
  d.reconcileOnce();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls, 0);
  d.syncing = false;
  ::testing::internal::CaptureStderr();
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
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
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
        if (d.syncing.compare_exchange_strong(expected, true)) d.startManualSync("");
        std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : posts) t.join();
  d.stopReconcile();
  d.joinTasks();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(runs.load(), 1);
  EXPECT_FALSE(d.syncing.load());
}

}  // namespace
}  // namespace kest::control
