// The desktop reads the home kest-sync uses: with HOME alone (~/.kest) and with KEST_HOME, what the
// real kest-sync writes the desktop finds, and what the desktop finds kest-sync reports.
#include <unistd.h>

#include <filesystem>

#include "context/context.h"
#include "context/daemonfile.h"
#include "desktop/core/commands.h"
#include "desktop/core/enroll.h"
#include "testing/testing.h"

namespace kest::desktop {
namespace {

using kest::testing::RunKest;
using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

class SameHome : public kest::testing::TempDirTest {};

TEST_F(SameHome, DesktopAndKestSyncReadOneHome) {
  struct Case {
    const char* tag;
    bool kest_home;
  };
  for (const Case& c : {Case{"home-only", false}, Case{"kest-home", true}}) {
    SCOPED_TRACE(c.tag);
    std::string user = dir_.Sub(std::string("user-") + c.tag);
    std::string home = c.kest_home ? dir_.Sub(std::string("elsewhere-") + c.tag) : user + "/.kest";
    std::filesystem::create_directories(user);
    ScopedEnv user_home("HOME", user), kest_home("KEST_HOME", home);
    if (!c.kest_home) ::unsetenv("KEST_HOME");
    // Nothing leaves loopback: the login check asks a port where nobody listens.
    ScopedEnv server("KEST_SERVER", "http://127.0.0.1:1"), env_token("KEST_TOKEN", "");
    ::unsetenv("KEST_TOKEN");
    ASSERT_EQ(LocalLayout().Home(), home);

    // What kest-sync links, the desktop lists.
    std::string project = std::string("p-") + c.tag;
    std::string folder = dir_.Sub(std::string("work-") + c.tag);
    std::filesystem::create_directories(folder);
    auto link = RunKest({"link", "--id", project, "--name", "work", "--folder", folder});
    ASSERT_EQ(link.exit_code, 0) << link.err;
    EXPECT_EQ(LocalProjectIds(), std::vector<std::string>{project});
    EXPECT_FALSE(ReadDaemonFile().has_value());
    EXPECT_FALSE(IsEnrolled());

    // What the desktop finds (a daemon, an enrolment), kest-sync reports.
    context::DaemonFileRecord rec{::getpid(), 4567, "dtok", "v0", "0.0.0", "2026-12-17T10:00:00Z"};
    ASSERT_TRUE(context::WriteDaemonFile(paths::Layout::Under(home, ""), rec).ok());
    WriteAll(home + "/token", "devtok");
    ASSERT_TRUE(
        context::SaveServerEntry(paths::Layout::Under(home, ""), {"http://127.0.0.1:1", ""}).ok());
    auto coords = ReadDaemonFile();
    ASSERT_TRUE(coords.has_value());
    EXPECT_EQ(coords->pid, ::getpid());
    EXPECT_EQ(coords->port, 4567);
    EXPECT_TRUE(IsEnrolled());

    auto status = RunKest({"status"});
    EXPECT_NE(status.out.find("home:      " + home + "\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("daemon:    running (pid " + std::to_string(::getpid()) +
                              ", http://127.0.0.1:4567)"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("not enrolled"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("id=" + project), std::string::npos) << status.out;
  }
}

}  // namespace
}  // namespace kest::desktop
