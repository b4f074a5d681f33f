#include "context/context.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace kest::context {
namespace {

class ContextTest : public testing::TempDirTest {};

TEST_F(ContextTest, DeviceTokenPrefersExplicitThenEnvironmentThenFile) {
  Context c = Context::Under(Home(), ClaudeDir());
  ASSERT_TRUE(MkdirAll(c.paths.home).ok());
  EXPECT_EQ(c.creds.DeviceToken(), "");  // no file yet
  ASSERT_TRUE(WriteFile(c.paths.TokenFile(), "  filetok\n", 0600).ok());
  EXPECT_EQ(c.creds.DeviceToken(), "filetok");
  c.creds.env_token = "envtok";
  EXPECT_EQ(c.creds.DeviceToken(), "envtok");
  EXPECT_EQ(c.creds.DeviceToken("given"), "given");
}

TEST_F(ContextTest, FromEnvironmentReadsTheVariablesOnce) {
  testing::ScopedEnv home("KEST_HOME", "/x/home");
  testing::ScopedEnv claude("KEST_CLAUDE_DIR", "/x/claude");
  testing::ScopedEnv token("KEST_TOKEN", "t1");
  Context c = Context::FromEnvironment();
  EXPECT_EQ(c.paths.RegistryFile(), "/x/home/registry.json");
  EXPECT_EQ(c.paths.ClaudeProjects(), "/x/claude");
  EXPECT_EQ(c.creds.token_file, "/x/home/token");
  EXPECT_EQ(c.creds.env_token, "t1");
}

}  // namespace
}  // namespace kest::context
