/*
 * Checks how a Layout takes its fields from the environment and how the accessors build on them.
 * Variables are set through scoped guards, and the first test calls FromEnvironment afresh for
 * every expected value, so a result cached from an earlier call would show up as a mismatch. The
 * second test covers a process without HOME.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "paths/paths.h"
#include "testing/testing.h"

namespace kest::paths {
namespace {

TEST(Paths, HomeFollowsEnvironmentEachCall) {
  testing::ScopedEnv home("HOME", "/u/dev");
  {
    // Empty rather than removed: both settings must then fall back to paths under HOME.
    testing::ScopedEnv kh("KEST_HOME", "");
    testing::ScopedEnv cd("KEST_CLAUDE_DIR", "");
    EXPECT_EQ(Layout::FromEnvironment().Home(), "/u/dev/.kest");
    EXPECT_EQ(Layout::FromEnvironment().ClaudeProjects(), "/u/dev/.claude/projects");
    EXPECT_EQ(Layout::FromEnvironment().RegistryFile(), "/u/dev/.kest/registry.json");
  }
  testing::ScopedEnv kh("KEST_HOME", "/srv/k");
  testing::ScopedEnv cd("KEST_CLAUDE_DIR", "");
  // The calls run while this array is initialised, so every row sees the variables set above and
  // none sees the change cd2 makes later.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Layout::FromEnvironment().Home(), "/srv/k"},
      {Layout::FromEnvironment().RegistryFile(), "/srv/k/registry.json"},
      {Layout::FromEnvironment().TokenFile(), "/srv/k/token"},
      {Layout::FromEnvironment().DeviceFile(), "/srv/k/device.json"},
      {Layout::FromEnvironment().DaemonFile(), "/srv/k/daemon.json"},
      {Layout::FromEnvironment().BlobsDir(), "/srv/k/blobs"},
      {Layout::FromEnvironment().CacheDir(), "/srv/k/cache"},
      {Layout::FromEnvironment().RustDeskFile(), "/srv/k/rustdesk.json"},
      {Layout::FromEnvironment().TenantKeyFile(), "/srv/k/tenant.key"},
      {Layout::FromEnvironment().ArchiveDir(), "/srv/k/archive"},
      // The assistant's directory follows KEST_CLAUDE_DIR alone.
      {Layout::FromEnvironment().ClaudeProjects(), "/u/dev/.claude/projects"},
      // The user's home is HOME whatever KEST_HOME says.
      {Layout::FromEnvironment().user_home, "/u/dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Declared while cd is still alive; locals are destroyed in reverse order, so cd2 goes before
  // cd.
  testing::ScopedEnv cd2("KEST_CLAUDE_DIR", "/c/projects");
  EXPECT_EQ(Layout::FromEnvironment().ClaudeProjects(), "/c/projects");
}

// Without HOME there is no user home, even though the password database knows one.
TEST(Paths, UserHomeIsHomeAlone) {
  testing::ScopedEnv home("HOME", "");
  ::unsetenv("HOME");
  EXPECT_EQ(Layout::FromEnvironment().user_home, "");
  // Under takes user_home from its argument alone, so HOME plays no part here.
  EXPECT_EQ(Layout::Under("/k", "/c").user_home, "");
  EXPECT_EQ(Layout::Under("/k", "/c", "/u").user_home, "/u");
}

}  // namespace
}  // namespace kest::paths
