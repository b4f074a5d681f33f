#include "context/context.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"

namespace kest::context {

std::string Credentials::DeviceToken(const std::string& explicit_token) const {
  if (!explicit_token.empty()) return explicit_token;
  if (!env_token.empty()) return env_token;
  auto file = ReadFile(token_file);
  if (!file.ok()) return "";
  return TrimSpace(*file);
}

Context Context::FromEnvironment() {
  Context c;
  c.paths = paths::Layout::FromEnvironment();
  c.creds.env_token = GetEnv("KEST_TOKEN");
  c.creds.token_file = c.paths.TokenFile();
  c.server = GetEnv("KEST_SERVER");
  std::string wait = GetEnv("KEST_SYNC_LOCK_WAIT_MS");
  if (!wait.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(wait.c_str(), &end, 10);
    if (*end == '\0' && ms >= 0) c.sync_lock_wait = std::chrono::milliseconds(ms);
  }
  return c;
}

Context Context::Under(const std::string& home, const std::string& claude_projects) {
  Context c;
  c.paths = paths::Layout::Under(home, claude_projects);
  c.creds.token_file = c.paths.TokenFile();
  return c;
}

}  // namespace kest::context
