#include <gtest/gtest.h>

#include "paths/paths.h"
#include "testing/testing.h"

namespace kest::paths {
namespace {

TEST(Paths, HomeFollowsEnvironmentEachCall) {
  testing::ScopedEnv home("HOME", "/u/dev");
  {
    testing::ScopedEnv kh("KEST_HOME", "");
    testing::ScopedEnv cd("KEST_CLAUDE_DIR", "");
    EXPECT_EQ(Home(), "/u/dev/.kest");
    EXPECT_EQ(ClaudeProjects(), "/u/dev/.claude/projects");
    EXPECT_EQ(RegistryFile(), "/u/dev/.kest/registry.json");
  }
  testing::ScopedEnv kh("KEST_HOME", "/srv/k");
  testing::ScopedEnv cd("KEST_CLAUDE_DIR", "");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Home(), "/srv/k"},
      {RegistryFile(), "/srv/k/registry.json"},
      {TokenFile(), "/srv/k/token"},
      {DeviceFile(), "/srv/k/device.json"},
      {DaemonFile(), "/srv/k/daemon.json"},
      {BlobsDir(), "/srv/k/blobs"},
      {CacheDir(), "/srv/k/cache"},
      {RustDeskFile(), "/srv/k/rustdesk.json"},
      {TenantKeyFile(), "/srv/k/tenant.key"},
      {ArchiveDir(), "/srv/k/archive"},
      // The assistant's directory follows KEST_CLAUDE_DIR alone.
      {ClaudeProjects(), "/u/dev/.claude/projects"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  testing::ScopedEnv cd2("KEST_CLAUDE_DIR", "/c/projects");
  EXPECT_EQ(ClaudeProjects(), "/c/projects");
}

}  // namespace
}  // namespace kest::paths
