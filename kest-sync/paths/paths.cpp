#include "paths/paths.h"

#include "base/fs.h"
#include "base/sys.h"

namespace kest::paths {

std::string Home() {
  std::string h = GetEnv("KEST_HOME");
  if (!h.empty()) return h;
  std::string user = UserHome();
  if (user.empty()) return ".kest";
  return JoinPath(user, ".kest");
}

std::string ClaudeProjects() {
  std::string d = GetEnv("KEST_CLAUDE_DIR");
  if (!d.empty()) return d;
  return JoinPath(JoinPath(UserHome(), ".claude"), "projects");
}

std::string RegistryFile() { return JoinPath(Home(), "registry.json"); }
std::string TokenFile() { return JoinPath(Home(), "token"); }
std::string DeviceFile() { return JoinPath(Home(), "device.json"); }
std::string DaemonFile() { return JoinPath(Home(), "daemon.json"); }
std::string BlobsDir() { return JoinPath(Home(), "blobs"); }
std::string CacheDir() { return JoinPath(Home(), "cache"); }
std::string RustDeskFile() { return JoinPath(Home(), "rustdesk.json"); }
std::string TenantKeyFile() { return JoinPath(Home(), "tenant.key"); }
std::string ArchiveDir() { return JoinPath(Home(), "archive"); }

}  // namespace kest::paths
