/*
 * Checks the order in which tokens are chosen, the tie between a saved token and its issuer, and
 * the values taken from the environment. The first two tests write token and server files under a
 * temporary home and then question Credentials, so file parsing and URL comparison are covered
 * along the way.
 */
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
  const std::string url = "https://sync.example:8470";
  EXPECT_EQ(c.creds.DeviceTokenFor(url), "");  // no file yet
  EXPECT_FALSE(c.creds.HasSavedToken());
  // The spaces and the newline show that the saved token is trimmed before use.
  ASSERT_TRUE(WriteFile(c.paths.TokenFile(), "  filetok\n", 0600).ok());
  EXPECT_EQ(c.creds.DeviceTokenFor(url), "filetok");  // no issuer recorded: as before
  // The token file stays in place, so the next two checks prove precedence and not just a
  // fallback.
  c.creds.env_token = "envtok";
  EXPECT_EQ(c.creds.DeviceTokenFor(url), "envtok");
  EXPECT_EQ(c.creds.DeviceTokenFor(url, "given"), "given");
}

TEST_F(ContextTest, SavedTokenGoesOnlyToTheServerThatIssuedIt) {
  Context c = Context::Under(Home(), ClaudeDir());
  ASSERT_TRUE(MkdirAll(c.paths.home).ok());
  ASSERT_TRUE(WriteFile(c.paths.TokenFile(), "devtok", 0600).ok());
  // Saved with capitals, the default port and a trailing slash, so the matches below depend on
  // normalising both URLs.
  ASSERT_TRUE(SaveServerEntry(c.paths, {"https://Sync.Example:443/", "/k/ca.pem"}).ok());
  struct Case {
    std::string url;
    bool same;
  };
  for (const Case& k : std::vector<Case>{
           {"https://sync.example", true},
           {"https://sync.example/", true},
           {"HTTPS://SYNC.EXAMPLE:443", true},
           {"http://sync.example", false},
           {"https://sync.example:8470", false},
           {"https://other.example", false},
           {"http://127.0.0.1:8470", false},
           {"", false},
       }) {
    EXPECT_EQ(c.creds.DeviceTokenFor(k.url), k.same ? "devtok" : "") << k.url;
    EXPECT_EQ(c.creds.CAFileFor(k.url), k.same ? "/k/ca.pem" : "") << k.url;
  }
  // A project's own token is still sent to its own server.
  EXPECT_EQ(c.creds.DeviceTokenFor("https://other.example", "projtok"), "projtok");

  // An issuer entry that cannot be read binds the token to nothing.
  ASSERT_TRUE(WriteFile(c.paths.ServerFile(), "{not json", 0600).ok());
  // This URL got "devtok" above; only the damaged entry has changed.
  EXPECT_EQ(c.creds.DeviceTokenFor("https://sync.example"), "");
  // Loading reports the error that the token lookup turns into "".
  EXPECT_FALSE(LoadServerEntry(c.paths).ok());
}

TEST_F(ContextTest, FromEnvironmentReadsTheVariablesOnce) {
  testing::ScopedEnv home("KEST_HOME", "/x/home");
  testing::ScopedEnv claude("KEST_CLAUDE_DIR", "/x/claude");
  testing::ScopedEnv token("KEST_TOKEN", "t1");
  Context c = Context::FromEnvironment();
  // File names are added to KEST_HOME, while KEST_CLAUDE_DIR is used as the projects directory
  // itself.
  EXPECT_EQ(c.paths.RegistryFile(), "/x/home/registry.json");
  EXPECT_EQ(c.paths.ClaudeProjects(), "/x/claude");
  EXPECT_EQ(c.creds.token_file, "/x/home/token");
  EXPECT_EQ(c.creds.env_token, "t1");
}

}  // namespace
}  // namespace kest::context
