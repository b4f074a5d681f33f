// Push, pull and the sync server's uploads killed with SIGKILL at random points, over and over,
// with chats from 1 KB to 50 MB (images taken out into the blob store, sub-directories): no file
// is ever torn under its final name, and a run after the kills ends with exactly what a run that
// was never killed gives (transcripts, manifests, thread metadata and blobs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "testing/live_server.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

struct Box {
  std::string root;
  std::string claude;  // the assistant's directory (two boxes may share one)
  std::string Home() const { return root + "/.kest"; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},      {"KEST_HOME", Home()}, {"KEST_CLAUDE_DIR", claude},
            {"KEST_SERVER", ""}, {"KEST_TOKEN", ""},    {"KEST_UPDATE_URL", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args) const {
    return testing::RunKest(args, Env());
  }
};

// A stored or local file as the checks see it.
struct Seen {
  int64_t size = 0;
  int64_t mod_time = 0;
  std::string content;
};
using Tree = std::map<std::string, Seen>;  // relative name -> file

bool IsTemp(const std::string& name) { return EndsWith(name, ".tmp"); }

Tree Snapshot(const std::string& dir) {
  Tree out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string p = it->path().string();
    std::string name = p.substr(dir.size() + 1);
    if (IsTemp(name)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    out[name] = Seen{st.st_size, st.st_mtim.tv_sec, ReadAll(p)};
  }
  return out;
}

// Every file under its final name in dir is whole: one the reference run produced, byte for byte.
std::string TornFiles(const std::string& dir, const Tree& want) {
  std::string bad;
  for (const auto& [name, got] : Snapshot(dir)) {
    auto it = want.find(name);
    if (it == want.end()) {
      bad += "unexpected " + name + "; ";
    } else if (got.content != it->second.content) {
      bad += Sprintf("torn %s (%lld of %lld bytes); ", name.c_str(),
                     static_cast<long long>(got.size), static_cast<long long>(it->second.size));
    }
  }
  return bad;
}

// Every blob is named by the digest of its bytes.
std::string TornBlobs(const std::string& blobs) {
  std::string bad;
  for (const auto& [name, got] : Snapshot(blobs)) {
    if (Sha256Hex(got.content) != BaseName(name)) bad += "torn blob " + name + "; ";
  }
  return bad;
}

// Names, bytes and (unless told otherwise: blobs carry the time they were written) times of two
// trees.
std::string Differences(const Tree& got, const Tree& want, bool times = true) {
  std::string diff;
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      diff += "missing " + name + "; ";
    } else if (it->second.content != w.content || (times && it->second.mod_time != w.mod_time)) {
      diff += "differs " + name + "; ";
    }
  }
  for (const auto& [name, g] : got) {
    if (!want.count(name)) diff += "extra " + name + "; ";
  }
  return diff;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<std::string> all = {testing::KestSyncBinary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to delay for pid to end, else kills it with SIGKILL. True when it was killed.
bool KillAfter(pid_t pid, std::chrono::microseconds delay) {
  auto end = std::chrono::steady_clock::now() + delay;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // Not reaped yet, so the id is still this child's.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return WIFSIGNALED(st);
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return 0;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

std::string Words(size_t n, std::mt19937& rng) {
  static const char* kWords[] = {"push", "pull", "chat", "lease", "store", "blob", "crash", "disk"};
  std::string out;
  while (out.size() < n) {
    out += kWords[rng() % 8];
    out += ' ';
  }
  out.resize(n);
  return out;
}

std::string Record(const std::string& sid, const std::string& folder, const std::string& text) {
  return R"({"type":"user","cwd":")" + folder + R"(","sessionId":")" + sid +
         R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}

std::string Image(const std::string& sid, size_t bytes, std::mt19937& rng) {
  std::string raw(bytes, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  return R"({"type":"user","sessionId":")" + sid +
         R"(","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
         Base64Encode(raw) + "\"}}]}}\n";
}

class CrashTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    folder_ = dir_.Sub("work/app");
    shared_claude_ = dir_.Sub("a/.claude/projects");
    MakeChats(LocalDirOf(shared_claude_, folder_));
  }

  // 30 chats: most of a few kilobytes, some with images, some with sub-directories, one of
  // 8 MB and one of 50 MB (named last, so killed runs get through the small ones first).
  void MakeChats(const std::string& dir) {
    std::mt19937 rng(7);
    for (int i = 0; i < 30; i++) {
      std::string sid = Sprintf("00000000-0000-4000-8000-%012d", i);
      std::string path = dir + "/" + sid + ".jsonl";
      std::string text = R"({"type":"ai-title","aiTitle":"chat )" + std::to_string(i) + "\"}\n";
      size_t size = 1024 + rng() % (64 * 1024);
      if (i == 28) size = 8 << 20;
      if (i == 29) size = 50 << 20;
      while (text.size() < size) {
        if (i % 5 == 1 && rng() % 4 == 0) {
          text += Image(sid, 9000 + rng() % 50000, rng);
        } else {
          text += Record(sid, folder_, Words(200 + rng() % 4000, rng));
        }
      }
      WriteAll(path, text);
      if (i % 7 == 3) {
        WriteAll(dir + "/" + sid + "/subagents/agent-1.jsonl",
                 Record(sid, folder_, Words(3000 + rng() % 20000, rng)));
        WriteAll(dir + "/" + sid + "/subagents/agent-2.jsonl", Record(sid, folder_, "short"));
      }
    }
    // Fixed times: every box pushes the same chats with the same times.
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) (void)SetTimes(e.path().string(), 1700000000);
    }
  }
  static int SetTimes(const std::string& p, int64_t t) {
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }

  Box MakeBox(const std::string& name, const std::string& claude) {
    Box b{dir_.Sub(name), claude};
    auto r = b.Run({"init", "--tenant", "acme", "--device", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return b;
  }
  void Link(const Box& b, const std::vector<std::string>& transport) {
    std::vector<std::string> args = {"link", "--id", "proj", "--folder", folder_};
    args.insert(args.end(), transport.begin(), transport.end());
    auto r = b.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Sessions(const std::string& store) const { return store + "/acme/proj/sessions"; }
  // A random delay, spread evenly on a logarithmic scale from 0.5 ms to about the time of a
  // whole run: as many kills early in a run (small files, the start) as late (the large ones).
  std::chrono::microseconds Delay(double whole_run_ms) {
    double lo = std::log(0.5), hi = std::log(std::max(2.0, whole_run_ms * 1.1));
    std::uniform_real_distribution<double> d(lo, hi);
    return std::chrono::microseconds(static_cast<int64_t>(std::exp(d(rng_)) * 1000));
  }
  static double Millis(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

  std::string folder_, shared_claude_;
  std::mt19937 rng_{12345};
  int kills_ = 0;
};

TEST_F(CrashTest, KilledPushPullAndUploadsTearNothingAndConverge) {
  // The reference: a push and a pull that are never killed.
  Box ref = MakeBox("ref", shared_claude_);
  std::string ref_store = dir_.Sub("ref-store");
  Link(ref, {"--transport-folder", ref_store});
  double push_ms = 0;
  push_ms = Millis([&] {
    auto r = ref.Run({"push"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  });
  const Tree want_store = Snapshot(Sessions(ref_store));
  const Tree want_blobs = Snapshot(ref.Home() + "/blobs");
  ASSERT_GT(want_store.size(), 30u);
  ASSERT_FALSE(want_blobs.empty());
  Box ref_pull = MakeBox("ref-pull", dir_.Sub("ref-pull/.claude/projects"));
  Link(ref_pull, {"--transport-folder", ref_store});
  double pull_ms = Millis([&] {
    auto r = ref_pull.Run({"pull"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  });
  const std::string ref_local = LocalDirOf(ref_pull.claude, folder_);
  const Tree want_local = Snapshot(ref_local);
  ASSERT_GT(want_local.size(), 30u);

  // Pushes into a folder store, killed; every few kills a whole run and a fresh start.
  Box a = MakeBox("a", shared_claude_);
  std::string store = dir_.Sub("store");
  Link(a, {"--transport-folder", store});
  for (int round = 0; round < 5; round++) {
    for (int k = 0; k < 18;) {
      if (KillAfter(Spawn({"push"}, a.Env()), Delay(push_ms))) {
        k++;
        kills_++;
      }
      std::string torn = TornFiles(Sessions(store), want_store) + TornBlobs(a.Home() + "/blobs");
      ASSERT_EQ(torn, "") << "push, round " << round << ", kill " << k;
    }
    auto r = a.Run({"push"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_EQ(Differences(Snapshot(Sessions(store)), want_store), "") << "push round " << round;
    ASSERT_EQ(Differences(Snapshot(a.Home() + "/blobs"), want_blobs, false), "");
    std::filesystem::remove_all(store);
    std::filesystem::remove_all(a.Home() + "/blobs");
  }

  // Pulls from the complete store, killed; the same.
  Box b = MakeBox("b", dir_.Sub("b/.claude/projects"));
  Link(b, {"--transport-folder", ref_store});
  const std::string b_local = LocalDirOf(b.claude, folder_);
  for (int round = 0; round < 4; round++) {
    for (int k = 0; k < 16;) {
      if (KillAfter(Spawn({"pull"}, b.Env()), Delay(pull_ms))) {
        k++;
        kills_++;
      }
      ASSERT_EQ(TornFiles(b_local, want_local), "") << "pull, round " << round << ", kill " << k;
    }
    auto r = b.Run({"pull"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_EQ(Differences(Snapshot(b_local), want_local), "") << "pull round " << round;
    std::filesystem::remove_all(b_local);
  }

  // The sync server killed while it takes uploads; restarted on the same port each time.
  int port = FreePort();
  ASSERT_NE(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string srv_store = dir_.Sub("serve-store");
  const std::vector<std::string> serve = {
      "--addr",    "127.0.0.1:" + std::to_string(port), "--store", srv_store, "--tenant", "acme",
      "--insecure"};
  Box c = MakeBox("c", shared_claude_);
  Link(c, {"--transport-kest", base});
  auto start_server = [&] {
    auto srv = std::make_unique<testing::LiveServer>();
    EXPECT_TRUE(srv->Start(serve, {})) << srv->line();
    return srv;
  };
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < 17;) {
      auto srv = start_server();
      pid_t push = Spawn({"push"}, c.Env());
      auto end = std::chrono::steady_clock::now() + Delay(push_ms);
      int st = 0;
      bool done = false;
      while (!done && std::chrono::steady_clock::now() < end) {
        done = ::waitpid(push, &st, WNOHANG) == push;
        if (!done) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      if (!done) {
        srv->KillHard();  // mid-upload: the push then sees its connection broken
        k++;
        kills_++;
        ::waitpid(push, &st, 0);
      }
      srv->Stop();
      ASSERT_EQ(TornFiles(Sessions(srv_store), want_store), "")
          << "server, round " << round << ", kill " << k;
    }
    auto srv = start_server();
    auto r = c.Run({"push"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    srv->Stop();
    ASSERT_EQ(Differences(Snapshot(Sessions(srv_store)), want_store), "")
        << "server round " << round;
    std::filesystem::remove_all(Sessions(srv_store));
    std::filesystem::remove_all(c.Home() + "/blobs");
  }
  EXPECT_GE(kills_, 200);
}

}  // namespace
}  // namespace kest::cli
