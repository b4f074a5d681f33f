// Push and pull through a folder store, each figure beside the tool that does the same file work:
//   - a push of 5,000 unchanged chats beside `rsync -a --dry-run` of the same directory to the
//   store;
//   - a first push and a first pull of 1,000 chats of 1 MB beside `cp -r` of the same tree.
// Every figure and its reference come from the same run on the same files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/fs.h"
#include "bench/bench_util.h"
#include "identity/identity.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"
#include "transport/folder.h"

namespace {

using namespace kest;
namespace fs = std::filesystem;
using bench::Run;
using bench::Seconds;
using bench::Tmp;

// A transcript of about `bytes` bytes shaped like the assistant's: short conversation records and
// now and then a tool output line of some tens of kilobytes (long, but nothing to extract).
std::string Transcript(const std::string& sid, size_t bytes, std::mt19937& rng) {
  std::string out;
  out += R"({"type":"ai-title","aiTitle":"bench chat )" + sid + "\"}\n";
  std::string words = "the quick brown fox jumps over the lazy dog and keeps on running ";
  while (out.size() < bytes) {
    bool tool = rng() % 20 == 0;
    size_t n = tool ? 20000 + rng() % 30000 : 100 + rng() % 2000;
    std::string text;
    while (text.size() < n) text += words;
    text.resize(n);
    out += std::string(R"({"type":")") + (rng() % 2 ? "user" : "assistant") + R"(","sessionId":")" +
           sid + R"(","message":{"content":")" + text + "\"}}\n";
  }
  return out;
}

// A project of n chats of about `bytes` each in a fresh assistant directory.
struct Setup {
  Tmp tmp;
  registry::Project project{"p1", "bench", "/bench/app", {}};
  std::shared_ptr<transport::Folder> store;
  syncengine::Engine eng;
  std::string local;

  Setup(int n, size_t bytes) {
    store = std::make_shared<transport::Folder>(tmp.path + "/store", RealFileSystem());
    eng = syncengine::Engine(store, "t1", RealFileSystem());
    eng.claude_dir = tmp.path + "/claude";
    eng.blob_dir = tmp.path + "/blobs";
    eng.state_root = tmp.path + "/sync-state";
    if (const char* t = std::getenv("KEST_BENCH_TRANSFERS")) eng.transfers = std::atoi(t);
    local = eng.LocalDir(project);
    (void)MkdirAll(local);
    std::mt19937 rng(42);
    for (int i = 0; i < n; i++) {
      std::string sid = identity::NewID();
      (void)WriteFile(local + "/" + sid + ".jsonl", Transcript(sid, bytes, rng), 0644);
    }
  }
  std::string Sessions() const { return store->dir("t1", "p1"); }
};

void Report(const char* what, double ours, const char* ref_name, double ref, double limit) {
  std::printf("%-44s %8.1f ms   %-26s %8.1f ms   ratio %.2f (target <= %.2f) %s\n", what,
              ours * 1e3, ref_name, ref * 1e3, ours / ref, limit,
              ours / ref <= limit ? "OK" : "SLOW");
  std::fflush(stdout);
}

void BM_PushUnchanged5000(benchmark::State& state) {
  Setup s(5000, 2000);
  auto first = s.eng.Push(s.project);
  if (!first.ok()) state.SkipWithError(first.message().c_str());
  double ours = 1e9, ref = 1e9;
  // KEST_BENCH_PROFILE=1: the listing, the local read and the push timed apart, five times.
  if (std::getenv("KEST_BENCH_PROFILE") != nullptr) {
    for (int i = 0; i < 5; i++) {
      double a = Seconds([&] { (void)s.store->RemoteList("t1", "p1"); });
      double b = Seconds([&] { (void)transport::ReadDirStat(s.local); });
      double c = Seconds([&] { (void)s.eng.Push(s.project); });
      std::printf("list %.1f ms, local %.1f ms, push %.1f ms\n", a * 1e3, b * 1e3, c * 1e3);
    }
  }
  for (auto _ : state) {
    for (int i = 0; i < 3; i++) {
      ours = std::min(ours, Seconds([&] {
                        auto r = s.eng.Push(s.project);
                        if (!r.names.empty())
                          std::fprintf(stderr, "unexpected push of %zu files\n", r.names.size());
                      }));
      ref = std::min(
          ref, Seconds([&] {
            Run("rsync -a --dry-run '" + s.local + "/' '" + s.Sessions() + "/' >/dev/null");
          }));
    }
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["rsync_dry_run_ms"] = ref * 1e3;
  Report("push of 5000 unchanged chats", ours, "rsync -a --dry-run", ref, 1.0);
}

void BM_FirstPushPull1000x1MB(benchmark::State& state) {
  for (auto _ : state) {
    Setup s(1000, 1 << 20);
    // KEST_BENCH_PLAIN=1: the copy alone, without the sanitiser's and the title scan's passes.
    if (std::getenv("KEST_BENCH_PLAIN") != nullptr) {
      s.eng.split_attachments = false;
      s.eng.emit_thread_meta = false;
    }
    // The disk is shared and its write-back is bursty, so each figure and its reference run in
    // turn, three times, from a clean slate with no dirty pages left by the step before; the best
    // of each is kept.
    double push = 1e9, cp_push = 1e9, pull = 1e9, cp_pull = 1e9, dur_push = 1e9, dur_pull = 1e9;
    std::string rm = "rm -rf '" + s.tmp.path + "/cp' '" + s.tmp.path + "/claude-b' && sync";
    for (int round = 0; round < 3; round++) {
      Run("rm -rf '" + s.tmp.path + "/store' && " + rm);
      cp_push = std::min(cp_push,
                         Seconds([&] { Run("cp -r '" + s.local + "' '" + s.tmp.path + "/cp'"); }));
      Run(rm);
      dur_push =
          std::min(dur_push, Seconds([&] { bench::DurableCopy(s.local, s.tmp.path + "/cp"); }));
      Run(rm);
      push = std::min(push, Seconds([&] {
                        auto r = s.eng.Push(s.project);
                        if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
                      }));
      Run(rm);
      cp_pull = std::min(
          cp_pull, Seconds([&] { Run("cp -r '" + s.Sessions() + "' '" + s.tmp.path + "/cp'"); }));
      Run(rm);
      dur_pull = std::min(dur_pull,
                          Seconds([&] { bench::DurableCopy(s.Sessions(), s.tmp.path + "/cp"); }));
      Run(rm);
      syncengine::Engine b = s.eng;
      b.claude_dir = s.tmp.path + "/claude-b";
      pull = std::min(pull, Seconds([&] {
                        auto r = b.Pull(s.project);
                        if (!r.ok()) std::fprintf(stderr, "pull: %s\n", r.message().c_str());
                      }));
    }
    state.counters["push_ms"] = push * 1e3;
    state.counters["cp_push_ms"] = cp_push * 1e3;
    state.counters["pull_ms"] = pull * 1e3;
    state.counters["cp_pull_ms"] = cp_pull * 1e3;
    state.counters["durable_push_ms"] = dur_push * 1e3;
    state.counters["durable_pull_ms"] = dur_pull * 1e3;
    Report("first push of 1000 chats of 1 MB", push, "cp -r (same tree)", cp_push, 1.3);
    Report("first push of 1000 chats of 1 MB", push, "durable copy (cp -r, sync)", dur_push, 1.3);
    Report("first pull of 1000 chats of 1 MB", pull, "cp -r (store tree)", cp_pull, 1.3);
    Report("first pull of 1000 chats of 1 MB", pull, "durable copy (cp -r, sync)", dur_pull, 1.3);
  }
}

BENCHMARK(BM_PushUnchanged5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPushPull1000x1MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
