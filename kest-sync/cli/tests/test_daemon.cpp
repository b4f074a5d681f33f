// The daemon command: its login-item options and how its flags reach the running daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/sys.h"
#include "control/loginitem.h"
#include "control/tests/daemon_proc.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::cli {
namespace {

using kest::control::testsupport::Call;
using kest::control::testsupport::DaemonProc;
using kest::testing::ReadAll;
using kest::testing::RunKest;
using kest::testing::WriteAll;

// Fixture for the daemon tests: it puts a shell script named systemctl in the temporary directory,
// so installing the login item never talks to a real service manager.
class DaemonCommand : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A stand-in systemctl that records its arguments and fails when FAIL_ON names its verb.
    WriteAll(dir_.Sub("bin/systemctl"),
             "#!/bin/sh\necho \"$*\" >> '" + dir_.Sub("calls") +
                 "'\nif [ -n \"$FAIL_ON\" ] && [ \"$2\" = \"$FAIL_ON\" ]; then echo 'Failed to "
                 "connect to bus: No medium found' >&2; exit 1; fi\n");
    ::chmod(dir_.Sub("bin/systemctl").c_str(), 0755);
  }
  std::map<std::string, std::string> AgentEnv(const std::string& fail_on = "") const {
    auto env = Env();
    env["PATH"] = dir_.Sub("bin") + ":" + GetEnv("PATH");
    // Blanked so that a value from the tests' own environment cannot move the unit away from
    // home/.config, where Unit() looks.
    env["XDG_CONFIG_HOME"] = "";
    env["FAIL_ON"] = fail_on;
    return env;
  }
  std::string Unit() const {
    return dir_.Sub("home/.config/systemd/user/" + control::loginItemLabel() + ".service");
  }
};

TEST_F(DaemonCommand, InstallAndUninstallAgent) {
  auto res =
      RunKest({"daemon", "--install-agent", "--server", "http://127.0.0.1:8470///"}, AgentEnv());
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "автозапуск установлен (демон будет стартовать при входе)\n");
  std::string unit = ReadAll(Unit());
  // The three trailing slashes given to --server must be gone from the address written into the
  // unit.
  EXPECT_NE(unit.find("ExecStart=\"" + testing::KestSyncBinary() +
                      "\" daemon --server \"http://127.0.0.1:8470\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("StandardOutput=append:" + Home() + "/daemon.out.log\n"), std::string::npos);
  EXPECT_NE(ReadAll(dir_.Sub("calls")).find("--user restart"), std::string::npos);

  // Both options: removal is checked first and wins.
  res = RunKest({"daemon", "--install-agent", "--uninstall-agent"}, AgentEnv());
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "автозапуск удалён\n");
  EXPECT_FALSE(PathExists(Unit()));
  // The unit was removed by the run before, so this one finds nothing to remove.
  res = RunKest({"daemon", "--uninstall-agent"}, AgentEnv());
  EXPECT_EQ(res.exit_code, 0) << "nothing installed is not an error: " << res.err;
}

TEST_F(DaemonCommand, InstallWithoutUserManagerReportsIt) {
  auto res = RunKest({"daemon", "--install-agent"}, AgentEnv("daemon-reload"));
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "error: systemctl --user daemon-reload: exit status 1: Failed to connect to bus: No "
            "medium found\n");
  // The unit file is written before systemctl is asked to reload, so it is still there after the
  // failure.
  EXPECT_TRUE(PathExists(Unit()));
}

TEST_F(DaemonCommand, FlagsReachTheDaemon) {
  // The 404 answers don't matter here: the test reads only which paths the daemon asked for.
  kest::testing::FakeServer srv([](const kest::testing::FakeRequest&) {
    return kest::testing::FakeReply::Json(404, "Not Found", "{}");
  });
  DaemonProc d({"--server", srv.Base() + "/", "--interval", "-5"}, Env(), dir_.Sub("err1"));
  ASSERT_GT(d.port, 0) << d.Err();
  // A negative interval runs with the default; the server loses its trailing slash.
  std::string banner = "  server=" + srv.Base() + " reconcile=30s\n";
  EXPECT_NE(d.WaitErr(banner).find(banner), std::string::npos) << d.Err();
  // Asking the daemon's own route makes it query the server, which records the request. The check
  // for an empty list must come before back().
  Call("GET", d.URL("/v0/update/check"), "Bearer " + d.token);
  ASSERT_FALSE(srv.Requests().empty());
  EXPECT_EQ(srv.Requests().back().target,
            std::string("/v0/update/") + BuildOS() + "/" + BuildArch());

  // KEST_UPDATE_URL names the manifest as it is. (A home of its own: one daemon per home.)
  auto env = Env();
  env["KEST_UPDATE_URL"] = srv.Base() + "/m.json";
  env["KEST_HOME"] = dir_.Sub("second/.kest");
  DaemonProc d2({"--server", srv.Base()}, env, dir_.Sub("err2"));
  Call("GET", d2.URL("/v0/update/check"), "Bearer " + d2.token);
  // Both daemons share srv, so back() is the request of the second one. Had the variable been
  // ignored, the path would again be the one with system and architecture.
  EXPECT_EQ(srv.Requests().back().target, "/m.json");
}

}  // namespace
}  // namespace kest::cli
