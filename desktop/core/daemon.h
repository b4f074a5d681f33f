// The sidecar (the packaged kest-sync copied to ~/.kest/bin) and the daemon it runs: installing
// and upgrading the copy, finding the daemon through its daemon file, starting it and waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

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
};

// What the commands need from the running program.
struct Host {
  std::string resource_dir;  // holds resources/kest-sync-<os>-<arch>
  std::string server_base;   // default server base URL, no trailing "/"
  HostState* state = nullptr;
};

struct DaemonCoords {
  uint16_t port = 0;
  std::string token;
  std::string contour;
  int64_t pid = 0;

  // {"port","token","contour"} in that order, for the page.
  OrderedJson ToJson() const;
};

// HOME, else USERPROFILE; "" when neither is set.
std::string HomeOrProfile();
// HOME only.
std::string HomeOnly();

// Parses daemon.json text; nothing when it is not a usable record.
std::optional<DaemonCoords> ParseDaemonFile(const std::string& text);
std::optional<DaemonCoords> ReadDaemonFile();
std::optional<std::string> ReadDeviceToken();
bool PidAlive(int64_t pid);
// The command name of a process (/proc/<pid>/comm), "" when it cannot be read.
std::string ProcessName(int64_t pid);

Result<std::string> InstallSidecar(const Host& host);
void RestartDaemonForUpgrade();
Result<DaemonCoords> EnsureDaemonCore(const Host& host);

}  // namespace kest::desktop
