// The sidecar (the packaged kest-sync copied to <home>/bin) and the daemon it runs: installing
// and upgrading the copy, finding the daemon through its daemon file, starting it, waiting, and
// replacing one that stopped answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "context/context.h"
#include "paths/paths.h"

namespace kest::desktop {

// Process-wide state of the host. One per process in the program; tests make their own.
struct HostState {
  std::mutex side_lock;  // guards installed; makes deciding to write and the rename one step
  bool installed = false;
  std::mutex daemon_spawn_lock;  // daemon start-ups one at a time; taken before side_lock
  std::mutex winner_lock;        // guards mcp_winner and mcp_session
  std::optional<std::string> mcp_winner;
  // The open tool session and the token it was opened with: later calls reuse it.
  std::string mcp_session_token, mcp_session;
  // Health checks the daemon with this pid failed in a row (guarded by daemon_spawn_lock).
  int64_t watched_pid = 0;
  int failed_checks = 0;
};

// What the commands need from the running program.
struct Host {
  std::string resource_dir;  // holds resources/kest-sync-<os>-<arch>
  std::string server_base;   // default server base URL, no trailing "/"
  HostState* state = nullptr;
  // Asks the user for a folder (the window's chooser); none when they cancelled. Unset outside
  // the window: choose_folder then refuses.
  std::function<std::optional<std::string>()> choose_folder;
};

struct DaemonCoords {
  uint16_t port = 0;
  std::string token;
  std::string contour;
  int64_t pid = 0;

  // {"port","token","contour"} in that order, for the page.
  OrderedJson ToJson() const;
};

// The sync tool's home and files as kest-sync sees them now (KEST_HOME, else ~/.kest): the
// desktop reads and starts the same home as the sidecar it runs.
paths::Layout LocalLayout();
// The device-token resolver of that home (KEST_TOKEN, else the saved token for its issuer only).
context::Credentials LocalCredentials();

std::optional<DaemonCoords> ReadDaemonFile();
bool PidAlive(int64_t pid);
// The command name of a process (/proc/<pid>/comm), "" when it cannot be read.
std::string ProcessName(int64_t pid);

Result<std::string> InstallSidecar(const Host& host);
void RestartDaemonForUpgrade();
Result<DaemonCoords> EnsureDaemonCore(const Host& host);

// Whether the daemon at c answers its health route within timeout.
bool DaemonAnswers(const DaemonCoords& c, std::chrono::milliseconds timeout);

struct SuperviseOptions {
  std::chrono::milliseconds health_timeout{2000};
  int failed_checks_to_replace = 3;            // at one check per 5 s: ~15 s without an answer
  std::chrono::milliseconds stop_grace{3000};  // after SIGTERM, before SIGKILL
};

// One round of supervision: a daemon that is gone is started again; one whose process exists but
// has not answered failed_checks_to_replace checks in a row is stopped (SIGTERM, then SIGKILL)
// and started again. Answers the daemon running after the round.
Result<DaemonCoords> SuperviseDaemon(const Host& host, const SuperviseOptions& opts = {});

}  // namespace kest::desktop
