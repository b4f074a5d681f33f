/*
 * Builds the set of paths the tool works with. Two factories fill a Layout, one from environment
 * variables and one from the caller's own values, and the accessors at the end join a fixed name
 * onto home. Those accessors read the stored field alone, so a later change to the environment
 * does not move the files of a Layout already made.
 */
#include "paths/paths.h"

#include "base/fs.h"
#include "base/sys.h"

namespace kest::paths {

Layout Layout::FromEnvironment() {
  Layout l;
  l.home = GetEnv("KEST_HOME");
  // A variable set to the empty string counts as unset. With no user home either, the relative
  // ".kest" is used, which depends on the process's working directory.
  if (l.home.empty()) {
    std::string user = UserHome();
    l.home = user.empty() ? ".kest" : JoinPath(user, ".kest");
  }
  l.claude_projects = GetEnv("KEST_CLAUDE_DIR");
  // Taken before the default fills the field below; after that a given value could not be told
  // from the default.
  l.claude_projects_set = !l.claude_projects.empty();
  if (l.claude_projects.empty()) {
    l.claude_projects = JoinPath(JoinPath(UserHome(), ".claude"), "projects");
  }
  l.user_home = GetEnv("HOME");
  l.config_home = GetEnv("XDG_CONFIG_HOME");
  // A relative value such as "conf" gives way to the default, just like an empty one.
  if (l.config_home.empty() || l.config_home[0] != '/') {
    l.config_home = JoinPath(UserHome(), ".config");
  }
  return l;
}

Layout Layout::Under(const std::string& home, const std::string& claude_projects,
                     const std::string& user_home) {
  Layout l;
  l.home = home;
  l.claude_projects = claude_projects;
  l.user_home = user_home;
  // Set whatever the argument holds, even an empty string.
  l.claude_projects_set = true;
  return l;
}

std::string Layout::RegistryFile() const { return JoinPath(home, "registry.json"); }
std::string Layout::TokenFile() const { return JoinPath(home, "token"); }
std::string Layout::DeviceFile() const { return JoinPath(home, "device.json"); }
std::string Layout::DaemonFile() const { return JoinPath(home, "daemon.json"); }
std::string Layout::DaemonLock() const { return JoinPath(home, "daemon.lock"); }
std::string Layout::SyncLock() const { return JoinPath(home, "sync.lock"); }
std::string Layout::BlobsDir() const { return JoinPath(home, "blobs"); }
std::string Layout::CacheDir() const { return JoinPath(home, "cache"); }
std::string Layout::RustDeskFile() const { return JoinPath(home, "rustdesk.json"); }
std::string Layout::TenantKeyFile() const { return JoinPath(home, "tenant.key"); }
std::string Layout::ArchiveDir() const { return JoinPath(home, "archive"); }
std::string Layout::LocalStore() const { return JoinPath(home, "local-store"); }
std::string Layout::ConflictsDir() const { return JoinPath(home, "conflicts"); }
std::string Layout::SyncStateDir() const { return JoinPath(home, "sync-state"); }
std::string Layout::ServerFile() const { return JoinPath(home, "server.json"); }
std::string Layout::ServerCAFile() const { return JoinPath(home, "server-ca.pem"); }
std::string Layout::ServeEnvFile() const { return JoinPath(home, "serve.env"); }
std::string Layout::LastSyncFile() const { return JoinPath(home, "last-sync.json"); }

}  // namespace kest::paths
