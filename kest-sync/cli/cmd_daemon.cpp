// daemon: the per-device background service, or its login item.
#include <chrono>

#include "base/sys.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "control/daemon.h"
#include "control/loginitem.h"
#include "ops/account.h"
#include "transport/wire.h"

namespace kest::cli {

namespace {

// Keep-alive period of the event stream in milliseconds, from KEST_EVENTS_PING_MS (tests shorten
// it); 0 when unset or not a positive number.
int64_t pingIntervalMs() {
  std::string v = GetEnv("KEST_EVENTS_PING_MS");
  if (v.empty()) return 0;
  char* end = nullptr;
  // strtoll stops at the first character it cannot use, so the check on end accepts only text that
  // is a number to its last character: "250" gives 250, while "250ms" stops at the m and gives 0,
  // and "-5" gives 0 because it is not positive.
  long long ms = std::strtoll(v.c_str(), &end, 10);
  return (*end == '\0' && ms > 0) ? ms : 0;
}

}  // namespace

// Both agent flags return before a Daemon is built, so they never start the service in this
// process. With both given, --uninstall-agent wins because it is tested first.
Status cmdDaemon(const context::Context& ctx, const Args& args) {
  FlagSet fs("daemon");
  std::string* addr =
      fs.String("addr", "127.0.0.1:0", "loopback listen address (0 = ephemeral port)");
  std::string* server = fs.String("server", ops::serverBase(ctx), "kest server base URL");
  int64_t* interval = fs.Int("interval", 30, "background reconcile seconds");
  std::string* manifest = fs.String("update-manifest", GetEnv("KEST_UPDATE_URL"),
                                    "update manifest URL (blank = derive from server)");
  bool* install =
      fs.Bool("install-agent", false, "register OS autostart (launchd/schtasks/systemd) and exit");
  bool* uninstall = fs.Bool("uninstall-agent", false, "remove OS autostart and exit");
  ParseOrExit(fs, args);

  // Trimmed once, before its uses, so the login item, the daemon and the derived manifest URL
  // share one spelling of the server.
  std::string base = transport::TrimSlashes(*server);
  if (*uninstall) {
    KEST_TRY(control::Uninstall(ctx.paths));
    Print("автозапуск удалён\n");
    return Ok();
  }
  if (*install) {
    KEST_TRY(control::Install(ctx.paths, base));
    Print("автозапуск установлен (демон будет стартовать при входе)\n");
    return Ok();
  }
  control::Daemon d;
  d.ctx = ctx;
  d.Addr = *addr;
  d.Base = base;
  d.ManifestURL = *manifest;
  // Reached blank only when both the flag and KEST_UPDATE_URL are blank.
  if (d.ManifestURL.empty()) d.ManifestURL = ops::UpdateManifestURL(base);
  d.Interval = std::chrono::seconds(*interval);
  // A result of 0 leaves the PingInterval that Daemon starts with.
  if (int64_t ping = pingIntervalMs(); ping > 0) d.PingInterval = std::chrono::milliseconds(ping);
  return control::Run(d);
}

}  // namespace kest::cli
