// Push and pull through the real sync server on loopback, beside `rclone copy` of the same tree to
// and from a WebDAV server on loopback (`rclone serve webdav`) and beside a durable local copy:
// every figure moves every byte into a directory on the same disk. Needs rclone (scripts/setup.sh
// with KEST_SETUP_BENCH=1). KEST_BENCH_TRANSFERS sets the transfers in flight.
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
#include <cstdlib>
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

// A sync server and a WebDAV server on loopback, each over a directory of its own, and a project
// of n chats of about bytes each in a fresh assistant directory.
struct Servers {
  Tmp tmp;
  registry::Project project{"p1", "bench", "/bench/app", {}};
  testing::LiveServer srv;
  pid_t dav = -1;
  std::string remote;  // rclone's name of the WebDAV server
  std::string local;
  syncengine::Engine eng;
  bool ok = false;

  Servers(int n, size_t bytes) {
    if (!srv.Start({"--addr", "127.0.0.1:0", "--store", tmp.path + "/store", "--tenant", "t1",
                    "--token", kToken, "--access-log", ""},
                   {})) {
      return;
    }
    eng = syncengine::Engine(std::make_shared<transport::KestHTTP>(srv.base(), kToken, "dev"), "t1",
                             RealFileSystem());
    eng.claude_dir = tmp.path + "/claude";
    eng.blob_dir = tmp.path + "/blobs";
    if (const char* t = std::getenv("KEST_BENCH_TRANSFERS")) eng.transfers = std::atoi(t);
    local = eng.LocalDir(project);
    (void)MkdirAll(local);
    std::mt19937 rng(7);
    for (int i = 0; i < n; i++) {
      std::string sid = identity::NewID();
      (void)WriteFile(local + "/" + sid + ".jsonl", bench::Transcript(sid, bytes, rng), 0644);
    }
    int port = FreePort();
    dav = fork();
    if (dav == 0) {
      std::string addr = "127.0.0.1:" + std::to_string(port);
      std::string root = tmp.path + "/dav";
      ::mkdir(root.c_str(), 0755);
      execlp("rclone", "rclone", "serve", "webdav", root.c_str(), "--addr", addr.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    remote = ":webdav,url='http://127.0.0.1:" + std::to_string(port) + "':";
    ok = true;
  }
  ~Servers() {
    if (dav > 0) {
      ::kill(dav, SIGTERM);
      ::waitpid(dav, nullptr, 0);
    }
  }
  std::string Stored() const { return tmp.path + "/store/t1/p1"; }
  // Everything either side wrote before, and no dirty pages left behind.
  void Clean() const {
    Run("rm -rf '" + Stored() + "' '" + tmp.path + "/dav/r' '" + tmp.path + "/pulled' '" +
        tmp.path + "/claude-b' '" + tmp.path + "/durable' && sync");
  }
  void Rclone(const std::string& args) const {
    Run("rclone copy --transfers 8 " + args + " 2>/dev/null");
  }
};

void Print(const char* what, double ours, const char* ref_name, double ref, double limit) {
  std::printf("%-44s %8.1f ms   %-30s %8.1f ms   ratio %.2f (target <= %.2f) %s\n", what,
              ours * 1e3, ref_name, ref * 1e3, ours / ref, limit,
              ours / ref <= limit ? "OK" : "SLOW");
  std::fflush(stdout);
}

// 1,000 chats of 1 MB: a first push and a first pull through the server, beside rclone copying
// the same tree to and from WebDAV, and beside a durable local copy.
void BM_ServerPushPull1000x1MB(benchmark::State& state) {
  Servers s(1000, 1 << 20);
  if (!s.ok) return state.SkipWithError("a server did not start");
  double push = 1e9, pull = 1e9, up = 1e9, down = 1e9, dur = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      s.Clean();
      up = std::min(up, Seconds([&] { s.Rclone("'" + s.local + "' \"" + s.remote + "r\""); }));
      down = std::min(
          down, Seconds([&] { s.Rclone("\"" + s.remote + "r\" '" + s.tmp.path + "/pulled'"); }));
      dur = std::min(dur, Seconds([&] { bench::DurableCopy(s.local, s.tmp.path + "/durable"); }));
      Run("sync");
      push = std::min(push, Seconds([&] {
                        auto r = s.eng.Push(s.project);
                        if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
                      }));
      syncengine::Engine b = s.eng;
      b.claude_dir = s.tmp.path + "/claude-b";
      Run("sync");
      pull = std::min(pull, Seconds([&] {
                        auto r = b.Pull(s.project);
                        if (!r.ok()) std::fprintf(stderr, "pull: %s\n", r.message().c_str());
                      }));
    }
  }
  state.counters["push_ms"] = push * 1e3;
  state.counters["pull_ms"] = pull * 1e3;
  Print("push of 1000 chats of 1 MB via the server", push, "rclone copy to WebDAV", up, 0.25);
  Print("pull of 1000 chats of 1 MB via the server", pull, "rclone copy from WebDAV", down, 0.25);
  Print("push of 1000 chats of 1 MB via the server", push, "durable copy (cp -r, sync)", dur, 2.0);
  Print("pull of 1000 chats of 1 MB via the server", pull, "durable copy (cp -r, sync)", dur, 2.0);
}

// 10,000 small chats (4 KiB): files a second through the server, beside rclone to WebDAV.
void BM_ServerSmallChats10000(benchmark::State& state) {
  Servers s(10000, 4 << 10);
  if (!s.ok) return state.SkipWithError("a server did not start");
  double push = 1e9, up = 1e9;
  for (auto _ : state) {
    s.Clean();
    up = Seconds([&] { s.Rclone("'" + s.local + "' \"" + s.remote + "r\""); });
    Run("sync");
    s.eng.emit_thread_meta = false;  // the same files on both sides
    push = Seconds([&] {
      auto r = s.eng.Push(s.project);
      if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
    });
  }
  state.counters["files_per_s"] = 10000 / push;
  state.counters["rclone_files_per_s"] = 10000 / up;
  std::printf("%-44s %8.0f files/s   %-24s %8.0f files/s   ratio %.2f\n",
              "push of 10000 chats of 4 KiB via the server", 10000 / push, "rclone copy to WebDAV",
              10000 / up, up / push);
  std::fflush(stdout);
}

BENCHMARK(BM_ServerPushPull1000x1MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerSmallChats10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
