/*
 * Checks how the daemon is registered to start at login, on macOS and on Linux. The first tests
 * compare generated text: the property list and the systemd unit, each with its own escaping
 * rules. The rest install and uninstall a unit in a temporary home, with a fake systemctl placed
 * first on PATH that logs its arguments. Those tests judge the result by the unit file, the log of
 * calls and the returned status.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs.h"
#include "base/sys.h"
#include "control/loginitem.h"
#include "paths/paths.h"
#include "testing/testing.h"

namespace kest::control {
namespace {

using kest::testing::FileMode;
using kest::testing::ReadAll;
using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

TEST(LoginItem, PlistEscapesAndKeepsKeyOrder) {
  std::string label = loginItemLabel();
  // The whole text is compared, so key order and spacing count too. The & and < > in the program
  // path and the URL must arrive as entities, or the file would not parse as XML.
  EXPECT_EQ(
      macPlist("/Apps/K&K/kest-sync", "http://h:1/?a=1&b=<2>", "/Users/me/.kest"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>Label</key><string>" +
          label +
          "</string>\n"
          "  <key>ProgramArguments</key>\n"
          "    <array><string>/Apps/K&amp;K/kest-sync</string><string>daemon</string>"
          "<string>--server</string><string>http://h:1/?a=1&amp;b=&lt;2&gt;</string></array>\n"
          "  <key>RunAtLoad</key><true/>\n"
          "  <key>KeepAlive</key><true/>\n"
          "  <key>StandardOutPath</key><string>/Users/me/.kest/daemon.out.log</string>\n"
          "  <key>StandardErrorPath</key><string>/Users/me/.kest/daemon.err.log</string>\n"
          "</dict>\n</plist>\n");
  // Quotes stay as they are, since the values sit in element text and not in attributes. Input is
  // treated as raw, so an existing "&amp;" is escaped again.
  EXPECT_EQ(xmlEsc("a\"b'&amp;"), "a\"b'&amp;amp;");
}

TEST(LoginItem, UnitQuotesSpecifiersAndVariables) {
  // systemd expands % specifiers and $ variables in ExecStart, so both are doubled and the quote
  // gets a backslash: %41$x" becomes %%41$$x\". The quotes around the program path keep its space
  // from splitting it in two.
  std::string u = linuxUnit("/opt/my kest/kest-sync", "http://h/%41$x\"", "/home/a%b/.kest");
  EXPECT_NE(
      u.find("ExecStart=\"/opt/my kest/kest-sync\" daemon --server \"http://h/%%41$$x\\\"\"\n"),
      std::string::npos)
      << u;
  EXPECT_NE(u.find("Environment=\"KEST_HOME=/home/a%%b/.kest\"\n"), std::string::npos) << u;
  // The log paths stand unquoted after "append:", but their % still has to be doubled.
  EXPECT_NE(u.find("StandardOutput=append:/home/a%%b/.kest/daemon.out.log\n"), std::string::npos);
  EXPECT_NE(u.find("StandardError=append:/home/a%%b/.kest/daemon.err.log\n"), std::string::npos);
  // A stop stays a stop, and a daemon that keeps failing is given up after a few starts.
  EXPECT_NE(u.find("Restart=on-failure\n"), std::string::npos);
  size_t service = u.find("[Service]");
  // systemd reads the start limits from the [Unit] section, so they must come before [Service]. A
  // missing line fails as well, because npos is not less than any position.
  EXPECT_LT(u.find("StartLimitIntervalSec="), service);
  EXPECT_LT(u.find("StartLimitBurst="), service);
  EXPECT_NE(u.find("WantedBy=default.target\n"), std::string::npos);
  // With no directory passed, the variable is left out altogether and not written with an empty
  // value.
  EXPECT_EQ(u.find("KEST_CLAUDE_DIR"), std::string::npos);
  // The assistant's directory, when one was chosen, reaches the daemon like the home.
  u = linuxUnit("/x/kest-sync", "http://h", "/h/.kest", "/data/cl%aude");
  EXPECT_NE(u.find("Environment=\"KEST_CLAUDE_DIR=/data/cl%%aude\"\n"), std::string::npos) << u;
}

// A stand-in systemctl on PATH that records its arguments and fails when told to.
class LinuxInstall : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = dir_.Sub("bin");
    calls_ = dir_.Sub("calls");
    // Each call appends its arguments as one line. $1 is --user, so FAIL_ON is compared with $2,
    // the verb: "daemon-reload" fails that step alone, with a message on stderr and exit status 1.
    WriteAll(bin_ + "/systemctl",
             "#!/bin/sh\necho \"$*\" >> '" + calls_ +
                 "'\nif [ -n \"$FAIL_ON\" ] && [ \"$2\" = \"$FAIL_ON\" ]; then echo 'Failed to "
                 "connect to bus: No medium found' >&2; exit 1; fi\nexit 0\n");
    ::chmod((bin_ + "/systemctl").c_str(), 0755);
    // The fake comes first so it wins over a real systemctl, and the old PATH stays behind it for
    // other tools.
    path_ = std::make_unique<ScopedEnv>("PATH", bin_ + ":" + kest::GetEnv("PATH"));
    // Keeps a setting from the machine running the tests from moving the unit out of the temporary
    // home.
    xdg_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", "");
  }
  void TearDown() override {
    // Undone in reverse order of SetUp, before the base class clears up its own state.
    xdg_.reset();
    path_.reset();
    TempDirTest::TearDown();
  }
  std::string bin_, calls_;
  std::unique_ptr<ScopedEnv> path_, xdg_;
};

TEST_F(LinuxInstall, InstallTwiceRewritesUnitAndRestarts) {
  ASSERT_TRUE(installLinux(paths::Layout::FromEnvironment(), "/x/kest-sync", "http://one").ok());
  // A second install with another URL must replace the unit, not keep it or add to it.
  auto st = installLinux(paths::Layout::FromEnvironment(), "/x/kest-sync", "http://two");
  ASSERT_TRUE(st.ok()) << st.message();
  std::string unit = linuxUnitPath(paths::Layout::FromEnvironment());
  EXPECT_EQ(unit, dir_.Sub("home/.config/systemd/user/" + loginItemLabel() + ".service"));
  EXPECT_EQ(FileMode(unit), 0644);
  std::string text = ReadAll(unit);
  EXPECT_NE(text.find("--server \"http://two\""), std::string::npos);
  EXPECT_EQ(text.find("http://one"), std::string::npos);
  EXPECT_NE(text.find("append:" + paths::Layout::FromEnvironment().Home() + "/daemon.err.log"),
            std::string::npos);
  std::string name = loginItemLabel() + ".service";
  std::string once =
      "--user daemon-reload\n--user enable " + name + "\n--user restart " + name + "\n";
  // Each install makes the same three calls in this order. The reload comes first so systemd reads
  // the rewritten file, and restart, unlike start, also replaces a daemon already running with the
  // old URL.
  EXPECT_EQ(ReadAll(calls_), once + once);
  // The unit names the assistant's directory the installing process was given.
  EXPECT_NE(text.find("KEST_CLAUDE_DIR=" + paths::Layout::FromEnvironment().ClaudeProjects()),
            std::string::npos)
      << text;
}

TEST_F(LinuxInstall, UnitGoesUnderTheLayoutsConfigHome) {
  paths::Layout at = paths::Layout::FromEnvironment();
  // Only the layout changes, not the environment, so install and uninstall must both take the
  // directory from the layout they are given.
  at.config_home = dir_.Sub("cfg");
  ASSERT_TRUE(installLinux(at, "/x/kest-sync", "http://one").ok());
  EXPECT_TRUE(PathExists(dir_.Sub("cfg/systemd/user/" + loginItemLabel() + ".service")));
  EXPECT_TRUE(uninstallLinux(at).ok());
  EXPECT_FALSE(PathExists(dir_.Sub("cfg/systemd/user/" + loginItemLabel() + ".service")));
}

TEST_F(LinuxInstall, NoUserManagerIsReportedAndUnitStays) {
  // The variable is inherited by the fake systemctl that the install runs.
  ScopedEnv fail("FAIL_ON", "daemon-reload");
  auto st = installLinux(paths::Layout::FromEnvironment(), "/x/kest-sync", "http://one");
  ASSERT_FALSE(st.ok());
  // The message joins the command, its exit status and what it printed on stderr, so the user sees
  // the cause.
  EXPECT_NE(
      st.message().find("systemctl --user daemon-reload: exit status 1: Failed to connect to bus"),
      std::string::npos)
      << st.message();
  // The file is written before systemctl is called, and a failed reload does not remove it.
  EXPECT_TRUE(PathExists(linuxUnitPath(paths::Layout::FromEnvironment())));
}

TEST_F(LinuxInstall, UninstallRemovesAndToleratesNothingInstalled) {
  ScopedEnv fail("FAIL_ON", "disable");  // an unload failure is never reported
  // Nothing is installed yet, so neither a missing unit file nor a failing disable may turn into
  // an error.
  EXPECT_TRUE(uninstallLinux(paths::Layout::FromEnvironment()).ok());
  ASSERT_TRUE(installLinux(paths::Layout::FromEnvironment(), "/x/kest-sync", "http://one").ok());
  auto st = uninstallLinux(paths::Layout::FromEnvironment());
  EXPECT_TRUE(st.ok()) << st.message();
  // The unit is deleted even though disable failed.
  EXPECT_FALSE(PathExists(linuxUnitPath(paths::Layout::FromEnvironment())));
}

}  // namespace
}  // namespace kest::control
