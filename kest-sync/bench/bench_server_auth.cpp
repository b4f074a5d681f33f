// The device-token check of the sync server with 1,000 enrolled devices: what one authenticated
// request pays to find its device, beside the admin-token check and a plain read of one record.
// Lookups use a parsed snapshot of the registry while it is unchanged; right after a change the
// next lookup reads every record again, which BM_ListRegistry measures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "httpd/httpd.h"
#include "server/server.h"
#include "transport/folder.h"

namespace {

using namespace kest;
namespace fs = std::filesystem;

struct Fixture {
  std::string root;
  server::Server srv;
  std::string last_token;
  std::string last_id;
  explicit Fixture(int devices) {
    std::string t = (fs::temp_directory_path() / "kest-bench-auth-XXXXXX").string();
    root = ::mkdtemp(t.data());
    srv.Store = std::make_shared<transport::Folder>(root, RealFileSystem());
    srv.Devices = std::make_shared<records::DeviceStore>(root);
    srv.Token = std::string(64, 'a');
    srv.Tenant = "t";
    for (int i = 0; i < devices; ++i) {
      records::DeviceFields f;
      f.device_id = "device-" + std::to_string(100000 + i);
      f.name = "Mac " + std::to_string(i);
      f.platform = "darwin-arm64";
      auto r = srv.Devices->EnrollWithNewToken("t", f);
      if (!r.ok()) std::abort();
      last_token = r->first;  // the last in file-name order: the whole registry is read
      last_id = f.device_id;
    }
    // A snapshot is kept only once the directory has been still for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& Shared() {
  static Fixture f(1000);
  return f;
}

void BM_ResolveDeviceToken(benchmark::State& st) {
  auto& f = Shared();
  httpd::Headers h;
  h.Set("Authorization", "Bearer " + f.last_token);
  auto req = httpd::NewRequest("GET", "/v0/whoami", "", h);
  for (auto _ : st) {
    auto p = f.srv.resolve(req->req);
    if (!p || p->id != f.last_id) st.SkipWithError("device not found");
  }
  st.SetLabel("1000 devices, token of the last one");
}
BENCHMARK(BM_ResolveDeviceToken)->Unit(benchmark::kMillisecond);

// Reference: the admin token (no registry read) and reading one device record.
void BM_ResolveAdminToken(benchmark::State& st) {
  auto& f = Shared();
  httpd::Headers h;
  h.Set("Authorization", "Bearer " + f.srv.Token);
  auto req = httpd::NewRequest("GET", "/v0/whoami", "", h);
  for (auto _ : st) benchmark::DoNotOptimize(f.srv.resolve(req->req));
}
BENCHMARK(BM_ResolveAdminToken)->Unit(benchmark::kMicrosecond);

void BM_ListRegistry(benchmark::State& st) {
  auto& f = Shared();
  for (auto _ : st) benchmark::DoNotOptimize(f.srv.Devices->List("t"));
  st.SetLabel("every record read and parsed (the lookup right after a change)");
}
BENCHMARK(BM_ListRegistry)->Unit(benchmark::kMillisecond);

void BM_ReadOneRecord(benchmark::State& st) {
  auto& f = Shared();
  for (auto _ : st) benchmark::DoNotOptimize(f.srv.Devices->Get("t", f.last_id));
}
BENCHMARK(BM_ReadOneRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
