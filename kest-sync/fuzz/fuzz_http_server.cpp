// Raw requests to the sync server's router behind the real HTTP server: admin token, device
// registry, pairing codes and JWT enrolment all switched on, the store in a private directory.
#include <cstdint>
#include <memory>

#include "fuzz/http_fuzz.h"
#include "server/server.h"
#include "transport/folder.h"

namespace {

int Port() {
  static int port = [] {
    std::string store = kest::fuzz::TempDir("server");
    auto* srv = new kest::server::Server;
    srv->Store = std::make_shared<kest::transport::Folder>(store, kest::RealFileSystem());
    srv->Devices = std::make_shared<kest::records::DeviceStore>(store);
    srv->Pairing = std::make_shared<kest::records::PairingStore>(store);
    srv->Token = "fuzz-admin-token-0123456789";
    srv->Tenant = "t1";
    srv->JWTSecret = "fuzz-secret-0123456789";
    auto* router = srv->Handler().release();
    kest::httpd::ServerOptions opts;
    opts.io_threads = 2;
    opts.run_inline = [](const kest::httpd::Request& r) {
      return r.method == "GET" || r.method == "HEAD";
    };
    return kest::fuzz::Serve(router->AsHandler(), opts);
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::Send(Port(), data, size);
  return 0;
}
