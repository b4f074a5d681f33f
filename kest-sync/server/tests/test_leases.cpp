// Stale leases in the server's folder store: removed by the sweep of `serve` and by the listings
// that read them, against the real binary on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/sys.h"
#include "httpc/httpc.h"
#include "testing/live_server.h"
#include "testing/testing.h"
#include "transport/backend.h"
#include "transport/folder.h"

namespace kest::server {
namespace {

constexpr char kAdmin[] = "admin-token-0123456789";

class StaleLeases : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = dir_.Sub("store");
  }
  // A lease file of chat sid in project pid, as a device that stopped renewing it left it.
  std::string PutLease(const std::string& pid, const std::string& sid, int64_t heartbeat) {
    std::string dir = store_ + "/t1/" + pid + "/leases";
    EXPECT_TRUE(MkdirAll(dir).ok());
    std::string path = dir + "/" + sid + ".lease";
    kest::testing::WriteAll(
        path, transport::LeaseFileJson(transport::Lease{"dev-a", heartbeat, 900, heartbeat}));
    return path;
  }
  bool Start() {
    return srv_.Start(
        {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin}, Env());
  }
  httpc::Response Get(const std::string& path) {
    httpc::Request r;
    r.method = "GET";
    r.url = srv_.base() + path;
    r.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
    r.timeout_ms = 10000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << path << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }

  std::string store_;
  kest::testing::LiveServer srv_;
  httpc::Client client_;
};

TEST_F(StaleLeases, TheServeSweepRemovesThemInProjectsNobodyLists) {
  const int64_t now = NowUnix();
  const int64_t stale = now - 900 - transport::kStaleLeaseAfter - 60;
  std::string old_a = PutLease("p", "s1", stale);
  std::string old_b = PutLease("q", "s2", stale);
  std::string live = PutLease("q", "s3", now);
  ASSERT_TRUE(Start()) << srv_.line();
  // The first sweep runs as the server starts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((PathExists(old_a) || PathExists(old_b)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(PathExists(old_a));
  EXPECT_FALSE(PathExists(old_b));
  EXPECT_TRUE(PathExists(live));
}

TEST_F(StaleLeases, ListingsRemoveTheStaleLeasesTheyRead) {
  ASSERT_TRUE(Start()) << srv_.line();
  const int64_t now = NowUnix();
  const int64_t stale = now - 900 - transport::kStaleLeaseAfter - 60;
  // Many chats whose close never came, and one open chat.
  std::vector<std::string> old;
  for (int i = 0; i < 200; ++i) old.push_back(PutLease("p", "old" + std::to_string(i), stale));
  std::string live = PutLease("p", "open", now);
  auto left = [&] {
    int n = 0;
    for (const auto& p : old) n += PathExists(p) ? 1 : 0;
    return n;
  };
  // Each listing removes some (a request is not held up by all of them at once): a few listings
  // leave none, and every one of them answers the open chat alone.
  for (int i = 0; i < 20 && left() > 0; ++i) {
    auto list = Get("/v0/projects/p/leases");
    ASSERT_EQ(list.status, 200) << list.body;
    auto j = ParseJson(list.body, "leases");
    ASSERT_TRUE(j.ok() && j->is_array()) << list.body;
    ASSERT_EQ(j->size(), 1u);
    EXPECT_EQ((*j)[0]["sessionId"], "open");
  }
  EXPECT_EQ(left(), 0) << "stale leases still read by every later listing";
  EXPECT_TRUE(PathExists(live));

  // The chat listing reads the leases too.
  std::string again = PutLease("p", "again", stale);
  auto chats = Get("/v0/projects/p/chats");
  EXPECT_EQ(chats.status, 200) << chats.body;
  EXPECT_FALSE(PathExists(again));
}

}  // namespace
}  // namespace kest::server
