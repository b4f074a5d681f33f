// Listing a project's leases (what "/leases" and "/chats" of the sync server read, and the status
// of a shared folder) after 660 chats were left with stale leases, beside the same listing of a
// project that only ever had its 20 live leases. Listings remove the stale leases they read (a few
// dozen each) and the sweep the rest; after that a listing costs what the clean project's does.
// BM_SweepStale is the sweep of the 660.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/sys.h"
#include "transport/backend.h"
#include "transport/folder.h"

namespace {

using namespace kest;
namespace fs = std::filesystem;

constexpr int kLive = 20;
constexpr int kStale = 660;

struct Store {
  std::string root;
  transport::Folder folder;
  Store() : root(MakeRoot()), folder(root, RealFileSystem()) {}
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string MakeRoot() {
    std::string t = (fs::temp_directory_path() / "kest-bench-leases-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }
  void Put(const std::string& project, const std::string& prefix, int n, int64_t heartbeat) {
    std::string dir = folder.leasesDir("t", project);
    if (!MkdirAll(dir).ok()) std::abort();
    for (int i = 0; i < n; ++i) {
      std::string sid = prefix + std::to_string(100000 + i);
      transport::Lease l{"device-a", heartbeat, 900, heartbeat};
      if (!WriteFileAtomic(folder.leaseFile("t", project, sid), transport::LeaseFileJson(l), 0644)
               .ok())
        std::abort();
    }
  }
};

int64_t StaleTime() { return NowUnix() - 900 - transport::kStaleLeaseAfter - 3600; }

void List(benchmark::State& st, Store& s, const std::string& project) {
  for (auto _ : st) {
    auto ls = s.folder.LeaseList("t", project);
    if (!ls.ok() || ls->size() != static_cast<size_t>(kLive)) std::abort();
    benchmark::DoNotOptimize(ls);
  }
}

// The reference: a project with only its live leases.
void BM_ListLiveOnly(benchmark::State& st) {
  static Store s;
  static bool once = (s.Put("clean", "live", kLive, NowUnix()), true);
  (void)once;
  List(st, s, "clean");
}
BENCHMARK(BM_ListLiveOnly)->Unit(benchmark::kMicrosecond);

// The same live leases after 660 stale ones were left beside them.
void BM_ListAfterStale(benchmark::State& st) {
  static Store s;
  static bool once = [] {
    s.Put("p", "live", kLive, NowUnix());
    s.Put("p", "old", kStale, StaleTime());
    // The listings that meet the stale leases first remove them.
    for (int i = 0; i < kStale; ++i) (void)s.folder.LeaseList("t", "p");
    return true;
  }();
  (void)once;
  List(st, s, "p");
}
BENCHMARK(BM_ListAfterStale)->Unit(benchmark::kMicrosecond);

// The sweep that finds the 660 stale leases and removes them.
void BM_SweepStale(benchmark::State& st) {
  static Store s;
  static bool once = (s.Put("p", "live", kLive, NowUnix()), true);
  (void)once;
  for (auto _ : st) {
    st.PauseTiming();
    s.Put("p", "old", kStale, StaleTime());
    st.ResumeTiming();
    auto n = s.folder.SweepLeases("t");
    if (!n.ok() || *n != kStale) std::abort();
  }
}
BENCHMARK(BM_SweepStale)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
