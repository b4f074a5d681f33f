/*
 * Tests the daemon's life from installing the sidecar, through starting it and waiting for its
 * daemon.json, to replacing one that hangs or is gone. Most cases use the fake script or renamed
 * copies of sleep, so that signals hit real processes; Supervision runs the built kest-sync,
 * because it needs a daemon that answers requests. Fixtures and helpers kill what was started,
 * since those processes would outlive a test.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/core/daemon.h"
#include "desktop/core/proc.h"
#include "desktop/core/tests/fake_sidecar.h"

extern char** environ;

namespace kest::desktop {
namespace {

using kest::testing::ReadAll;
using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

TEST(DaemonFile, PageSeesPortTokenContourInThatOrder) {
  // The pid 99 is set but must not show up in what the page gets.
  DaemonCoords c{4567, "tok", "v0", 99};
  EXPECT_EQ(WriteJson(c.ToJson(), JsonStyle::kCompact),
            R"({"port":4567,"token":"tok","contour":"v0"})");
}

TEST(PidAlive, OnlyRunningProcessesOfThisUser) {
  EXPECT_TRUE(PidAlive(::getpid()));
  EXPECT_FALSE(PidAlive(0));
  EXPECT_FALSE(PidAlive(-5));
  // 2^40 does not fit a 32-bit pid_t and would be cut to 0, which kill takes as the caller's own
  // process group and so reports as existing.
  EXPECT_FALSE(PidAlive(int64_t{1} << 40));
}

using SidecarInstall = testing::SidecarTest;

TEST_F(SidecarInstall, FirstCallWritesSecondLeavesItAlone) {
  auto first = InstallSidecar(host_);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, SidecarPath());
  EXPECT_EQ(ReadAll(SidecarPath()), testing::kFakeSidecar);
  EXPECT_EQ(kest::testing::FileMode(SidecarPath()), 0755);
  struct stat before {};
  ASSERT_EQ(::stat(SidecarPath().c_str(), &before), 0);

  ASSERT_TRUE(InstallSidecar(host_).ok());
  struct stat after {};
  ASSERT_EQ(::stat(SidecarPath().c_str(), &after), 0);
  // The inode tells whether the file was replaced: equal bytes and mode would look the same after
  // a rewrite.
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged sidecar was written again";
}

TEST_F(SidecarInstall, IdenticalSidecarIsStillWrittenOnceInANewRun) {
  // The bytes on disk already match, but this host has installed nothing yet. The new inode shows
  // that equal content alone does not spare the write; the test above is spared by its own earlier
  // call.
  WriteAll(SidecarPath(), testing::kFakeSidecar);
  struct stat before {};
  ASSERT_EQ(::stat(SidecarPath().c_str(), &before), 0);
  ASSERT_TRUE(InstallSidecar(host_).ok());
  struct stat after {};
  ASSERT_EQ(::stat(SidecarPath().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(std::filesystem::exists(HomeDir() + "/.kest/bin/kest-sync.new"));
}

TEST_F(SidecarInstall, Failures) {
  {
    // Without HOME the sidecar still goes where kest-sync keeps its home (KEST_HOME here).
    ScopedEnv no_home("HOME", "");
    ::unsetenv("HOME");
    auto placed = InstallSidecar(host_);
    ASSERT_TRUE(placed.ok()) << placed.message();
    EXPECT_EQ(*placed, SidecarPath());
  }
  {
    // A relative home would be another folder for a sidecar started elsewhere.
    ScopedEnv relative("KEST_HOME", "relative/.kest");
    // Refused although HOME is still set: a relative KEST_HOME is not passed over in favour of
    // HOME.
    EXPECT_EQ(InstallSidecar(host_).message(), "no HOME");
  }
  host_.resource_dir = dir_.Sub("nowhere");
  auto missing = InstallSidecar(host_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("read sidecar: ", 0), 0u) << missing.message();
}

// Starts a copy of sleep under the given name, so /proc shows that command name.
pid_t StartNamed(const std::string& dir, const std::string& name) {
  // Linux takes the command name from the file that was executed, hence a copy and not another
  // argv[0]. Only 15 characters are kept, so longer names would not match. The child is left for
  // the caller to reap, which EndedByTerm does.
  std::string path = dir + "/" + name;
  std::filesystem::copy_file("/bin/sleep", path);
  ::chmod(path.c_str(), 0755);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// True when the process ended by SIGTERM within two seconds; otherwise it is stopped here.
bool EndedByTerm(pid_t pid) {
  // 40 rounds of 50 ms make the two seconds.
  for (int i = 0; i < 40; ++i) {
    int status = 0;
    // This also reaps the child. With WNOHANG the call gives 0 while it still runs, so the loop
    // goes on.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST_F(SidecarInstall, UpgradeStopsOnlyARunningKestSync) {
  struct Case {
    const char* name;
    bool stopped;
  };
  // The second case stands for a stale record whose pid now belongs to some other program: the
  // sidecar is upgraded all the same, but that process is left alone.
  for (const Case& c : {Case{"kest-sync", true}, Case{"sleep-other", false}}) {
    SCOPED_TRACE(c.name);
    std::string bin = dir_.Sub(std::string("bin-") + c.name);
    std::filesystem::create_directories(bin);
    pid_t pid = StartNamed(bin, c.name);
    // /proc shows the new name only once the exec is done.
    for (int i = 0; i < 40 && ProcessName(pid) != c.name; ++i) {
      // At most 40 waits of 25 ms, one second in all; the assertion after the loop catches a name
      // that never appeared.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(ProcessName(pid), c.name);
    WriteAll(HomeDir() + "/.kest/daemon.json",
             R"({"port":1,"token":"t","pid":)" + std::to_string(pid) + "}");
    // Content that differs from the resource makes this an upgrade. Without an old file nothing
    // would be stopped, as the next test shows.
    WriteAll(SidecarPath(), "#!/bin/sh\n# an older build\n");

    ASSERT_TRUE(InstallSidecar(host_).ok());
    EXPECT_EQ(ReadAll(SidecarPath()), testing::kFakeSidecar);
    EXPECT_EQ(EndedByTerm(pid), c.stopped);
  }
}

TEST_F(SidecarInstall, MissingSidecarIsWrittenWithoutStoppingAnything) {
  std::string bin = dir_.Sub("bin");
  std::filesystem::create_directories(bin);
  pid_t pid = StartNamed(bin, "kest-sync");
  WriteAll(HomeDir() + "/.kest/daemon.json",
           R"({"port":1,"token":"t","pid":)" + std::to_string(pid) + "}");
  ASSERT_TRUE(InstallSidecar(host_).ok());
  // Takes the full two seconds, as the process is meant to survive, and then kills and reaps it.
  EXPECT_FALSE(EndedByTerm(pid));
}

class EnsureDaemon : public testing::SidecarTest {
 protected:
  void TearDown() override {
    // The script wrote its own pid and then became sleep through exec, which keeps the pid, so
    // this kills the sleep. The file is read before the base class tears down, and it is empty for
    // tests that started no daemon.
    auto pid = ReadAll(HomeDir() + "/fake.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    SidecarTest::TearDown();
  }
};

TEST_F(EnsureDaemon, LiveDaemonIsReturnedWithoutStartingAnother) {
  // The test's own pid is certainly alive. The test starts no listener on port 1234, so the record
  // and a live process are enough here, without a request to the daemon.
  WriteAll(HomeDir() + "/.kest/daemon.json",
           R"({"port":1234,"token":"t","pid":)" + std::to_string(::getpid()) + "}");
  auto c = EnsureDaemonCore(host_);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->port, 1234);
  EXPECT_FALSE(std::filesystem::exists(SidecarPath()));
}

TEST_F(EnsureDaemon, StartsTheSidecarAndWaitsForItsDaemonFile) {
  // A record left by a daemon that is gone does not count.
  WriteAll(HomeDir() + "/.kest/daemon.json", R"({"port":1,"token":"old","pid":999999999})");
  auto c = EnsureDaemonCore(host_);
  ASSERT_TRUE(c.ok()) << c.message();
  // Port 1 would mean the stale record was returned; 4567 is what the script writes.
  EXPECT_EQ(c->port, 4567);
  EXPECT_EQ(c->token, "dtok");
  EXPECT_TRUE(PidAlive(c->pid));
  EXPECT_EQ(Args(), "daemon\n--server\nhttp://127.0.0.1:1\n");
  std::string log = HomeDir() + "/.kest/daemon.log";
  EXPECT_EQ(kest::testing::FileMode(log), 0600);
  // The whole log is compared, so nothing but the daemon's output may be written to it.
  EXPECT_EQ(ReadAll(log), "daemon starting\n");
}

TEST_F(EnsureDaemon, GivesUpAfterFiveSeconds) {
  // In this mode the script stays alive but writes no daemon.json, so the wait can end only by
  // running out of time.
  ScopedEnv mode("FAKE_MODE", "silent");
  auto start = std::chrono::steady_clock::now();
  auto c = EnsureDaemonCore(host_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.message(), "демон не поднялся за 5с");
  // 100 ms short of the five seconds, as slack for rounding in the waits.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
}

TEST_F(EnsureDaemon, ConcurrentCallersStartOneDaemon) {
  // Preset to an error, so a caller that never stored its result fails the check after the join.
  Result<DaemonCoords> a = Err(ErrorCode::kInternal, "unset"),
                       b = Err(ErrorCode::kInternal, "unset");
  std::thread t([&] { a = EnsureDaemonCore(host_); });
  b = EnsureDaemonCore(host_);
  t.join();
  ASSERT_TRUE(a.ok() && b.ok()) << a.message() << b.message();
  // Equal pids mean the later caller got the daemon of the earlier one. Both share one Host and
  // its HostState.
  EXPECT_EQ(a->pid, b->pid);
}

// The real daemon (the built kest-sync as the packaged sidecar), started through the core.
class Supervision : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host_.resource_dir = dir_.Sub("app");
    host_.server_base = "http://127.0.0.1:1";
    host_.state = &state_;
    std::string resource = host_.resource_dir + "/" + Settings().sidecar_resource;
    std::filesystem::create_directories(std::filesystem::path(resource).parent_path());
    std::filesystem::copy_file(kest::testing::KestSyncBinary(), resource);
    ::chmod(resource.c_str(), 0755);
  }
  void TearDown() override {
    for (int64_t pid : started_) {
      // Tests also list daemons that have been replaced or killed on purpose; those are skipped,
      // so no signal goes to a pid no longer in use.
      if (!PidAlive(pid)) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGCONT);
    }
    TempDirTest::TearDown();
  }

  HostState state_;
  Host host_;
  std::vector<int64_t> started_;
};

TEST_F(Supervision, HungDaemonIsReplacedByOneThatAnswers) {
  using std::chrono::milliseconds;
  auto first = EnsureDaemonCore(host_);
  ASSERT_TRUE(first.ok()) << first.message();
  started_.push_back(first->pid);
  ASSERT_TRUE(DaemonAnswers(*first, milliseconds(2000)));
  SuperviseOptions opts;
  // Short limits keep the test quick: each check of the stopped daemon waits for an answer that
  // never comes.
  opts.health_timeout = milliseconds(300);
  opts.stop_grace = milliseconds(1000);
  auto healthy = SuperviseDaemon(host_, opts);
  ASSERT_TRUE(healthy.ok()) << healthy.message();
  EXPECT_EQ(healthy->pid, first->pid);

  // Its process exists but it answers nothing.
  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGSTOP), 0);
  // Starting at 1 leaves the loop one check short of the limit: with a limit of 3 it would run
  // twice. Each of these must report the daemon as unreachable and leave it running; the call
  // after the loop is the one that replaces it.
  for (int check = 1; check < opts.failed_checks_to_replace; ++check) {
    SCOPED_TRACE(check);
    auto r = SuperviseDaemon(host_, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::kUnreachable);
    EXPECT_TRUE(PidAlive(first->pid)) << "stopped before the checks ran out";
  }
  auto replaced = SuperviseDaemon(host_, opts);
  ASSERT_TRUE(replaced.ok()) << replaced.message();
  started_.push_back(replaced->pid);
  EXPECT_NE(replaced->pid, first->pid);
  EXPECT_FALSE(PidAlive(first->pid));
  EXPECT_TRUE(DaemonAnswers(*replaced, milliseconds(2000)));
  // The new daemon must be kept, so the failures counted against the old one may not carry over to
  // it.
  auto again = SuperviseDaemon(host_, opts);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->pid, replaced->pid);
}

TEST_F(Supervision, GoneDaemonIsStartedAgain) {
  auto first = EnsureDaemonCore(host_);
  ASSERT_TRUE(first.ok()) << first.message();
  started_.push_back(first->pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
  // A killed child still counts as alive until it has been reaped, so this waits up to 100 times
  // 50 ms, five seconds. Going on earlier could test a hung daemon instead of a gone one.
  for (int i = 0; i < 100 && PidAlive(first->pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A single call is enough here: a process that is gone needs no run of failed checks first.
  auto next = SuperviseDaemon(host_);
  ASSERT_TRUE(next.ok()) << next.message();
  started_.push_back(next->pid);
  EXPECT_NE(next->pid, first->pid);
  EXPECT_TRUE(DaemonAnswers(*next, std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace kest::desktop
