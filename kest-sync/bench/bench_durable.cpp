// What flushing every stored file costs on a first push: a push of 1,000 chats into a folder store
// as it is (each file flushed, renamed, its directory flushed), the same push on a file system
// whose flushes do nothing, and `cp -r` of the same tree as the reference. The flushed push
// against `cp -r` is the figure that matters; the unflushed one shows how much of it the flushes
// are.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/filesystem.h"
#include "base/fs.h"
#include "bench/bench_util.h"
#include "identity/identity.h"
#include "syncengine/engine.h"
#include "transport/folder.h"

namespace {

using namespace kest;
namespace fs = std::filesystem;
using bench::Run;
using bench::Seconds;
using bench::Tmp;

// The real file system with its flushes turned into no-ops.
class NoFlushFile : public WritableFile {
 public:
  explicit NoFlushFile(std::unique_ptr<WritableFile> f) : f_(std::move(f)) {}
  Result<size_t> Write(const char* data, size_t n) override { return f_->Write(data, n); }
  Status Sync() override { return Ok(); }
  Status SetModTime(int64_t sec, int64_t nsec) override { return f_->SetModTime(sec, nsec); }
  Status Close() override { return f_->Close(); }
  Status Stat(struct stat& out) const override { return f_->Stat(out); }
  int fd() const override { return f_->fd(); }

 private:
  std::unique_ptr<WritableFile> f_;
};

class NoFlushFS : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> Create(const std::string& p, mode_t m) override {
    return wrap(real().Create(p, m));
  }
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& p, mode_t m) override {
    return wrap(real().CreateNew(p, m));
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& p) override {
    return wrap(real().OpenAppend(p));
  }
  Result<std::unique_ptr<Reader>> Open(const std::string& p) override { return real().Open(p); }
  Status Rename(const std::string& a, const std::string& b) override { return real().Rename(a, b); }
  Status Remove(const std::string& p) override { return real().Remove(p); }
  Status SyncDir(const std::string&) override { return Ok(); }
  Status MkdirAll(const std::string& d, mode_t m) override { return real().MkdirAll(d, m); }

 private:
  static FileSystem& real() { return RealFileSystem(); }
  static Result<std::unique_ptr<WritableFile>> wrap(Result<std::unique_ptr<WritableFile>> f) {
    if (!f.ok()) return std::move(f).error();
    return std::unique_ptr<WritableFile>(new NoFlushFile(std::move(f).value()));
  }
};

void BM_FirstPushFlushes1000(benchmark::State& state) {
  for (auto _ : state) {
    Tmp tmp;
    registry::Project project{"p1", "bench", "/bench/app", {}};
    NoFlushFS no_flush;
    auto durable = std::make_shared<transport::Folder>(tmp.path + "/store", RealFileSystem());
    auto careless = std::make_shared<transport::Folder>(tmp.path + "/store", no_flush);
    syncengine::Engine eng(durable, "t1", RealFileSystem());
    eng.claude_dir = tmp.path + "/claude";
    eng.blob_dir = tmp.path + "/blobs";
    std::string local = eng.LocalDir(project);
    (void)MkdirAll(local);
    std::mt19937 rng(42);
    for (int i = 0; i < 1000; i++) {
      std::string sid = identity::NewID();
      (void)WriteFile(local + "/" + sid + ".jsonl",
                      bench::Transcript(sid, 20000 + rng() % 60000, rng), 0644);
    }
    syncengine::Engine fast = eng;
    fast.backend = careless;
    // Each figure from a clean store with no dirty pages left by the step before; best of three.
    double flushed = 1e9, unflushed = 1e9, cp = 1e9;
    std::string clean = "rm -rf '" + tmp.path + "/store' '" + tmp.path + "/cp' && sync";
    for (int round = 0; round < 3; round++) {
      Run(clean);
      cp = std::min(cp, Seconds([&] { Run("cp -r '" + local + "' '" + tmp.path + "/cp'"); }));
      Run(clean);
      flushed = std::min(flushed, Seconds([&] {
                           auto r = eng.Push(project);
                           if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
                         }));
      Run(clean);
      unflushed = std::min(unflushed, Seconds([&] {
                             auto r = fast.Push(project);
                             if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
                           }));
    }
    state.counters["push_ms"] = flushed * 1e3;
    state.counters["push_no_flush_ms"] = unflushed * 1e3;
    state.counters["cp_ms"] = cp * 1e3;
    std::printf("first push of 1000 chats, flushed   %8.1f ms   cp -r %8.1f ms   ratio %.2f\n",
                flushed * 1e3, cp * 1e3, flushed / cp);
    std::printf("first push of 1000 chats, unflushed %8.1f ms   cp -r %8.1f ms   ratio %.2f\n",
                unflushed * 1e3, cp * 1e3, unflushed / cp);
    std::printf("cost of the flushes: %.1f ms (%.2fx the unflushed push)\n",
                (flushed - unflushed) * 1e3, flushed / unflushed);
    std::fflush(stdout);
  }
}

BENCHMARK(BM_FirstPushFlushes1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
