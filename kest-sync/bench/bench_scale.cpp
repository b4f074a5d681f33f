// Sync of 1,000 chats (two devices, 500 each, pushing at once) through scaled-out replicas, each
// figure beside the same sync through the folder-store server measured in the same run:
//   one replica     both devices through one `serve --postgres`
//   two replicas    each device through its own replica of one database and one store
// The database is KEST_PG_DSN when set (scripts/scale-engines.sh), else a cluster started here
// with scripts/pg-local.sh. Files go to S3 when KEST_S3_ENDPOINT and the AWS_* keys are set,
// else to an objects directory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "bench/bench_util.h"
#include "identity/identity.h"
#include "pgstore/pg.h"
#include "syncengine/engine.h"
#include "testing/live_server.h"
#include "transport/kesthttp.h"

namespace {

using namespace kest;
using bench::Seconds;
using bench::Tmp;

constexpr char kToken[] = "bench-admin-token-0123456789";
constexpr int kChats = 1000;

// One device with its own assistant directory and one project of half the chats.
struct Device {
  registry::Project project;
  std::string claude, blobs;
};

std::vector<Device> MakeDevices(const std::string& root) {
  std::vector<Device> out;
  std::mt19937 rng(7);
  for (int d = 0; d < 2; ++d) {
    Device dev{{"p" + std::to_string(d), "bench", "/bench/app" + std::to_string(d), {}},
               root + "/claude" + std::to_string(d),
               root + "/blobs" + std::to_string(d)};
    syncengine::Engine eng(nullptr, "t1", RealFileSystem());
    eng.claude_dir = dev.claude;
    std::string local = eng.LocalDir(dev.project);
    (void)MkdirAll(local);
    for (int i = 0; i < kChats / 2; i++) {
      std::string sid = identity::NewID();
      (void)WriteFile(local + "/" + sid + ".jsonl", bench::Transcript(sid, 100 << 10, rng), 0644);
    }
    out.push_back(dev);
  }
  return out;
}

// Both devices push at once, device i through bases[i]; seconds until both are done.
double PushAll(const std::vector<Device>& devs, const std::vector<std::string>& bases,
               const std::string& run) {
  return Seconds([&] {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < devs.size(); ++i) {
      ts.emplace_back([&, i] {
        auto backend =
            std::make_shared<transport::KestHTTP>(bases[i], kToken, "dev" + std::to_string(i));
        syncengine::Engine eng(backend, "t1", RealFileSystem());
        eng.claude_dir = devs[i].claude;
        eng.blob_dir = devs[i].blobs + run;
        auto r = eng.Push(devs[i].project);
        if (!r.ok()) std::fprintf(stderr, "push: %s\n", r.message().c_str());
      });
    }
    for (auto& t : ts) t.join();
  });
}

void BM_ScaleOutSync1000(benchmark::State& state) {
  Tmp tmp;
  std::string dsn = std::getenv("KEST_PG_DSN") ? std::getenv("KEST_PG_DSN") : "";
  std::string own_pg;
  if (dsn.empty()) {
    own_pg = "/tmp/kest-pg-bench-" + HexEncode(RandomBytes(4));
    bench::Run(std::string(KEST_SOURCE_DIR) + "/scripts/pg-local.sh start " + own_pg +
               " >/dev/null");
    dsn = "host=" + own_pg + " port=5432 dbname=postgres user=postgres";
  }
  const char* s3 = std::getenv("KEST_S3_ENDPOINT");
  auto devs = MakeDevices(tmp.path);
  std::vector<std::string> common = {"--addr",  "127.0.0.1:0", "--tenant",     "t1",
                                     "--token", kToken,        "--access-log", ""};
  int run = 0;
  // A fresh database and store per measurement.
  auto scaled = [&](int replicas) {
    std::string db = "kest_bench_" + HexEncode(RandomBytes(4));
    pgstore::Pool admin(dsn, 1);
    (void)admin.Exec("CREATE DATABASE " + db);
    auto args = common;
    args.insert(args.end(), {"--postgres", dsn + " dbname=" + db});
    if (s3) {
      std::string bucket = db;  // bucket names take no "_"
      std::replace(bucket.begin(), bucket.end(), '_', '-');
      args.insert(args.end(), {"--s3-endpoint", s3, "--s3-bucket", bucket});
    } else {
      args.insert(args.end(), {"--objects-dir", tmp.path + "/objects-" + db});
    }
    std::vector<std::unique_ptr<testing::LiveServer>> srv;
    std::vector<std::string> bases;
    for (int i = 0; i < replicas; ++i) {
      srv.push_back(std::make_unique<testing::LiveServer>());
      if (!srv.back()->Start(args, {})) return -1.0;
    }
    for (size_t i = 0; i < devs.size(); ++i) bases.push_back(srv[i % srv.size()]->base());
    double t = PushAll(devs, bases, std::to_string(++run));
    for (auto& s : srv) s->Stop();
    (void)admin.Exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    return t;
  };
  auto folder = [&] {
    testing::LiveServer srv;
    auto args = common;
    args.insert(args.end(), {"--store", tmp.path + "/store" + std::to_string(++run)});
    if (!srv.Start(args, {})) return -1.0;
    return PushAll(devs, {srv.base(), srv.base()}, std::to_string(run));
  };
  double ref = 0, one = 0, two = 0;
  for (auto _ : state) {
    ref = folder();
    one = scaled(1);
    two = scaled(2);
  }
  if (!own_pg.empty())
    bench::Run(std::string(KEST_SOURCE_DIR) + "/scripts/pg-local.sh stop " + own_pg +
               " >/dev/null && rm -rf " + own_pg);
  if (ref < 0 || one < 0 || two < 0) {
    state.SkipWithError("a server did not start");
    return;
  }
  state.counters["one_replica_ms"] = one * 1e3;
  state.counters["two_replicas_ms"] = two * 1e3;
  state.counters["folder_ms"] = ref * 1e3;
  const char* files = s3 ? "S3" : "objects dir";
  std::printf("%-52s %8.1f ms   %-24s %8.1f ms   ratio %.2f\n",
              (std::string("sync of 1000 chats, one replica (") + files + ")").c_str(), one * 1e3,
              "folder-store server", ref * 1e3, one / ref);
  std::printf("%-52s %8.1f ms   %-24s %8.1f ms   ratio %.2f\n",
              (std::string("sync of 1000 chats, two replicas (") + files + ")").c_str(), two * 1e3,
              "folder-store server", ref * 1e3, two / ref);
  std::fflush(stdout);
}

BENCHMARK(BM_ScaleOutSync1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
