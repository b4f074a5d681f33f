// The sync server under load: clients mixing reads, listings, uploads and leases over keep-alive
// connections while a crowd of slow clients (silent, trickling headers, trickling bodies) holds
// connections and reconnects whenever it is cut off. Every answer must be one the request asked
// for: no 5xx, no failed connection. Prints requests per second, p99 latency and the server's
// memory at its peak and after the crowd left.
//
// Short by default; KEST_LOAD_SECONDS, KEST_LOAD_CLIENTS and KEST_LOAD_SLOW make it long:
//   KEST_LOAD_SECONDS=30 KEST_LOAD_CLIENTS=64 KEST_LOAD_SLOW=1000 build/kest-sync/server/load_test
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "httpc/httpc.h"
#include "testing/live_server.h"
#include "testing/rawhttp.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

// The crowd dials without waiting for each connection.
int Dial(int port) { return kest::testing::DialLoopback(port, {.nonblocking = true}); }

constexpr char kAdmin[] = "admin-token-load-0123456789";

int EnvInt(const char* name, int def) {
  std::string v = GetEnv(name);
  return v.empty() ? def : std::atoi(v.c_str());
}

uint64_t ProcBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// The crowd: each slow client sends one byte of its request a second (or nothing) and dials
// again when the server cuts it off.
class SlowCrowd {
 public:
  SlowCrowd(int port, int n) : port_(port), fds_(static_cast<size_t>(n), -1), sent_(fds_.size()) {}
  void Run(const std::atomic<bool>& stop) {
    const std::string kinds[] = {
        "",  // silent
        "GET /v0/projects/p/sessions HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4000, 's'),
        std::string("PUT /v0/projects/p/sessions/slow.jsonl HTTP/1.1\r\nHost: x\r\n") +
            "Authorization: Bearer " + kAdmin + "\r\nContent-Length: 100000\r\n\r\n" +
            std::string(100000, 'b'),
    };
    while (!stop) {
      for (size_t i = 0; i < fds_.size() && !stop; ++i) {
        const std::string& req = kinds[i % 3];
        if (fds_[i] < 0) {
          fds_[i] = Dial(port_);
          sent_[i] = 0;
          if (fds_[i] >= 0) ++dials_;
          continue;
        }
        // Read away whatever the server said; EOF or an error means it cut us off.
        char buf[4096];
        ssize_t r = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++cut_;
          continue;
        }
        // The body's head goes at once, then a byte at a time.
        size_t want = sent_[i] == 0 && req.find("\r\n\r\n") != std::string::npos
                          ? req.find("\r\n\r\n") + 4
                          : 1;
        if (sent_[i] < req.size()) {
          want = std::min(want, req.size() - sent_[i]);
          ssize_t n = ::send(fds_[i], req.data() + sent_[i], want, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) sent_[i] += static_cast<size_t>(n);
        }
      }
      for (int t = 0; t < 10 && !stop; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int dials() const { return dials_; }
  int cut() const { return cut_; }

 private:
  int port_;
  std::vector<int> fds_;
  std::vector<size_t> sent_;
  std::atomic<int> dials_{0}, cut_{0};
};

TEST(Load, MixedTrafficBesideSlowClientsGetsOnlyAnswersItAskedFor) {
  RaiseFileLimit();
  const int seconds = EnvInt("KEST_LOAD_SECONDS", 5);
  const int clients = EnvInt("KEST_LOAD_CLIENTS", 64);
  const int slow = EnvInt("KEST_LOAD_SLOW", 300);
  kest::testing::TempDir dir;
  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start({"--addr", "127.0.0.1:0", "--store", dir.Sub("store"), "--tenant", "t1",
                         "--token", kAdmin, "--access-log", dir.Sub("access.log")},
                        {}))
      << srv.line();
  httpc::GlobalInit();
  const std::string auth = std::string("Bearer ") + kAdmin;
  {
    httpc::Client c;
    for (int i = 0; i < 20; ++i) {
      httpc::Request r;
      r.method = "PUT";
      r.url = srv.base() + "/v0/projects/p/sessions/f" + std::to_string(i) + ".jsonl";
      r.body = std::string(4096, 'x');
      r.headers.push_back({"Authorization", auth});
      auto res = c.Do(r);
      ASSERT_TRUE(res.ok() && res->status == 200);
    }
  }

  std::atomic<bool> stop{false};
  SlowCrowd crowd(srv.port(), slow);
  std::thread crowd_thread([&] { crowd.Run(stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the crowd is in

  std::mutex mu;
  std::vector<double> latencies;
  std::vector<std::string> unasked;
  std::atomic<uint64_t> requests{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int w = 0; w < clients; ++w) {
    workers.emplace_back([&, w] {
      httpc::Client c;
      std::vector<double> mine;
      std::vector<std::string> bad;
      for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        httpc::Request r;
        r.headers.push_back({"Authorization", auth});
        r.timeout_ms = 30000;
        std::string f = "f" + std::to_string((w + i) % 20) + ".jsonl";
        std::string sid = "s" + std::to_string((w * 7 + i) % 16);
        std::vector<int> ok = {200};
        switch (i % 6) {
          case 0:
          case 1:
            r.url = srv.base() + "/v0/projects/p/sessions/" + f;
            break;
          case 2:
            r.url = srv.base() + "/v0/projects/p/sessions?nested=1";
            break;
          case 3:
            r.method = "PUT";
            r.url = srv.base() + "/v0/projects/p/sessions/" + f;
            r.body = std::string(4096 + i % 512, 'y');
            break;
          case 4:
            r.method = "POST";
            r.url = srv.base() + "/v0/projects/p/leases/" + sid;
            r.body = "{\"device\":\"dev" + std::to_string(w) + "\",\"ttl\":30}";
            ok.push_back(409);  // another client holds it: an answer it asked for
            break;
          case 5:
            r.method = "DELETE";
            r.url = srv.base() + "/v0/projects/p/leases/" + sid;
            r.body = "{\"device\":\"dev" + std::to_string(w) + "\"}";
            ok.push_back(409);
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        auto res = c.Do(r);
        mine.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        ++requests;
        if (!res.ok()) {
          bad.push_back(r.method + " " + r.url + ": " + res.message());
        } else if (std::find(ok.begin(), ok.end(), res->status) == ok.end()) {
          bad.push_back(r.method + " " + r.url + ": " + std::to_string(res->status) + " " +
                        res->body);
        }
      }
      std::lock_guard<std::mutex> lk(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      unasked.insert(unasked.end(), bad.begin(), bad.end());
    });
  }
  for (auto& t : workers) t.join();
  uint64_t peak = ProcBytes(srv.pid(), "VmHWM");
  stop = true;
  crowd_thread.join();
  // Idle handler threads end after a few seconds and their memory goes back.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  uint64_t after = ProcBytes(srv.pid(), "VmRSS");

  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  double p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  std::printf(
      "load: %d clients for %d s beside %d slow clients (%d dials, %d cut off)\n"
      "load: %llu requests, %.0f per second, p50 %.1f ms, p99 %.1f ms, unasked-for errors %zu\n"
      "load: server memory peak %.1f MB, %.1f MB after the crowd left\n",
      clients, seconds, slow, crowd.dials(), crowd.cut(),
      static_cast<unsigned long long>(requests.load()),
      static_cast<double>(requests.load()) / seconds, p50 * 1000, p99 * 1000, unasked.size(),
      static_cast<double>(peak) / (1 << 20), static_cast<double>(after) / (1 << 20));
  EXPECT_GT(requests.load(), 0u);
  EXPECT_TRUE(unasked.empty()) << unasked.size() << " unasked-for errors; first: " << unasked[0];
}

}  // namespace
}  // namespace kest::server
