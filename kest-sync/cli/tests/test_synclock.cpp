// One sync at a time per home and one daemon per home, through the real binary: a run waits for
// the one holding home/sync.lock and gives up with the holder's pid; a second daemon refuses to
// start; a stop signal ends the daemon cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "cli/tests/cli_fixture.h"
#include "control/tests/daemon_proc.h"
#include "testing/testing.h"

namespace kest::cli {
namespace {

using kest::control::testsupport::Call;
using kest::control::testsupport::DaemonProc;
using kest::testing::FileMode;
using kest::testing::ReadAll;

// Holds home/sync.lock from the test process the way a running sync does (flock, pid inside).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    std::string pid = std::to_string(::getpid()) + "\n";
    EXPECT_EQ(::pwrite(fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
  }
  ~HeldLock() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class SyncLockTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    folder_ = dir_.Sub("work/app");
    ASSERT_EQ(::mkdir(dir_.Sub("work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    LinkFolder("p-app", folder_);
  }
  std::map<std::string, std::string> ShortWait() const {
    auto env = Env();
    env["KEST_SYNC_LOCK_WAIT_MS"] = "300";
    return env;
  }
  std::string LockFile() const { return Home() + "/sync.lock"; }
  std::string Busy() const {
    return "a sync is already running for this home (pid " + std::to_string(::getpid()) + ")";
  }
  std::string folder_;
};

TEST_F(SyncLockTest, EveryRunGivesUpOnAHeldLockWithTheHolderPid) {
  Chat(folder_, "s1");
  HeldLock held(LockFile());
  struct Case {
    std::vector<std::string> args;
    std::string in;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"push"}, "", 5, "error: " + Busy() + "\n"},  // conflict
      {{"pull"}, "", 5, "error: " + Busy() + "\n"},
      {{"sync"}, "", 5, "error: " + Busy() + "\n"},
      {{"sync", "--json"}, "", 5, "error: " + Busy() + "\n"},
      {{"flush", "--cwd", folder_}, "", 5, "error: " + Busy() + "\n"},
      // The assistant's hook never fails: it reports and succeeds.
      {{"hook", "close"},
       "{\"session_id\":\"s1\",\"cwd\":\"" + folder_ + "\"}",
       0,
       "kest-sync hook: " + Busy() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = testing::RunKest(c.args, ShortWait(), c.in);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was pushed while the lock was held: once it is free the same push sends the chat.
  held.Release();
  auto r = testing::RunKest({"push"}, ShortWait());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("1 chat(s), 2 file(s)"), std::string::npos) << r.out;
}

TEST_F(SyncLockTest, WaitingPushRunsOnceTheHolderLetsGo) {
  Chat(folder_, "s1");
  auto held = std::make_unique<HeldLock>(LockFile());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    held->Release();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Kest({"push"});  // the command line's own bound, far longer than the hold
  release.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_NE(r.out.find("1 chat(s), 2 file(s)"), std::string::npos) << r.out;
}

// Sums "pushed=N" of the daemon's finished runs in its log.
int64_t DaemonPushed(const std::string& log) {
  static const std::regex done("sync done source=\\S+ projects=\\d+ pushed=(\\d+)");
  int64_t sum = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), done); it != std::sregex_iterator();
       ++it) {
    sum += std::stoll((*it)[1].str());
  }
  return sum;
}

int64_t PushLinePushed(const std::string& out) {
  static const std::regex line("\\[push\\] \\S+\\s+\\d+ chat\\(s\\), (\\d+) file\\(s\\)");
  std::smatch m;
  return std::regex_search(out, m, line) ? std::stoll(m[1].str()) : -1;
}

TEST_F(SyncLockTest, PushDuringTheDaemonsSyncUploadsEachFileOnce) {
  // Enough chats, each long enough, that the daemon's first run is still going when push starts.
  constexpr int kChats = 60;
  constexpr int kFiles = 2 * kChats;  // each chat's transcript and its thread metadata
  std::string line = "{\"type\":\"user\",\"cwd\":\"" + folder_ +
                     "\",\"message\":{\"role\":\"user\",\"content\":\"" + std::string(400, 'x') +
                     "\"}}\n";
  std::string body;
  for (int i = 0; i < 2000; ++i) body += line;
  for (int i = 0; i < kChats; ++i) {
    testing::WriteAll(LocalDir(folder_) + "/c" + std::to_string(i) + ".jsonl", body);
  }
  DaemonProc d({"--server", "http://127.0.0.1:9", "--interval", "1"}, Env(),
               dir_.Sub("daemon.err"));
  ASSERT_GT(d.port, 0) << d.Err();
  ASSERT_NE(d.WaitErr("sync start", 10000).find("sync start"), std::string::npos);
  auto r = Kest({"push"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string log = d.WaitErr("sync done", 60000);
  ASSERT_NE(log.find("sync done"), std::string::npos) << log;
  int64_t by_push = PushLinePushed(r.out);
  ASSERT_GE(by_push, 0) << r.out;
  // Every upload is reported by the run that made it: together they made each file once.
  EXPECT_EQ(DaemonPushed(log) + by_push, kFiles) << log << r.out;
  // The daemon's next runs find nothing left to send.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(DaemonPushed(d.Err()) + by_push, kFiles) << d.Err();
}

TEST_F(SyncLockTest, DaemonTickSkipsWhileAnotherSyncRunsAndSaysSoOnce) {
  Chat(folder_, "s1");
  auto held = std::make_unique<HeldLock>(LockFile());
  DaemonProc d({"--server", "http://127.0.0.1:9", "--interval", "1"}, Env(),
               dir_.Sub("daemon.err"));
  ASSERT_GT(d.port, 0) << d.Err();
  std::string skipped = "sync skipped source=reconcile: " + Busy() + "\n";
  ASSERT_NE(d.WaitErr(skipped).find(skipped), std::string::npos) << d.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two more ticks, still held
  std::string log = d.Err();
  EXPECT_EQ(log.find(skipped), log.rfind(skipped)) << log;
  EXPECT_EQ(log.find("sync start"), std::string::npos) << log;
  // The first tick after the lock is free runs.
  held->Release();
  std::string done = d.WaitErr("sync done", 10000);
  EXPECT_NE(done.find("pushed=2"), std::string::npos) << done;
}

class DaemonLife : public CommandTest {
 protected:
  std::unique_ptr<DaemonProc> Start(const std::string& err) {
    auto d = std::make_unique<DaemonProc>(
        std::vector<std::string>{"--server", "http://127.0.0.1:9", "--interval", "0"}, Env(),
        dir_.Sub(err));
    EXPECT_GT(d->port, 0) << d->line() << d->Err();
    return d;
  }
  std::string DaemonFile() const { return Home() + "/daemon.json"; }
};

TEST_F(DaemonLife, SecondDaemonOnTheHomeRefusesAndTheFirstKeepsRunning) {
  auto first = Start("first.err");
  std::string before = ReadAll(DaemonFile());
  auto r = Kest({"daemon", "--server", "http://127.0.0.1:9", "--interval", "0"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "error: a daemon is already running for this home (pid " +
                       std::to_string(first->pid()) + ")\n");
  EXPECT_EQ(r.out, "");  // no token line from the one that refused
  EXPECT_EQ(ReadAll(DaemonFile()), before);
  EXPECT_EQ(Call("GET", first->URL("/v0/health")).status, 200);
}

TEST_F(DaemonLife, StopSignalEndsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto d = Start("daemon.err." + std::to_string(sig));
    ASSERT_TRUE(PathExists(DaemonFile()));
    int st = d->Kill(sig);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0)
                               << d->Err();
    EXPECT_EQ(WEXITSTATUS(st), 0) << d->Err();
    EXPECT_FALSE(PathExists(DaemonFile()));
    // The home is free again for the next daemon.
    auto next = Start("next.err." + std::to_string(sig));
    EXPECT_EQ(Call("GET", next->URL("/v0/health")).status, 200);
  }
}

TEST_F(DaemonLife, LogFileOfTheTokenLineIsPrivate) {
  // A log appended to by a service manager starts out readable by everyone.
  std::string err = dir_.Sub("daemon.log");
  testing::WriteAll(err, "");
  ASSERT_EQ(::chmod(err.c_str(), 0644), 0);
  DaemonProc d({"--server", "http://127.0.0.1:9"}, Env(), err);
  ASSERT_GT(d.port, 0) << d.Err();
  EXPECT_EQ(FileMode(err), 0600);
  EXPECT_EQ(d.Err().find(d.token), std::string::npos);
}

}  // namespace
}  // namespace kest::cli
