// serve: the sync server of one tenant over plain HTTP.
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "httpd/httpd.h"
#include "paths/paths.h"
#include "server/server.h"
#include "transport/folder.h"

namespace kest::cli {

namespace {
constexpr char kDefaultTenant[] = "default";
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
  ParseOrExit(fs, args);

  if (token->empty() && !*insecure)
    return Err(
        "refusing to serve with an empty token (fail-open admin); set --token/KEST_SERVE_TOKEN, "
        "or pass --insecure for local dev");
  KEST_TRY(MkdirAll(*store, 0755));

  server::Server srv;
  srv.Store = std::make_shared<transport::Folder>(*store, *ctx.fs);
  srv.Devices = std::make_shared<server::DeviceStore>(*store);
  srv.Pairing = std::make_shared<server::PairingStore>(*store);
  const Clock* clock = ctx.clock;
  auto now = [clock] { return clock->NowUnix(); };
  srv.Devices->now = now;
  srv.Pairing->now = now;
  srv.now = now;
  srv.Token = *token;
  srv.Tenant = *tenant;
  srv.JWTSecret = GetEnv("KEST_JWT_SECRET");
  auto router = srv.Handler();

  httpd::ServerOptions opts;
  // Reads answer from files without waiting on anyone: they run on the I/O threads.
  opts.run_inline = [](const httpd::Request& r) { return r.method == "GET" || r.method == "HEAD"; };
  httpd::Server http(router->AsHandler(), opts);
  KEST_TRY(http.Listen(*addr));
  // With port 0 the line shows the port actually bound, so callers can find the server.
  std::string shown = *addr;
  auto hp = httpd::SplitHostPort(*addr);
  if (hp.ok() && hp->second == 0) shown = http.Addr();
  Print(Sprintf("kest-sync serve → http://%s  store=%s tenant=%s auth=%s\n", shown.c_str(),
                store->c_str(), Quote(*tenant).c_str(), token->empty() ? "false" : "true"));
  return http.Run();
}

}  // namespace kest::cli
