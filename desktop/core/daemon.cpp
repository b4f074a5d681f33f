/*
 * Installs the sidecar, starts its daemon and replaces one that hangs. The daemon file is the only
 * link to a running daemon: it gives port, token and pid, and it counts only while that pid is
 * alive. SuperviseDaemon hands over to EnsureDaemonCore whenever a start is needed, and that
 * installs the sidecar before spawning it. The locks in HostState are taken in one order,
 * daemon_spawn_lock before side_lock, and neither is recursive.
 */
#include "desktop/core/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "context/daemonfile.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/proc.h"
#include "httpc/httpc.h"

namespace kest::desktop {

namespace {

// The contour a daemon file without one speaks: the first.
constexpr const char* kFirstContour = "v0";

// A case-insensitive substring match on the process name. Linux cuts that name to 15 characters,
// and "kest-sync" with its 9 still fits.
bool IsKestSync(int64_t pid) {
  return ToLower(ProcessName(pid)).find("kest-sync") != std::string::npos;
}

// Waits up to wait for pid to be gone; whether it is.
bool WaitGone(int64_t pid, std::chrono::milliseconds wait) {
  // The steady clock keeps the wait right when the system time is changed. Liveness is tested
  // before the deadline, so even a zero wait looks once.
  auto until = std::chrono::steady_clock::now() + wait;
  while (PidAlive(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A daemon that does not answer: SIGTERM (with SIGCONT, so one that is only stopped can end
// cleanly and remove its daemon file), then SIGKILL after the grace period.
void StopHungDaemon(int64_t pid, std::chrono::milliseconds grace) {
  // The pid must have passed PidAlive: kill gives zero and negative values a different meaning,
  // addressing process groups, and a larger value would not survive the cast.
  auto p = static_cast<pid_t>(pid);
  ::kill(p, SIGTERM);
  ::kill(p, SIGCONT);
  if (WaitGone(pid, grace)) return;
  ::kill(p, SIGKILL);
  (void)WaitGone(pid, std::chrono::seconds(5));
}

}  // namespace

OrderedJson DaemonCoords::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["port"] = port;
  j["token"] = token;
  j["contour"] = contour;
  return j;
}

paths::Layout LocalLayout() { return paths::Layout::FromEnvironment(); }

context::Credentials LocalCredentials() { return context::Context::FromEnvironment().creds; }

std::optional<DaemonCoords> ReadDaemonFile() {
  auto rec = context::ReadDaemonFile(LocalLayout());
  if (!rec) return std::nullopt;
  DaemonCoords c;
  c.port = static_cast<uint16_t>(rec->port);
  c.token = rec->token;
  // The page is thus given a contour name even when the file has none.
  c.contour = rec->contour.empty() ? kFirstContour : rec->contour;
  c.pid = rec->pid;
  return c;
}

bool PidAlive(int64_t pid) {
  // Pid 0 or a negative one would make kill ask about process groups, and a value beyond pid_t
  // would be changed by the cast into some other pid.
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Same answer as "kill -0": a process of another user (EPERM) counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string ProcessName(int64_t pid) {
  if (pid < 1) return "";
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!text.ok()) return "";
  return TrimSpace(LossyUtf8(*text));
}

Result<std::string> InstallSidecar(const Host& host) {
  // The sidecar resolves a relative home against its own working directory, not ours.
  std::string home = LocalLayout().Home();
  if (home.empty() || home[0] != '/') return Err(ErrorCode::kInvalid, "no HOME");
  if (host.resource_dir.empty()) {
    return Err(ErrorCode::kNotFound, "resolve sidecar: no resource directory");
  }
  Status home_made = MkdirPrivate(home);
  std::string bin = JoinPath(home, "bin");
  // bin is attempted only once the home exists with its private mode; otherwise the home's error
  // is the one reported.
  Status made = home_made.ok() ? MkdirAll(bin, 0755) : home_made;
  if (!made.ok()) {
    Error e = std::move(made).error();
    // When the failure came from a system call, the plain errno text replaces the longer message.
    if (e.sys_errno != 0) e.message = ErrnoText(e.sys_errno);
    return e;
  }
  std::string dest = JoinPath(bin, "kest-sync");
  std::string resource = JoinPath(host.resource_dir, Settings().sidecar_resource);
  auto bytes = ReadFile(resource);
  if (!bytes.ok()) return Wrap(std::move(bytes).error(), "read sidecar");
  auto current = ReadFile(dest);
  // A missing or unreadable copy does not count as changed, so a first install does not signal a
  // daemon. It is still written, because installed is false then.
  bool changed = current.ok() && *current != *bytes;
  {
    std::lock_guard<std::mutex> g(host.state->side_lock);
    if (changed || !host.state->installed) {
      // The new bytes go to a temporary file in the same directory and are renamed over the old
      // copy. Rename is atomic within a file system, so nobody sees a half-written program, and a
      // running daemon keeps its old file; opening that one for writing would fail while it
      // executes.
      std::string tmp = JoinPath(bin, "kest-sync.new");
      Status w = WriteFile(tmp, *bytes, 0755);
      if (!w.ok()) return Wrap(std::move(w).error(), "write sidecar tmp");
      ::chmod(tmp.c_str(), 0755);
      if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        // errno is saved first, since building the message may overwrite it.
        int e = errno;
        return SysErr("rename sidecar: " + ErrnoText(e), e);
      }
      host.state->installed = true;
    }
  }
  if (changed) RestartDaemonForUpgrade();
  return dest;
}

// Only sends SIGTERM: it does not wait for the exit or start a successor. That is left to
// EnsureDaemonCore or the next round of supervision. It takes no lock, so it can run inside
// EnsureDaemonCore, which already holds daemon_spawn_lock.
void RestartDaemonForUpgrade() {
  auto coords = ReadDaemonFile();
  if (!coords) return;
  // Only a daemon is stopped: the pid may since belong to some other program of the user.
  if (coords->pid > 0 && PidAlive(coords->pid) && IsKestSync(coords->pid)) {
    ::kill(static_cast<pid_t>(coords->pid), SIGTERM);
  }
}

Result<DaemonCoords> EnsureDaemonCore(const Host& host) {
  std::lock_guard<std::mutex> g(host.state->daemon_spawn_lock);
  // Checked under the lock, so a caller that waited for another start-up finds that daemon here
  // and does not spawn a second.
  if (auto c = ReadDaemonFile(); c && PidAlive(c->pid)) return *c;
  KEST_ASSIGN(std::string sidecar, InstallSidecar(host));

  int log_fd = ::open(JoinPath(LocalLayout().Home(), "daemon.log").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto pid = SpawnDetached({sidecar, "daemon", "--server", host.server_base}, log_fd);
  // The child has its own copy of the descriptor by now. A log that could not be opened does not
  // stop the start.
  if (log_fd >= 0) ::close(log_fd);
  if (!pid.ok()) return Wrap(std::move(pid).error(), "spawn daemon");

  // 50 rounds of 100 ms make the 5 s named in the error. An old file left by a dead daemon does
  // not end the wait, because its pid must be alive too.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto c = ReadDaemonFile(); c && PidAlive(c->pid)) return *c;
  }
  return Err(ErrorCode::kUnreachable, "демон не поднялся за 5с");
}

bool DaemonAnswers(const DaemonCoords& c, std::chrono::milliseconds timeout) {
  httpc::Client client;
  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(c.port) + "/v0/health";
  req.timeout_ms = timeout.count();
  req.connect_timeout_ms = timeout.count();
  auto r = client.Do(req);
  // A reply outside 2xx counts as no answer, the same as a refused connection or a timeout.
  return r.ok() && r->Ok2xx();
}

Result<DaemonCoords> SuperviseDaemon(const Host& host, const SuperviseOptions& opts) {
  auto c = ReadDaemonFile();
  if (!c || !PidAlive(c->pid)) return EnsureDaemonCore(host);
  // Probed before the lock is taken, so that a slow check, up to 2 s by default, does not hold up
  // other start-ups.
  bool answers = DaemonAnswers(*c, opts.health_timeout);
  {
    std::lock_guard<std::mutex> g(host.state->daemon_spawn_lock);
    HostState& s = *host.state;
    // Failures are counted per pid: a new daemon starts from zero and does not inherit its
    // predecessor's count.
    if (s.watched_pid != c->pid) {
      s.watched_pid = c->pid;
      s.failed_checks = 0;
    }
    if (answers) {
      s.failed_checks = 0;
      return *c;
    }
    // With the default of 3, the first and second failures in a row return an error showing 1 and
    // 2 of 3; the third goes on to the replacement.
    if (++s.failed_checks < opts.failed_checks_to_replace) {
      return Err(ErrorCode::kUnreachable, "демон не отвечает (проверка " +
                                              std::to_string(s.failed_checks) + " из " +
                                              std::to_string(opts.failed_checks_to_replace) + ")");
    }
    s.failed_checks = 0;
    // The pid may since belong to some other program of the user: only a daemon is stopped.
    if (IsKestSync(c->pid)) StopHungDaemon(c->pid, opts.stop_grace);
  }
  // The block above has to end first: EnsureDaemonCore takes the same mutex, and calling it with
  // the lock held would deadlock.
  return EnsureDaemonCore(host);
}

}  // namespace kest::desktop
