// A first push of 1,000 chats through the real sync server on loopback, beside `rclone copy` of
// the same directory to a WebDAV server on loopback (`rclone serve webdav`): both move every byte
// over HTTP into a directory on the same disk. Needs rclone (scripts/setup.sh with
// KEST_SETUP_BENCH=1).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/fs.h"
#include "bench/bench_util.h"
#include "identity/identity.h"
#include "syncengine/engine.h"
#include "testing/live_server.h"
#include "transport/kesthttp.h"

namespace {

using namespace kest;
using bench::Run;
using bench::Seconds;
using bench::Tmp;

constexpr char kToken[] = "bench-admin-token-0123456789";

// A port nobody listens on now: the kernel picks it for a throwaway socket.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void BM_ServerFirstPush1000(benchmark::State& state) {
  Tmp tmp;
  registry::Project project{"p1", "bench", "/bench/app", {}};
  testing::LiveServer srv;
  if (!srv.Start({"--addr", "127.0.0.1:0", "--store", tmp.path + "/store", "--tenant", "t1",
                  "--token", kToken, "--access-log", ""},
                 {})) {
    state.SkipWithError("kest-sync serve did not start");
    return;
  }
  auto backend = std::make_shared<transport::KestHTTP>(srv.base(), kToken, "bench-dev");
  syncengine::Engine eng(backend, "t1");
  eng.claude_dir = tmp.path + "/claude";
  eng.blob_dir = tmp.path + "/blobs";
  std::string local = eng.LocalDir(project);
  (void)MkdirAll(local);
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; i++) {
    std::string sid = identity::NewID();
    (void)WriteFile(local + "/" + sid + ".jsonl", bench::Transcript(sid, 100 << 10, rng), 0644);
  }
  int port = FreePort();
  pid_t dav = fork();
  if (dav == 0) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::string root = tmp.path + "/dav";
    ::mkdir(root.c_str(), 0755);
    execlp("rclone", "rclone", "serve", "webdav", root.c_str(), "--addr", addr.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string remote = ":webdav,url='http://127.0.0.1:" + std::to_string(port) + "':";
  double ours = 1e9, ref = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      Run("rm -rf '" + tmp.path + "/store/t1/p1' '" + tmp.path + "/dav/r' && sync");
      ref = std::min(
          ref, Seconds([&] {
            Run("rclone copy --transfers 8 '" + local + "' \"" + remote + "r\" 2>/dev/null");
          }));
      ours = std::min(ours, Seconds([&] {
                        auto r = eng.Push(project);
                        if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
                      }));
    }
  }
  ::kill(dav, SIGTERM);
  ::waitpid(dav, nullptr, 0);
  state.counters["push_ms"] = ours * 1e3;
  state.counters["rclone_webdav_ms"] = ref * 1e3;
  std::printf("%-44s %8.1f ms   %-26s %8.1f ms   ratio %.2f\n",
              "first push of 1000 chats via the server", ours * 1e3, "rclone copy to WebDAV",
              ref * 1e3, ours / ref);
  std::fflush(stdout);
}

BENCHMARK(BM_ServerFirstPush1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
