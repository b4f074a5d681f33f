#include <unistd.h>

#include <cstdio>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "control/api.h"
#include "control/daemon.h"
#include "ops/sync.h"
#include "paths/paths.h"

namespace kest::control {

namespace {

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || StartsWith(host, "127.");
}

void writeOut(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // errors writing these lines are ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Removes the daemon file only while it still names this daemon: a newer daemon may have replaced
// it, and its clients must keep finding it.
void removeOwnDaemonFile(const paths::Layout& at, const std::string& token) {
  auto data = ReadFile(at.DaemonFile());
  if (!data.ok()) return;
  auto j = ParseJson(*data, "daemon file");
  if (j.ok() && j->is_object() && j->value("token", "") == token) ::unlink(at.DaemonFile().c_str());
}

}  // namespace

SyncFn opsSyncNow(const context::Context& ctx) {
  return [ctx](const std::string& project_id) -> Result<SyncOutcome> {
    KEST_ASSIGN(ops::SyncResult res, ops::SyncNow(ctx, project_id));
    SyncOutcome out;
    for (const auto& s : res.synced) {
      out.projects.push_back(
          {s.name, s.pushed, s.pulled, s.error, s.id, s.conflicts, s.merges, s.failed_chats});
    }
    return out;
  };
}

Status Run(Daemon& d) {
  if (d.Interval.count() <= 0) d.Interval = std::chrono::milliseconds(30000);
  if (d.token.empty()) d.token = HexEncode(RandomBytes(16));
  d.hub = newHub();
  if (!d.syncNow) d.syncNow = opsSyncNow(d.ctx);

  std::string addr = d.Addr.empty() ? "127.0.0.1:0" : d.Addr;
  KEST_ASSIGN(auto hp, httpd::SplitHostPort(addr));
  // The control API is plain HTTP with a bearer token: it must never be reachable from outside.
  if (!isLoopbackHost(hp.first))
    return Err("daemon: refusing to listen on " + Quote(addr) + ": not a loopback address");

  auto router = handler(d);
  httpd::ServerOptions opts;
  opts.idle_timeout_seconds = 0;  // event streams stay open as long as their clients
  httpd::Server server(router->AsHandler(), opts);
  KEST_TRY(server.Listen(addr));

  DaemonFileRecord rec;
  rec.pid = static_cast<int64_t>(::getpid());
  rec.port = server.Port();
  rec.token = d.token;
  rec.started = FormatRfc3339(NowUnix());
  KEST_TRY(writeDaemonFile(d.ctx.paths, rec));

  OrderedJson line = OrderedJson::object();
  line["contour"] = kContour;
  line["port"] = rec.port;
  line["token"] = d.token;
  writeOut(STDOUT_FILENO, WriteJson(line, JsonStyle::kCompact) + "\n");
  writeOut(STDERR_FILENO,
           Sprintf("kest-sync daemon → http://127.0.0.1:%d  server=%s reconcile=%s\n", rec.port,
                   d.Base.c_str(), FormatDuration(d.Interval.count()).c_str()));

  d.startReconcile();
  Status st = server.Run();
  server.Stop();
  d.stopReconcile();
  d.joinTasks();
  removeOwnDaemonFile(d.ctx.paths, d.token);
  if (st.ok()) return Err("daemon: server stopped");
  return st;
}

}  // namespace kest::control
