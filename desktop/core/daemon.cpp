#include "desktop/core/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/proc.h"

namespace kest::desktop {

namespace {

std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !IsValidUtf8(v)) return "";
  return v;
}

std::string KestDir(const std::string& home) { return JoinPath(home, ".kest"); }

}  // namespace

OrderedJson DaemonCoords::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["port"] = port;
  j["token"] = token;
  j["contour"] = contour;
  return j;
}

std::string HomeOrProfile() {
  std::string h = EnvVar("HOME");
  return h.empty() ? EnvVar("USERPROFILE") : h;
}

std::string HomeOnly() { return EnvVar("HOME"); }

std::optional<DaemonCoords> ParseDaemonFile(const std::string& text) {
  auto parsed = ParseJson(text, "daemon.json");
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto port = j.find("port");
  if (port == j.end()) return std::nullopt;
  DaemonCoords c;
  if (port->is_number_unsigned()) {
    c.port = static_cast<uint16_t>(port->get<uint64_t>() & 0xFFFF);
  } else if (port->is_number_integer() && port->get<int64_t>() >= 0) {
    c.port = static_cast<uint16_t>(port->get<int64_t>() & 0xFFFF);
  } else {
    return std::nullopt;
  }
  auto token = j.find("token");
  if (token == j.end() || !token->is_string()) return std::nullopt;
  c.token = token->get<std::string>();
  auto contour = j.find("contour");
  c.contour = (contour != j.end() && contour->is_string()) ? contour->get<std::string>() : "v0";
  auto pid = j.find("pid");
  if (pid != j.end() && pid->is_number_integer()) {
    if (pid->is_number_unsigned()) {
      uint64_t u = pid->get<uint64_t>();
      c.pid = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? static_cast<int64_t>(u)
                  : 0;
    } else {
      c.pid = pid->get<int64_t>();
    }
  }
  return c;
}

std::optional<DaemonCoords> ReadDaemonFile() {
  std::string home = HomeOrProfile();
  if (home.empty()) return std::nullopt;
  auto text = ReadFile(JoinPath(KestDir(home), "daemon.json"));
  if (!text.ok() || !IsValidUtf8(*text)) return std::nullopt;
  return ParseDaemonFile(*text);
}

std::optional<std::string> ReadDeviceToken() {
  std::string home = HomeOrProfile();
  if (home.empty()) return std::nullopt;
  auto text = ReadFile(JoinPath(KestDir(home), "token"));
  if (!text.ok() || !IsValidUtf8(*text)) return std::nullopt;
  std::string t = TrimSpace(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

bool PidAlive(int64_t pid) {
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
  std::string home = HomeOnly();
  if (home.empty()) return Err(ErrorCode::kInvalid, "no HOME");
  std::string bin = JoinPath(KestDir(home), "bin");
  Status made = MkdirAll(bin, 0755);
  if (!made.ok()) {
    Error e = std::move(made).error();
    if (e.sys_errno != 0) e.message = ErrnoText(e.sys_errno);
    return e;
  }
  std::string dest = JoinPath(bin, "kest-sync");
  std::string resource = JoinPath(host.resource_dir, Settings().sidecar_resource);
  if (host.resource_dir.empty())
    return Err(ErrorCode::kInternal, "resolve sidecar: no resource directory");
  auto bytes = ReadFile(resource);
  if (!bytes.ok()) return Wrap(std::move(bytes).error(), "read sidecar");
  auto current = ReadFile(dest);
  bool changed = current.ok() && *current != *bytes;
  {
    std::lock_guard<std::mutex> g(host.state->side_lock);
    if (changed || !host.state->installed) {
      std::string tmp = JoinPath(bin, "kest-sync.new");
      Status w = WriteFile(tmp, *bytes, 0755);
      if (!w.ok()) return Wrap(std::move(w).error(), "write sidecar tmp");
      ::chmod(tmp.c_str(), 0755);
      if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        int e = errno;
        return SysErr("rename sidecar: " + ErrnoText(e), e);
      }
      host.state->installed = true;
    }
  }
  if (changed) RestartDaemonForUpgrade();
  return dest;
}

void RestartDaemonForUpgrade() {
  auto coords = ReadDaemonFile();
  if (!coords) return;
  if (coords->pid > 0 && PidAlive(coords->pid)) {
    // Only a daemon is stopped: the pid may since belong to some other program of the user.
    if (ToLower(ProcessName(coords->pid)).find("kest-sync") != std::string::npos) {
      ::kill(static_cast<pid_t>(coords->pid), SIGTERM);
    }
  }
}

Result<DaemonCoords> EnsureDaemonCore(const Host& host) {
  std::lock_guard<std::mutex> g(host.state->daemon_spawn_lock);
  if (auto c = ReadDaemonFile(); c && PidAlive(c->pid)) return *c;
  KEST_ASSIGN(std::string sidecar, InstallSidecar(host));

  int log_fd = -1;
  std::string home = HomeOrProfile();
  if (!home.empty()) {
    log_fd = ::open(JoinPath(KestDir(home), "daemon.log").c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  auto pid = SpawnDetached({sidecar, "daemon", "--server", host.server_base}, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (!pid.ok()) return Wrap(std::move(pid).error(), "spawn daemon");

  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto c = ReadDaemonFile(); c && PidAlive(c->pid)) return *c;
  }
  return Err(ErrorCode::kUnreachable, "демон не поднялся за 5с");
}

}  // namespace kest::desktop
