// Raw requests to the daemon's control router behind the real HTTP server. The daemon's home is a
// private directory, its server an address nobody answers on, and a sync run does nothing, so
// every request comes back quickly.
#include <cstdint>
#include <memory>

#include "context/context.h"
#include "control/api.h"
#include "control/daemon.h"
#include "control/hub.h"
#include "fuzz/http_fuzz.h"

namespace {

int Port() {
  static int port = [] {
    std::string home = kest::fuzz::TempDir("daemon");
    auto* d = new kest::control::Daemon;
    d->ctx = kest::context::Context::Under(home + "/home", home + "/projects");
    d->Base = "http://127.0.0.1:9";
    d->token = "00112233445566778899aabbccddeeff";
    d->Interval = std::chrono::hours(24);
    d->hub = kest::control::newHub();
    d->syncNow = [](const std::string&) -> kest::Result<kest::control::SyncOutcome> {
      return kest::control::SyncOutcome{};
    };
    auto* router = kest::control::handler(*d).release();
    kest::httpd::ServerOptions opts;
    opts.io_threads = 2;
    opts.idle_timeout_seconds = 2;
    return kest::fuzz::Serve(router->AsHandler(), opts);
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::Send(Port(), data, size);
  return 0;
}
