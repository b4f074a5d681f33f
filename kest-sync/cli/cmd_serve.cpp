// serve: the sync server of one tenant over HTTPS, or plain HTTP on loopback.
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "httpd/httpd.h"
#include "memory/memory.h"
#include "paths/paths.h"
#include "server/server.h"
#include "transport/folder.h"

namespace kest::cli {

namespace {
constexpr char kDefaultTenant[] = "default";

// Plain HTTP carries the bearer tokens in the clear: only this machine may see it.
bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || StartsWith(host, "127.");
}
}  // namespace

Status cmdServe(const context::Context& ctx, const Args& args) {
  FlagSet fs("serve");
  std::string* addr = fs.String("addr", "127.0.0.1:8766", "listen address");
  std::string* store =
      fs.String("store", JoinPath(ctx.paths.Home(), "serve-store"), "server-side storage dir");
  std::string* tenant =
      fs.String("tenant", kDefaultTenant, "tenant this server serves (single-tenant MVP)");
  std::string* token = fs.String("token", GetEnv("KEST_SERVE_TOKEN"),
                                 "required bearer token (blank = open, dev only)");
  bool* insecure =
      fs.Bool("insecure", false, "allow running with NO token (open admin — local dev only)");
  std::string* tls_cert =
      fs.String("tls-cert", "", "serve HTTPS with this PEM certificate chain (needs --tls-key)");
  std::string* tls_key = fs.String("tls-key", "", "PEM private key of --tls-cert");
  bool* insecure_http = fs.Bool("insecure-http", false,
                                "allow plain HTTP on an address that is not loopback (tokens "
                                "travel in the clear)");
  std::string* memory_dir =
      fs.String("memory-dir", "", "root of the memory's databases (default: the store dir)");
  ParseOrExit(fs, args);

  if (token->empty() && !*insecure)
    return Err(
        "refusing to serve with an empty token (fail-open admin); set --token/KEST_SERVE_TOKEN, "
        "or pass --insecure for local dev");
  bool tls = !tls_cert->empty() || !tls_key->empty();
  if (tls && (tls_cert->empty() || tls_key->empty()))
    return Err(ErrorCode::kInvalid, "--tls-cert and --tls-key go together: pass both or neither");
  if (!tls && !*insecure_http) {
    // An address that does not parse is left to Listen, which says what is wrong with it.
    auto hp = httpd::SplitHostPort(*addr);
    if (hp.ok() && !isLoopbackHost(hp->first))
      return Err(ErrorCode::kInvalid,
                 "refusing to serve plain HTTP on " + Quote(*addr) +
                     ": not a loopback address; pass --tls-cert/--tls-key to serve HTTPS, or "
                     "--insecure-http to allow it");
  }
  KEST_TRY(MkdirAll(*store, 0755));

  server::Server srv;
  srv.Store = std::make_shared<transport::Folder>(*store, *ctx.fs);
  srv.Devices = std::make_shared<server::DeviceStore>(*store);
  srv.Pairing = std::make_shared<server::PairingStore>(*store);
  auto facts =
      std::make_shared<memory::SqliteFactStore>(memory_dir->empty() ? *store : *memory_dir);
  srv.Memory = facts;
  const Clock* clock = ctx.clock;
  auto now = [clock] { return clock->NowUnix(); };
  srv.Devices->now = now;
  srv.Pairing->now = now;
  facts->now = now;
  srv.now = now;
  srv.Token = *token;
  srv.Tenant = *tenant;
  srv.JWTSecret = GetEnv("KEST_JWT_SECRET");
  auto router = srv.Handler();

  httpd::ServerOptions opts;
  // Reads answer from files without waiting on anyone: they run on the I/O threads.
  opts.run_inline = [](const httpd::Request& r) { return r.method == "GET" || r.method == "HEAD"; };
  opts.tls_cert_file = *tls_cert;
  opts.tls_key_file = *tls_key;
  httpd::Server http(router->AsHandler(), opts);
  KEST_TRY(http.Listen(*addr));
  // With port 0 the line shows the port actually bound, so callers can find the server.
  std::string shown = *addr;
  auto hp = httpd::SplitHostPort(*addr);
  if (hp.ok() && hp->second == 0) shown = http.Addr();
  Print(Sprintf("kest-sync serve → %s://%s  store=%s tenant=%s auth=%s\n", tls ? "https" : "http",
                shown.c_str(), store->c_str(), Quote(*tenant).c_str(),
                token->empty() ? "false" : "true"));
  return http.Run();
}

}  // namespace kest::cli
