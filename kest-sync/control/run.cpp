#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/periodic.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"
#include "control/api.h"
#include "control/daemon.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "transport/backend.h"
#include "transport/serverclient.h"

namespace kest::control {

namespace {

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
  auto rec = context::ReadDaemonFile(at);
  if (rec && rec->token == token) ::unlink(at.DaemonFile().c_str());
}

// A log file that a service manager or nohup appends the daemon's output to tells which chats and
// projects it synced: other users must not read it.
void tightenLogs() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, 0600);
    }
  }
}

// SIGTERM and SIGINT, blocked in every thread of the daemon (so none dies of them) and taken by one
// thread that asks the daemon to stop.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    // Before any other thread exists, so all of them inherit the mask. It is not restored: a signal
    // arriving after the watcher ends must not kill the daemon while it removes its file.
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~StopSignals() { Join(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls on_signal on the watching thread when one of the signals arrives.
  void Watch(std::function<void(int sig)> on_signal) {
    watcher_ = std::thread([this, fn = std::move(on_signal)] {
      timespec tick{0, 100 * 1000 * 1000};
      while (!done_.load()) {
        int sig = ::sigtimedwait(&set_, nullptr, &tick);
        if (sig > 0) {
          fn(sig);
          return;
        }
      }
    });
  }
  void Join() {
    done_.store(true);
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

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

std::function<ServerMarks()> opsServerMarks(const context::Context& ctx) {
  return [ctx]() {
    ServerMarks out;
    auto reg = registry::Load(ctx.paths);
    if (!reg.ok()) {
      out.failed = true;
      return out;
    }
    out.complete = !reg->projects.empty();
    // Whether each server asked answered a mark, by the key it has in out.marks.
    std::map<std::string, bool> answered;
    for (const auto& p : reg->projects) {
      const registry::Transport& t = p.transport;
      if (t.type != "kest" || t.path.empty()) {
        out.complete = false;  // a folder or the local store tells no marks
        continue;
      }
      std::string token = ctx.creds.DeviceTokenFor(t.path, t.token);
      transport::ServerClient server(t.path, token, ctx.creds.CAFileFor(t.path));
      server.insecure_http = ctx.insecure_http;
      // The credential is part of what a mark answers for, but only its hash is kept.
      std::string key = server.BaseURL() + " " + Sha256Hex(token).substr(0, 16);
      auto seen = answered.find(key);
      if (seen == answered.end()) {
        auto mark = server.ChangeMark();
        if (!mark.ok()) out.failed = true;
        bool ok = mark.ok() && mark->has_value();
        out.marks[key] = ok ? **mark : "";
        seen = answered.emplace(key, ok).first;
      }
      if (!seen->second) out.complete = false;
    }
    return out;
  };
}

Status Run(Daemon& d) {
  StopSignals signals;
  std::string addr = d.Addr.empty() ? "127.0.0.1:0" : d.Addr;
  KEST_ASSIGN(auto hp, httpd::SplitHostPort(addr));
  // The control API is plain HTTP with a bearer token: it must never be reachable from outside.
  if (!IsLoopbackHost(hp.first))
    return Err(ErrorCode::kInvalid,
               "daemon: refusing to listen on " + Quote(addr) + ": not a loopback address");

  // One daemon per home, for its whole life: a second one would replace the first one's daemon
  // file and sync beside it.
  KEST_TRY(MkdirPrivate(d.ctx.paths.Home()));
  int64_t holder = 0;
  auto daemon_lock = PidLock::Take(d.ctx.paths.DaemonLock(), std::chrono::milliseconds(0), &holder);
  if (!daemon_lock.ok()) {
    if (daemon_lock.error().code != ErrorCode::kConflict) return daemon_lock.error();
    return Err(ErrorCode::kConflict, Sprintf("a daemon is already running for this home (pid %lld)",
                                             static_cast<long long>(holder)));
  }
  tightenLogs();

  if (d.Interval.count() <= 0) d.Interval = std::chrono::milliseconds(30000);
  if (d.token.empty()) d.token = HexEncode(RandomBytes(16));
  d.hub = newHub();
  if (!d.syncNow) d.syncNow = opsSyncNow(d.ctx);
  if (!d.localChanges) d.localChanges = [ctx = d.ctx] { return ops::LocalChatsFingerprint(ctx); };
  if (!d.serverMarks) d.serverMarks = opsServerMarks(d.ctx);
  if (!d.lockSyncs) {
    d.lockSyncs = [ctx = d.ctx](std::chrono::milliseconds wait) {
      return ops::LockSyncs(ctx, wait);
    };
  }

  auto router = handler(d);
  httpd::ServerOptions opts;
  opts.idle_timeout_seconds = 0;  // event streams stay open as long as their clients
  httpd::Server server(router->AsHandler(), opts);
  KEST_TRY(server.Listen(addr));

  context::DaemonFileRecord rec;
  rec.pid = static_cast<int64_t>(::getpid());
  rec.port = server.Port();
  rec.token = d.token;
  rec.contour = kContour;
  rec.version = kVersion;
  rec.started = FormatRfc3339(NowUnix());
  KEST_TRY(context::WriteDaemonFile(d.ctx.paths, rec));

  OrderedJson line = OrderedJson::object();
  line["contour"] = kContour;
  line["port"] = rec.port;
  // Not the token: standard output goes to logs that outlive it. Clients read the daemon file.
  writeOut(STDOUT_FILENO, WriteJson(line, JsonStyle::kCompact) + "\n");
  writeOut(STDERR_FILENO,
           Sprintf("kest-sync daemon → http://127.0.0.1:%d  server=%s reconcile=%s\n", rec.port,
                   d.Base.c_str(), FormatDuration(d.Interval.count()).c_str()));

  // After a stop signal the run in progress may finish its current file; if it takes longer than
  // the grace period the daemon leaves without it. Every store write is a rename of a flushed
  // temporary file, so leaving mid-run tears no file.
  std::atomic<bool> signalled{false};
  std::mutex end_mu;
  std::condition_variable end_cv;
  bool ended = false;
  signals.Watch([&](int sig) {
    signalled.store(true);
    logf("daemon stopping (%s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    server.Stop();
    std::unique_lock<std::mutex> lk(end_mu);
    if (!end_cv.wait_for(lk, d.StopGrace, [&] { return ended; })) {
      logf("daemon: the sync in progress did not end in %s; exiting without it",
           FormatDuration(d.StopGrace.count()).c_str());
      removeOwnDaemonFile(d.ctx.paths, d.token);
      ::_exit(0);
    }
  });

  d.startReconcile();
  // A shared folder has no server to sweep it: leases of chats that never closed go from here.
  Periodic sweep(std::chrono::seconds(transport::kLeaseSweepEvery), [&d] {
    auto n = ops::SweepLeases(d.ctx);
    if (n.ok() && *n > 0) logf("leases: removed %d expired lease(s)", *n);
  });
  Status st = server.Run();
  sweep.Stop();
  server.Stop();
  d.stopReconcile();
  d.joinTasks();
  removeOwnDaemonFile(d.ctx.paths, d.token);
  {
    std::lock_guard<std::mutex> lk(end_mu);
    ended = true;
  }
  end_cv.notify_all();
  signals.Join();
  if (signalled.load()) return Ok();
  if (st.ok()) return Err(ErrorCode::kInternal, "daemon: server stopped");
  return st;
}

}  // namespace kest::control
