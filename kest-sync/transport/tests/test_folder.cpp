#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "base/filesystem.h"
#include "base/fs.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "testing/faultyfs.h"
#include "testing/testing.h"
#include "transport/folder.h"

namespace kest::transport {
namespace {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.now = [this] { return clock_; };
  }
  std::string Root() const { return tmp_.path(); }
  Status Put(const std::string& name, const std::string& data, int64_t mod) {
    StringReader r(data);
    return f_.WriteRemote("t", "p", name, r, mod);
  }
  AcquireResult Take(const std::string& dev, int64_t at, const std::string& sid = "s1") {
    clock_ = at;
    auto r = f_.LeaseAcquire("t", "p", sid, dev, 900);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : AcquireResult{};
  }

  testing::TempDir tmp_;
  Folder f_{tmp_.path(), RealFileSystem()};
  int64_t clock_ = 1000;
};

TEST_F(FolderTest, NeverWrittenProjectListsEmpty) {
  auto files = f_.RemoteList("t", "p");
  ASSERT_TRUE(files.ok()) << files.message();
  EXPECT_TRUE(files->empty());
  auto leases = f_.LeaseList("t", "p");
  ASSERT_TRUE(leases.ok());
  EXPECT_TRUE(leases->empty());
  auto projects = f_.ListProjects("t");
  ASSERT_TRUE(projects.ok());
  EXPECT_TRUE(projects->empty());
  auto got = f_.LeaseGet("t", "p", "s1");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(FolderTest, WriteAndListNames) {
  ASSERT_TRUE(Put("b.jsonl", "hello", 1700000000).ok());
  ASSERT_TRUE(Put("b/sub/x.txt", "xy", 1700000005).ok());
  ASSERT_TRUE(Put("a.tmp.jsonl", "1", 1).ok());
  // Leftovers of interrupted writes are never listed.
  testing::WriteAll(f_.dir("t", "p") + "/c.jsonl.tmp", "partial");
  testing::WriteAll(f_.dir("t", "p") + "/d.tmp", "partial");
  auto files = f_.RemoteList("t", "p");
  ASSERT_TRUE(files.ok()) << files.message();
  std::vector<std::string> names;
  for (const auto& m : *files) names.push_back(m.name);
  // Lexical order per directory: "b" sorts before "b.jsonl".
  EXPECT_EQ(names, (std::vector<std::string>{"a.tmp.jsonl", "b/sub/x.txt", "b.jsonl"}));
  EXPECT_EQ((*files)[2].size, 5);
  EXPECT_EQ((*files)[2].mod_time, 1700000000);
  EXPECT_EQ((*files)[1].mod_time, 1700000005);
  EXPECT_TRUE(PathExists(f_.dir("t", "p") + "/b/sub/x.txt"));
  EXPECT_EQ(testing::FileMode(f_.dir("t", "p") + "/b.jsonl"), 0666 & ~0022);

  auto r = f_.OpenRemote("t", "p", "b/sub/x.txt");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(ReadToString(***r).value_or("?"), "xy");
  // Missing is none, not an error: so is a name below a file.
  for (const char* name : {"nope.jsonl", "b.jsonl/x"}) {
    auto missing = f_.OpenRemote("t", "p", name);
    ASSERT_TRUE(missing.ok()) << name << ": " << missing.message();
    EXPECT_FALSE(missing->has_value()) << name;
  }
  // A file that exists but cannot be opened is a failure (a symlink loop fails for root too).
  ASSERT_EQ(::symlink("loop", (f_.dir("t", "p") + "/loop").c_str()), 0);
  auto failing = f_.OpenRemote("t", "p", "loop");
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(failing.error().Is(ErrorCode::kInternal)) << failing.message();

  // Replacing keeps one file with the new content and time.
  ASSERT_TRUE(Put("b.jsonl", "hello world", 1700000100).ok());
  files = f_.RemoteList("t", "p");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[2].size, 11);
  EXPECT_EQ((*files)[2].mod_time, 1700000100);
}

// A stream that fails half-way.
class FailingReader : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return size_t{1};
    }
    (void)n;
    return Err(ErrorCode::kInternal, "read: connection reset");
  }

 private:
  int calls_ = 0;
};

TEST_F(FolderTest, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(Put("a.jsonl", "old", 5).ok());
  FailingReader bad;
  auto s = f_.WriteRemote("t", "p", "a.jsonl", bad, 6);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "read: connection reset");
  EXPECT_EQ(testing::ReadAll(f_.dir("t", "p") + "/a.jsonl"), "old");
  EXPECT_FALSE(PathExists(f_.dir("t", "p") + "/a.jsonl.tmp"));
}

// Every name and id this backend turns into a path is checked first: a bad one is refused as
// invalid and nothing is created, read or removed, inside the root or out of it.
TEST_F(FolderTest, BadNamesAndIdsAreRefused) {
  ASSERT_TRUE(Put("keep.jsonl", "old", 5).ok());
  Take("dev-a", 1000, "s1");
  testing::WriteAll(Root() + "/outside.jsonl", "outside");
  auto tree = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) {
      out.push_back(e.path().string() +
                    (e.is_regular_file() ? "=" + testing::ReadAll(e.path()) : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = tree();
  auto expectInvalid = [](const Status& s, const std::string& want) {
    ASSERT_FALSE(s.ok()) << want;
    EXPECT_EQ(ErrorCodeName(s.error().code), std::string(ErrorCodeName(ErrorCode::kInvalid)));
    EXPECT_EQ(s.message(), want);
  };

  const std::string bad_names[] = {"",
                                   ".",
                                   "..",
                                   "a/../b",
                                   "/a",
                                   "/tmp/x.jsonl",
                                   "a/",
                                   "../outside.jsonl",
                                   "a//b",
                                   "./a",
                                   std::string("a\0b.jsonl", 9),
                                   "\xff.jsonl",
                                   std::string("s1/\xc3(.txt")};
  for (const auto& name : bad_names) {
    SCOPED_TRACE(Quote(name));
    StringReader r("new");
    expectInvalid(f_.WriteRemote("t", "p", name, r, 7), "write " + Quote(name) + ": invalid name");
    auto opened = f_.OpenRemote("t", "p", name);
    ASSERT_FALSE(opened.ok());
    expectInvalid(std::move(opened).error(), "open " + Quote(name) + ": invalid name");
  }

  const std::string bad_ids[] = {"",    ".", "..", "a/b", "/p", "p/", "a\\b", std::string("p\0", 2),
                                 "\xff"};
  for (const auto& id : bad_ids) {
    SCOPED_TRACE(Quote(id));
    StringReader r("new");
    std::string project = "write " + Quote(id) + ": invalid project id";
    expectInvalid(f_.WriteRemote("t", id, "a.jsonl", r, 7), project);
    auto listed = f_.RemoteList("t", id);
    ASSERT_FALSE(listed.ok());
    expectInvalid(std::move(listed).error(), "list " + Quote(id) + ": invalid project id");
    auto leases = f_.LeaseList("t", id);
    ASSERT_FALSE(leases.ok());
    expectInvalid(std::move(leases).error(), "leases " + Quote(id) + ": invalid project id");

    std::string session = "lease " + Quote(id) + ": invalid session id";
    auto took = f_.LeaseAcquire("t", "p", id, "dev-a", 900);
    ASSERT_FALSE(took.ok());
    expectInvalid(std::move(took).error(), session);
    auto got = f_.LeaseGet("t", "p", id);
    ASSERT_FALSE(got.ok());
    expectInvalid(std::move(got).error(), session);
    expectInvalid(f_.LeaseRelease("t", "p", id, "dev-a"), session);
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(FolderTest, LeaseTimeline) {
  // A takes at T; B is refused up to T+900 and takes it at T+901.
  auto a = Take("A", 1000);
  EXPECT_TRUE(a.acquired);
  EXPECT_EQ(
      testing::ReadAll(f_.leaseFile("t", "p", "s1")),
      "{\n  \"device\": \"A\",\n  \"since\": 1000,\n  \"ttl\": 900,\n  \"heartbeat\": 1000\n}");
  EXPECT_EQ(testing::FileMode(f_.leaseFile("t", "p", "s1")), 0644);

  auto renew = Take("A", 1100);
  EXPECT_TRUE(renew.acquired);
  EXPECT_EQ(renew.lease.since, 1000);
  EXPECT_EQ(renew.lease.heartbeat, 1100);

  auto b = Take("B", 2000);
  EXPECT_FALSE(b.acquired);
  EXPECT_EQ(b.lease.device, "A");
  EXPECT_EQ(b.lease.heartbeat, 1100);

  // B releasing A's lease changes nothing.
  ASSERT_TRUE(f_.LeaseRelease("t", "p", "s1", "B").ok());
  EXPECT_TRUE(PathExists(f_.leaseFile("t", "p", "s1")));

  // Expired: still returned by Get, not by List.
  clock_ = 2001;
  auto got = f_.LeaseGet("t", "p", "s1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->device, "A");
  auto live = f_.LeaseList("t", "p");
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->empty());

  auto b2 = Take("B", 2001);
  EXPECT_TRUE(b2.acquired);
  EXPECT_EQ(b2.lease.since, 2001);
  EXPECT_EQ(b2.lease.heartbeat, 2001);
  live = f_.LeaseList("t", "p");
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].session_id, "s1");
  EXPECT_EQ((*live)[0].lease.device, "B");

  ASSERT_TRUE(f_.LeaseRelease("t", "p", "s1", "B").ok());
  EXPECT_FALSE(PathExists(f_.leaseFile("t", "p", "s1")));
  ASSERT_TRUE(f_.LeaseRelease("t", "p", "s1", "B").ok());  // nothing left: still fine
}

TEST_F(FolderTest, BrokenLeaseFile) {
  ASSERT_TRUE(MkdirAll(f_.leasesDir("t", "p")).ok());
  testing::WriteAll(f_.leaseFile("t", "p", "bad"), "{not json");
  testing::WriteAll(f_.leaseFile("t", "p", "wrong"), R"({"device":7})");
  Take("A", 1000, "good");
  for (const char* sid : {"bad", "wrong"}) {
    SCOPED_TRACE(sid);
    EXPECT_FALSE(f_.LeaseGet("t", "p", sid).ok());
    EXPECT_FALSE(f_.LeaseAcquire("t", "p", sid, "A", 900).ok());
    EXPECT_FALSE(f_.LeaseRelease("t", "p", sid, "A").ok());
  }
  auto live = f_.LeaseList("t", "p");
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].session_id, "good");
}

TEST_F(FolderTest, ListProjectsNeedsASessionsDirectory) {
  ASSERT_TRUE(Put("a.jsonl", "x", 1).ok());                      // project p
  Take("A", 1000);                                               // leases of p
  ASSERT_TRUE(MkdirAll(f_.leasesDir("t", "only-leases")).ok());  // no sessions
  ASSERT_TRUE(MkdirAll(Root() + "/t/devices").ok());             // server records
  testing::WriteAll(Root() + "/t/file", "x");                    // not a directory
  StringReader r("y");
  ASSERT_TRUE(f_.WriteRemote("t", "a-proj", "b.jsonl", r, 1).ok());
  auto projects = f_.ListProjects("t");
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(*projects, (std::vector<std::string>{"a-proj", "p"}));
}

TEST_F(FolderTest, DropDeviceLeasesAcrossProjects) {
  Take("A", 1000, "s1");
  Take("B", 1000, "s2");
  clock_ = 1000;
  ASSERT_TRUE(f_.LeaseAcquire("t", "q", "s3", "A", 1).ok());  // expires soon; dropped as well
  clock_ = 5000;
  auto n = f_.DropDeviceLeases("t", "A");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(PathExists(f_.leaseFile("t", "p", "s1")));
  EXPECT_TRUE(PathExists(f_.leaseFile("t", "p", "s2")));
  EXPECT_FALSE(PathExists(f_.leaseFile("t", "q", "s3")));
  auto none = f_.DropDeviceLeases("other-tenant", "A");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

// Leases expired for longer than kStaleLeaseAfter go when a listing reads them or the store is
// swept; live ones, recently expired ones and one whose lock someone holds stay.
TEST_F(FolderTest, StaleLeasesGoWhenListedOrSwept) {
  constexpr int64_t kNow = 100000;
  struct Case {
    const char* project;
    const char* sid;
    const char* device;
    int64_t heartbeat;
    int64_t ttl;
    bool stays;
  } cases[] = {
      {"p", "live", "A", kNow - 100, 900, true},
      {"p", "just-expired", "A", kNow - 900 - kStaleLeaseAfter, 900, true},  // not yet stale
      {"p", "stale", "B", kNow - 901 - kStaleLeaseAfter, 900, false},
      {"p", "never-live", "B", 1000, -1, false},
      {"p", "no-device", "", 1000, 900, false},
      {"p", "busy", "B", 1000, 900, true},  // its lock is held: being taken right now
      {"q", "other-project", "A", 1000, 900, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(MkdirAll(f_.leasesDir("t", c.project)).ok());
    testing::WriteAll(f_.leaseFile("t", c.project, c.sid),
                      LeaseFileJson(Lease{c.device, c.heartbeat, c.ttl, c.heartbeat}));
  }
  std::string busy_lock = f_.leaseFile("t", "p", "busy") + ".lock";
  int held = ::open(busy_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  clock_ = kNow;

  auto live = f_.LeaseList("t", "p");
  ASSERT_TRUE(live.ok()) << live.message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].session_id, "live");
  for (const auto& c : cases) {
    if (std::string(c.project) != "p") continue;
    EXPECT_EQ(PathExists(f_.leaseFile("t", "p", c.sid)), c.stays) << c.sid;
    // A removed lease takes its lock file along.
    if (!c.stays) {
      EXPECT_FALSE(PathExists(f_.leaseFile("t", "p", c.sid) + ".lock")) << c.sid;
    }
  }
  // An expired lease not yet stale is still answered as stored.
  auto got = f_.LeaseGet("t", "p", "just-expired");
  ASSERT_TRUE(got.ok() && got->has_value());

  // The sweep reaches projects nobody lists; the held lock still protects its lease.
  auto n = f_.SweepLeases("t");
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(PathExists(f_.leaseFile("t", "q", "other-project")));
  EXPECT_TRUE(PathExists(f_.leaseFile("t", "p", "busy")));
  ::close(held);
  n = f_.SweepLeases("t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);  // "busy", once its lock was let go
  EXPECT_TRUE(PathExists(f_.leaseFile("t", "p", "live")));
  EXPECT_TRUE(PathExists(f_.leaseFile("t", "p", "just-expired")));
  auto none = f_.SweepLeases("no-such-tenant");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // A stale lease is simply gone for its old holder: taking it again starts a new lease.
  auto again = Take("B", kNow, "stale");
  EXPECT_TRUE(again.acquired);
  EXPECT_EQ(again.lease.since, kNow);
}

// Two processes race for the same free lease, round after round: each round exactly one of them
// is told it holds it.
TEST(FolderRaceTest, OneWinnerPerRound) {
  testing::TempDir tmp;
  constexpr int kRounds = 300;
  struct Shared {
    std::atomic<int> arrived;  // a spinning barrier starts both takes within microseconds
    int result[kRounds][2];    // 1 acquired, 0 refused, -1 error
  };
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = static_cast<Shared*>(mem);
  new (&sh->arrived) std::atomic<int>(0);

  pid_t kids[2];
  for (int who = 0; who < 2; who++) {
    kids[who] = ::fork();
    ASSERT_GE(kids[who], 0);
    if (kids[who] == 0) {
      Folder f(tmp.path(), RealFileSystem());
      std::string dev = who == 0 ? "dev-a" : "dev-b";
      for (int i = 0; i < kRounds; i++) {
        sh->arrived.fetch_add(1);
        while (sh->arrived.load() < 2 * (i + 1)) {
        }
        auto r = f.LeaseAcquire("t", "p", "s" + std::to_string(i), dev, 900);
        sh->result[i][who] = r.ok() ? (r->acquired ? 1 : 0) : -1;
      }
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  Folder f(tmp.path(), RealFileSystem());
  for (int i = 0; i < kRounds; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    ASSERT_NE(sh->result[i][0], -1);
    ASSERT_NE(sh->result[i][1], -1);
    ASSERT_EQ(sh->result[i][0] + sh->result[i][1], 1);
    // The stored lease names the one that was told it won.
    auto got = f.LeaseGet("t", "p", "s" + std::to_string(i));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->device, sh->result[i][0] == 1 ? "dev-a" : "dev-b");
  }
  ::munmap(mem, sizeof(Shared));
}

// A taker killed while it holds the lease's lock does not block the next take.
TEST(FolderRaceTest, CrashedTakerDoesNotBlock) {
  testing::TempDir tmp;
  Folder f(tmp.path(), RealFileSystem());
  ASSERT_TRUE(MkdirAll(f.leasesDir("t", "p")).ok());
  std::string lock = f.leaseFile("t", "p", "s1") + ".lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  auto start = std::chrono::steady_clock::now();
  auto r = f.LeaseAcquire("t", "p", "s1", "A", 900);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->acquired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Stored files written through a file system that fails: the error is reported and the name
// keeps its last whole version, also after a power cut.
TEST(FolderFaultTest, FailedWritesNeverTearAStoredFile) {
  struct Case {
    const char* name;
    void (*arm)(testing::FaultyFileSystem&);
  } cases[] = {
      {"disk full", [](testing::FaultyFileSystem& f) { f.fail_write_at = 2; }},
      {"i/o error",
       [](testing::FaultyFileSystem& f) {
         f.fail_write_at = 1;
         f.write_errno = EIO;
       }},
      {"rename refused", [](testing::FaultyFileSystem& f) { f.fail_rename_at = 1; }},
      {"flush refused", [](testing::FaultyFileSystem& f) { f.fail_sync_at = 1; }},
  };
  const std::string big(3 << 20, 'z');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    {
      Folder plain(tmp.path(), RealFileSystem());
      StringReader r("committed");
      ASSERT_TRUE(plain.WriteRemote("t", "p", "sid/a.jsonl", r, 5).ok());
    }
    testing::FaultyFileSystem fs(tmp.path());
    c.arm(fs);
    Folder f(tmp.path(), fs);
    StringReader r(big);
    Status s = f.WriteRemote("t", "p", "sid/a.jsonl", r, 6);
    EXPECT_FALSE(s.ok());
    std::string path = f.dir("t", "p") + "/sid/a.jsonl";
    EXPECT_EQ(testing::ReadAll(path), "committed");
    EXPECT_FALSE(PathExists(path + ".tmp"));
    fs.Crash();
    EXPECT_EQ(testing::ReadAll(path), "committed");
    auto listed = f.RemoteList("t", "p");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].size, 9);
  }
}

TEST(FolderFaultTest, CrashKeepsEveryWriteReportedDone) {
  testing::TempDir tmp;
  testing::FaultyFileSystem fs(tmp.path());
  fs.max_write_bytes = 1000;  // short writes on the way
  Folder f(tmp.path(), fs);
  std::map<std::string, std::string> put = {
      {"a.jsonl", std::string(5000, 'a')},
      {"a/subagents/agent-1.jsonl", "agent"},
      {"a.attachments.json", "{}"},
  };
  for (const auto& [name, data] : put) {
    StringReader r(data);
    ASSERT_TRUE(f.WriteRemote("t", "p", name, r, 7).ok()) << name;
  }
  fs.Crash();
  for (const auto& [name, data] : put) {
    EXPECT_EQ(testing::ReadAll(f.dir("t", "p") + "/" + name), data) << name;
  }
}

// Listings run while a writer renames files into place and removes directories: an entry that
// goes away between reading the directory and looking at it is left out, never an error, and a
// writer's temporary file is never listed.
TEST_F(FolderTest, ListingsNeverFailUnderConcurrentWrites) {
  ASSERT_TRUE(Put("keep.jsonl", "k", 5).ok());
  std::atomic<bool> done{false};
  std::atomic<int> write_errors{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      std::string n = std::to_string(i % 20);
      if (!Put("c" + n + ".jsonl", std::string(64, 'x'), 7).ok()) ++write_errors;
      if (!Put("d" + n + "/x.jsonl", "y", 7).ok()) ++write_errors;
      if (i % 3 == 0) std::filesystem::remove_all(f_.dir("t", "p") + "/d" + n);
    }
    done = true;
  });
  int listings = 0;
  std::vector<std::string> failures, temps;
  while (!done || listings < 10) {
    auto got = f_.RemoteList("t", "p");
    ++listings;
    if (!got.ok()) {
      failures.push_back(got.message());
      continue;
    }
    bool kept = false;
    for (const auto& e : *got) {
      if (EndsWith(e.name, ".tmp")) temps.push_back(e.name);
      kept = kept || e.name == "keep.jsonl";
    }
    if (!kept) failures.push_back("keep.jsonl missing");
  }
  writer.join();
  EXPECT_EQ(write_errors, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed listings, first: " << failures[0];
  EXPECT_TRUE(temps.empty()) << temps[0];
}

// Devices sharing a folder write one chat at the same moment: each write has a file of its own, so
// the stored file is always one writer's whole version, never a mix.
TEST(FolderRaceTest, WritersOfOneNameNeverMixTheirBytes) {
  testing::TempDir tmp;
  const std::vector<std::string> versions = {std::string(70000, 'a') + "\n",
                                             std::string(50000, 'b') + "\n",
                                             std::string(90000, 'c') + "\n"};
  std::atomic<int> running{static_cast<int>(versions.size())};
  std::atomic<int> write_errors{0};
  std::vector<std::thread> writers;
  for (const auto& v : versions) {
    writers.emplace_back([&, v] {
      Folder device(tmp.path(), RealFileSystem());  // each device its own view of the folder
      for (int i = 0; i < 150; ++i) {
        StringReader r(v);
        if (!device.WriteRemote("t", "p", "s1.jsonl", r, 5).ok()) ++write_errors;
      }
      --running;
    });
  }
  Folder reader(tmp.path(), RealFileSystem());
  int reads = 0;
  std::vector<size_t> torn;
  while (running > 0) {
    auto got = reader.OpenRemote("t", "p", "s1.jsonl");
    if (!got.ok() || !*got) continue;
    auto text = ReadToString(***got);
    if (!text.ok()) continue;
    ++reads;
    if (std::find(versions.begin(), versions.end(), *text) == versions.end()) {
      torn.push_back(text->size());
    }
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(write_errors, 0);
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(torn.empty()) << torn.size() << " mixed reads, first of " << torn[0] << " bytes";
  auto listed = reader.RemoteList("t", "p");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u) << "a temporary file was left: " << listed->back().name;
}

// Each write is a new version with a tag of its own, even at the same size and second, and the
// writer learns the tag the listing shows.
TEST_F(FolderTest, EveryWriteGetsAVersionTagOfItsOwn) {
  std::set<std::string> tags;
  for (int i = 0; i < 3; ++i) {
    StringReader r("same bytes\n");
    auto v = f_.WriteVersion("t", "p", "s1.jsonl", r, 7);
    ASSERT_TRUE(v.ok()) << v.message();
    ASSERT_FALSE(v->empty());
    auto listed = f_.RemoteList("t", "p");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].version, *v);
    EXPECT_EQ((*listed)[0].size, 11);
    EXPECT_EQ((*listed)[0].mod_time, 7);
    tags.insert(*v);
  }
  EXPECT_EQ(tags.size(), 3u);
}

// Names the file system cannot hold once the store adds its suffixes: refused, nothing written.
TEST_F(FolderTest, NamesTooLongForTheirFilesAreRefused) {
  const std::string fits(251, 'n'), over(252, 'n');  // "<name>.tmp" must fit in 255 bytes
  EXPECT_TRUE(Put("s/" + fits, "x", 5).ok());
  Status st = Put("s/" + over, "x", 5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::kInvalid) << st.message();
  EXPECT_FALSE(PathExists(f_.dir("t", "p") + "/s/" + over + ".tmp"));

  // "<sid>.lease.lock" must fit as well.
  const std::string sid_fits(244, 's'), sid_over(245, 's');
  EXPECT_TRUE(f_.LeaseAcquire("t", "p", sid_fits, "dev", 900).ok());
  auto take = f_.LeaseAcquire("t", "p", sid_over, "dev", 900);
  auto get = f_.LeaseGet("t", "p", sid_over);
  Status release = f_.LeaseRelease("t", "p", sid_over, "dev");
  ASSERT_FALSE(take.ok());
  ASSERT_FALSE(get.ok());
  ASSERT_FALSE(release.ok());
  for (const Error& e : {take.error(), get.error(), release.error()})
    EXPECT_EQ(e.code, ErrorCode::kInvalid) << e.message;
  EXPECT_FALSE(PathExists(f_.leasesDir("t", "p") + "/" + sid_over + ".lease.lock"));
}

TEST_F(FolderTest, ListingRemovesDayOldTemporaryFiles) {
  ASSERT_TRUE(Put("a.jsonl", "x", 5).ok());
  testing::WriteAll(f_.dir("t", "p") + "/a.jsonl.tmp", "half");
  testing::WriteAll(f_.dir("t", "p") + "/sub/b.jsonl.tmp", "half");
  clock_ = NowUnix();
  ASSERT_TRUE(f_.RemoteList("t", "p").ok());
  // A writer may be filling a fresh one right now.
  EXPECT_TRUE(PathExists(f_.dir("t", "p") + "/a.jsonl.tmp"));
  clock_ = NowUnix() + kStaleTempSeconds + 60;
  auto listed = f_.RemoteList("t", "p");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(PathExists(f_.dir("t", "p") + "/a.jsonl.tmp"));
  EXPECT_FALSE(PathExists(f_.dir("t", "p") + "/sub/b.jsonl.tmp"));
  EXPECT_TRUE(PathExists(f_.dir("t", "p") + "/a.jsonl"));
}

TEST_F(FolderTest, ReturnedLeaseTakesItsLockFileAlong) {
  std::string lock = f_.leaseFile("t", "p", "s1") + ".lock";
  Take("A", 1000);
  EXPECT_TRUE(PathExists(lock));
  ASSERT_TRUE(f_.LeaseRelease("t", "p", "s1", "A").ok());
  EXPECT_FALSE(PathExists(lock));
  EXPECT_FALSE(PathExists(f_.leaseFile("t", "p", "s1")));
  Take("A", 1000);
  auto dropped = f_.DropDeviceLeases("t", "A");
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 1);
  EXPECT_FALSE(PathExists(lock));
}

// Three processes take and return one lease over and over. The lock file goes with every return,
// so a taker may lock a file that was just removed; still never two hold the lease at once.
TEST(FolderRaceTest, TakeAndReturnStayExclusive) {
  testing::TempDir tmp;
  constexpr int kProcs = 3, kTurns = 150;
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> overlaps;
    std::atomic<int> errors;
    std::atomic<int> held;
  };
  void* mem =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* sh = static_cast<Shared*>(mem);
  new (&sh->holders) std::atomic<int>(0);
  new (&sh->overlaps) std::atomic<int>(0);
  new (&sh->errors) std::atomic<int>(0);
  new (&sh->held) std::atomic<int>(0);
  std::vector<pid_t> kids;
  for (int who = 0; who < kProcs; who++) {
    pid_t k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      Folder f(tmp.path(), RealFileSystem());
      std::string dev = "dev-" + std::to_string(who);
      for (int i = 0; i < kTurns; i++) {
        auto r = f.LeaseAcquire("t", "p", "s", dev, 900);
        if (!r.ok()) {
          sh->errors.fetch_add(1);
          continue;
        }
        if (!r->acquired) continue;
        if (sh->holders.fetch_add(1) != 0) sh->overlaps.fetch_add(1);
        sh->held.fetch_add(1);
        sh->holders.fetch_sub(1);
        if (!f.LeaseRelease("t", "p", "s", dev).ok()) sh->errors.fetch_add(1);
      }
      ::_exit(0);
    }
    kids.push_back(k);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(sh->overlaps.load(), 0);
  EXPECT_EQ(sh->errors.load(), 0);
  EXPECT_GT(sh->held.load(), 0);
  Folder f(tmp.path(), RealFileSystem());
  EXPECT_FALSE(PathExists(f.leaseFile("t", "p", "s") + ".lock"));
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace kest::transport
