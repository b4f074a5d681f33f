// An idle daemon asks its servers for their change marks only, against the real server on
// loopback counting requests in its access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "context/context.h"
#include "control/daemon.h"
#include "httpc/httpc.h"
#include "identity/identity.h"
#include "ops/status.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "testing/fake_server.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;

constexpr char kAdmin[] = "admin-token-0123456789";

std::string Transcript(const std::string& folder, const std::string& sid) {
  return "{\"type\":\"summary\",\"summary\":\"x\"}\n"
         "{\"type\":\"user\",\"cwd\":\"" +
         folder + "\",\"sessionId\":\"" + sid +
         "\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
}

class DaemonMarks : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    log_ = dir_.Sub("access.log");
    ASSERT_TRUE(srv_.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("store"), "--tenant", "t1",
                            "--token", kAdmin, "--access-log", log_},
                           Env()))
        << srv_.line();
    folder_ = dir_.Sub("work/app");
    ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [&](registry::Registry& r) {
                  r.tenant = "t1";
                  registry::Upsert(r, {"pa", "app", folder_, {"kest", srv_.base(), kAdmin}});
                  return Ok();
                }).ok());
  }
  void TearDown() override {
    srv_.Stop();
    TempDirTest::TearDown();
  }
  std::string LocalChat(const std::string& sid) const {
    return ClaudeDir() + "/" + identity::EncodeCWD(folder_) + "/" + sid + ".jsonl";
  }
  // The routes of the requests logged so far.
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    std::istringstream in(kest::testing::ReadAll(log_));
    for (std::string line; std::getline(in, line);) {
      auto j = ParseJson(line, "access");
      if (j.ok() && j->is_object())
        out.push_back(j->value("method", "") + " " + j->value("route", ""));
    }
    return out;
  }
  // Waits for cond, at most 10 s.
  static bool Eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  kest::testing::LiveServer srv_;
  std::string log_, folder_;
};

TEST_F(DaemonMarks, AnIdleDaemonAsksOnlyTheMarkAndAChangeThereSyncsAtTheNextTick) {
  kest::testing::WriteAll(LocalChat("s-here"), Transcript(folder_, "s-here"));
  Daemon d;
  d.hub = newHub();
  d.ctx = context::Context::FromEnvironment();
  d.Interval = 150ms;
  d.StatusMaxAge = 1ms;  // were the status to age, every poll below would ask the server
  d.syncNow = opsSyncNow(d.ctx);
  d.localChanges = [ctx = d.ctx] { return ops::LocalChatsFingerprint(ctx); };
  d.serverMarks = opsServerMarks(d.ctx);
  ::testing::internal::CaptureStderr();
  d.startReconcile();

  // The first run pushes the chat here; the mark it moved brings one more run, then quiet.
  ASSERT_TRUE(Eventually([&] {
    auto r = Routes();
    return std::count(r.begin(), r.end(), "PUT /v0/projects/{pid}/sessions/{name...}") > 0;
  }));
  // Settled: two ticks in a row asked nothing but the mark.
  ASSERT_TRUE(Eventually([&] {
    auto r = Routes();
    return r.size() >= 2 && r[r.size() - 1] == "GET /v0/changes" &&
           r[r.size() - 2] == "GET /v0/changes";
  }));
  ASSERT_TRUE(d.currentStatus().ok());  // built once after the last run
  // The server logs a request once it has answered it: its last lines may still be coming.
  std::this_thread::sleep_for(300ms);
  size_t settled = Routes().size();
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 3; ++i) {
    auto st = d.currentStatus();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->server.reachable);
  }
  auto idle = Routes();
  idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(settled));
  EXPECT_GE(idle.size(), 5u) << "a mark each tick";
  for (const auto& r : idle) EXPECT_EQ(r, "GET /v0/changes");

  // Another device stores a chat: the next tick sees the mark move and pulls it.
  httpc::Client client;
  httpc::Request put;
  put.method = "PUT";
  put.url = srv_.base() + "/v0/projects/pa/sessions/s-there.jsonl";
  put.body = Transcript(folder_, "s-there");
  put.headers = {{"Authorization", std::string("Bearer ") + kAdmin}};
  auto res = client.Do(put);
  ASSERT_TRUE(res.ok() && res->status == 200) << res.message();
  EXPECT_TRUE(Eventually([&] { return PathExists(LocalChat("s-there")); }));

  d.stopReconcile();
  d.joinTasks();
  ::testing::internal::GetCapturedStderr();
}

// Marks as opsServerMarks reads them: a server without the route, or out of reach, leaves the
// marks incomplete, so the daemon keeps its idle waits; several projects on one server ask once.
TEST_F(DaemonMarks, ServersWithoutMarksOrOutOfReachLeaveThemIncomplete) {
  std::atomic<int> asked{0};
  kest::testing::FakeServer old([&](const kest::testing::FakeRequest&) {
    ++asked;
    return kest::testing::FakeReply::Json(404, "Not Found", R"({"error":"Not Found"})");
  });
  auto ctx = context::Context::FromEnvironment();
  auto link = [&](const std::string& id, registry::Transport t) {
    ASSERT_TRUE(registry::Update(ctx.paths, [&](registry::Registry& r) {
                  registry::Upsert(r, {id, id, dir_.Sub("work/" + id), t});
                  return Ok();
                }).ok());
  };
  auto m = opsServerMarks(ctx)();
  EXPECT_TRUE(m.complete);
  EXPECT_FALSE(m.failed);
  ASSERT_EQ(m.marks.size(), 1u);
  EXPECT_EQ(m.marks.begin()->second.size(), 64u);

  link("pb", {"kest", srv_.base() + "/", kAdmin});  // the same server: asked once
  EXPECT_EQ(opsServerMarks(ctx)().marks.size(), 1u);

  link("pc", {"kest", old.Base(), kAdmin});
  m = opsServerMarks(ctx)();
  EXPECT_FALSE(m.complete);
  EXPECT_FALSE(m.failed) << "a server without marks is no failure";
  EXPECT_EQ(asked.load(), 1);

  link("pc", {"folder", dir_.Sub("shared"), ""});
  m = opsServerMarks(ctx)();
  EXPECT_FALSE(m.complete);
  EXPECT_EQ(m.marks.size(), 1u);

  link("pc", {"kest", srv_.base(), kAdmin});
  srv_.Stop();
  m = opsServerMarks(ctx)();
  EXPECT_FALSE(m.complete);
  EXPECT_TRUE(m.failed);
}

// The loop over marks alone: runs when a mark moves or the safety wait is over; with marks that
// are not complete, the idle waits decide as before.
TEST_F(DaemonMarks, RunsFollowTheMarksAndIncompleteMarksKeepTheIdleWaits) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    Daemon d;
    d.hub = newHub();
    d.Interval = 10ms;
    d.MarkSafetyWait = 1h;
    std::atomic<int> runs{0};
    std::mutex mu;
    std::string mark = "m1";
    d.localChanges = [] { return uint64_t{1}; };
    d.serverMarks = [&] {
      std::lock_guard<std::mutex> lk(mu);
      return ServerMarks{{{"srv", mark}}, complete, false};
    };
    d.syncNow = [&](const std::string&) -> Result<SyncOutcome> {
      runs++;
      return SyncOutcome{{ProjectSync{"p", 0, 0, "", "p1"}}};
    };
    ::testing::internal::CaptureStderr();
    d.startReconcile();
    std::this_thread::sleep_for(1s);
    int idle = runs.load();
    if (complete) {
      EXPECT_EQ(idle, 1) << "the first tick only";
    } else {
      EXPECT_GE(idle, 2) << "the idle waits run on";
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      mark = "m2";
    }
    EXPECT_TRUE(Eventually([&] { return runs.load() > idle; }));
    d.stopReconcile();
    d.joinTasks();
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace kest::control
