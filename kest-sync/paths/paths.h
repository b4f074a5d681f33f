// Where the sync tool's files live. A Layout is computed once by the entry point (see
// context::Context) and handed down, so nothing below an entry point reads the environment.
#pragma once

#include <string>

namespace kest::paths {

struct Layout {
  std::string home;                  // KEST_HOME, else ~/.kest
  std::string claude_projects;       // KEST_CLAUDE_DIR, else ~/.claude/projects
  bool claude_projects_set = false;  // KEST_CLAUDE_DIR was given (a login item passes it on)
  std::string config_home;           // XDG_CONFIG_HOME when absolute, else ~/.config ("" in Under)
  // HOME alone ("" when unset): where the assistant's own settings live. Unlike home above it
  // has no fallback, so a process without HOME never edits another user's settings.
  std::string user_home;

  // From KEST_HOME, KEST_CLAUDE_DIR, XDG_CONFIG_HOME and HOME as they are now.
  static Layout FromEnvironment();
  // Everything under home, the assistant's directory beside it; user_home "" is "no HOME".
  static Layout Under(const std::string& home, const std::string& claude_projects,
                      const std::string& user_home = "");

  std::string Home() const { return home; }
  std::string ClaudeProjects() const { return claude_projects; }
  std::string RegistryFile() const;   // home/registry.json
  std::string TokenFile() const;      // home/token
  std::string DeviceFile() const;     // home/device.json
  std::string DaemonFile() const;     // home/daemon.json
  std::string DaemonLock() const;     // home/daemon.lock: held by the running daemon
  std::string SyncLock() const;       // home/sync.lock: held by the running sync
  std::string BlobsDir() const;       // home/blobs
  std::string CacheDir() const;       // home/cache
  std::string RustDeskFile() const;   // home/rustdesk.json
  std::string TenantKeyFile() const;  // home/tenant.key
  std::string ArchiveDir() const;     // home/archive
  std::string LocalStore() const;     // home/local-store
  std::string ConflictsDir() const;   // home/conflicts
  std::string SyncStateDir() const;   // home/sync-state
  std::string ServerFile() const;     // home/server.json
  std::string ServerCAFile() const;   // home/server-ca.pem
  std::string ServeEnvFile() const;   // home/serve.env
  std::string LastSyncFile() const;   // home/last-sync.json
};

}  // namespace kest::paths
