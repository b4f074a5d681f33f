// BuildStatus, projectStatus and the probes, against shared-folder stores and a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/stream.h"
#include "ops/account.h"
#include "ops/status.h"
#include "ops/sync.h"
#include "ops/tests/ops_fixture.h"
#include "testing/live_server.h"
#include "transport/folder.h"

namespace kest::ops {
namespace {

using testing::WriteAll;

// A one-route-at-a-time HTTP server on loopback: answers every request with a fixed response
// (or never, when hang is set) and remembers the request heads it saw.
class FakeServer {
 public:
  explicit FakeServer(std::string response, bool hang = false)
      : response_(std::move(response)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
      }
      if (hang_) {
        while (!stop_ && ::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        (void)::write(c, response_.data(), response_.size());
      }
      ::close(c);
    }
  }

  std::string response_;
  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Resp(int code, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class StatusTest : public OpsTest {
 protected:
  void Remote(const std::string& project, const std::string& name) {
    transport::Folder f(Store(), RealFileSystem());
    StringReader r("x");
    ASSERT_TRUE(f.WriteRemote("acme", project, name, r, 100).ok());
  }
  void Lease(const std::string& project, const std::string& sid, const std::string& device) {
    transport::Folder f(Store(), RealFileSystem());
    auto got = f.LeaseAcquire("acme", project, sid, device, 900);
    ASSERT_TRUE(got.ok() && got->acquired);
  }
  void SetTenant() {
    ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                  r.tenant = "acme";
                  r.device = "mac";
                  return Ok();
                }).ok());
  }
};

TEST_F(StatusTest, EmptyRegistry) {
  auto st = BuildStatus(context::Context::FromEnvironment(), false);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(WriteJson(StatusJson(*st), JsonStyle::kIndented),
            "{\n"
            "  \"daemon\": {\n"
            "    \"version\": \"0.1.0\",\n"
            "    \"healthy\": true,\n"
            "    \"contour\": \"v0\"\n"
            "  },\n"
            "  \"loggedIn\": false,\n"
            "  \"tenant\": \"\",\n"
            "  \"device\": \"\",\n"
            "  \"server\": {\n"
            "    \"url\": \"\",\n"
            "    \"reachable\": false\n"
            "  },\n"
            "  \"syncing\": false,\n"
            "  \"folders\": []\n"
            "}");
}

TEST_F(StatusTest, BrokenRegistryFails) {
  WriteAll(Home() + "/registry.json", "{nope");
  EXPECT_FALSE(BuildStatus(context::Context::FromEnvironment(), true).ok());
}

TEST_F(StatusTest, ProjectsGroupedUnderRootsWithCountsAndLeases) {
  SetTenant();
  identity::Device dev;
  ASSERT_TRUE(identity::EnsureDevice(paths::Layout::FromEnvironment(), "mac").ok());
  std::string me = identity::LoadDevice(paths::Layout::FromEnvironment())->device_id;

  // p1 /w/a: 3 local (one above 25 MiB), 2 remote chats -> synced, held 1, leases mine + other.
  Chat("/w/a", "a1");
  Chat("/w/a", "a2");
  WriteAll(LocalDir("/w/a") + "/big.jsonl", std::string(kMaxFileBytes + 1, 'x'));
  Remote("p1", "a1.jsonl");
  Remote("p1", "a2.jsonl");
  Remote("p1", "a1/tool.txt");
  Remote("p1", "a1.thread.json");
  Lease("p1", "a1", me);
  Lease("p1", "a2", "dev-other");
  // p2 /w/ab: not under root /w/a; 1 local, 0 remote -> syncing; only my lease.
  Chat("/w/ab", "b1");
  Lease("p2", "b1", me);
  // p3: unknown transport -> error.  p4: a store that is a file -> offline.
  WriteAll(dir_.Sub("filestore"), "x");
  Link("p1", "a", "/w/a", FolderTransport());
  Link("p2", "ab", "/w/ab", FolderTransport());
  Link("p3", "odd", "/w/a/odd", {"Kest", "", ""});
  Link("p4", "off", "/x/off", {"folder", dir_.Sub("filestore"), ""});
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                r.roots = {"/w/a", "/empty-root", "/w"};
                return Ok();
              }).ok());

  auto st = BuildStatus(context::Context::FromEnvironment(), true);
  ASSERT_TRUE(st.ok()) << st.message();
  OrderedJson j = StatusJson(*st);
  EXPECT_EQ(j["device"], me);
  EXPECT_EQ(j["syncing"], true);
  EXPECT_FALSE(j.contains("admin"));
  // Roots in order, empty root left out, nested roots both list their projects, strays last.
  ASSERT_EQ(j["folders"].size(), 3u) << j.dump();
  EXPECT_EQ(j["folders"][0]["path"], "/w/a");
  EXPECT_EQ(j["folders"][0]["projects"].size(), 2u);  // p1 and p3
  EXPECT_EQ(j["folders"][1]["path"], "/w");
  EXPECT_EQ(j["folders"][1]["projects"].size(), 3u);  // p1, p2, p3
  EXPECT_EQ(j["folders"][2]["path"], "/x/off");

  std::string p1 = WriteJson(j["folders"][0]["projects"][0], JsonStyle::kIndented);
  EXPECT_EQ(p1,
            "{\n"
            "  \"id\": \"p1\",\n"
            "  \"name\": \"a\",\n"
            "  \"folder\": \"/w/a\",\n"
            "  \"transport\": \"folder\",\n"
            "  \"state\": \"synced\",\n"
            "  \"sessionsLocal\": 3,\n"
            "  \"sessionsRemote\": 2,\n"
            "  \"heldLocal\": 1,\n"
            "  \"lease\": {\n"
            "    \"held\": true,\n"
            "    \"byDevice\": \"dev-other\"\n"
            "  },\n"
            "  \"leasedChats\": [\n"
            "    {\n"
            "      \"sessionId\": \"a2\",\n"
            "      \"byDevice\": \"dev-other\"\n"
            "    }\n"
            "  ]\n"
            "}");
  std::string p3 = WriteJson(j["folders"][0]["projects"][1], JsonStyle::kIndented);
  EXPECT_EQ(p3,
            "{\n"
            "  \"id\": \"p3\",\n"
            "  \"name\": \"odd\",\n"
            "  \"folder\": \"/w/a/odd\",\n"
            "  \"transport\": \"Kest\",\n"
            "  \"state\": \"error\",\n"
            "  \"sessionsLocal\": 0,\n"
            "  \"sessionsRemote\": 0,\n"
            "  \"lease\": null,\n"
            "  \"error\": \"unknown transport type \\\"Kest\\\"\"\n"
            "}");
  OrderedJson p2 = j["folders"][1]["projects"][1];
  EXPECT_EQ(p2["state"], "syncing");
  EXPECT_EQ(p2["lease"]["byDevice"], me);
  EXPECT_FALSE(p2.contains("leasedChats"));
  EXPECT_FALSE(p2.contains("heldLocal"));
  OrderedJson p4 = j["folders"][2]["projects"][0];
  EXPECT_EQ(p4["state"], "offline");
  EXPECT_EQ(p4["sessionsRemote"], -1);
  EXPECT_TRUE(p4["lease"].is_null());
  EXPECT_FALSE(p4["error"].get<std::string>().empty());

  // With one remote chat fewer, the same project needs a push.
  ASSERT_EQ(::unlink((Store() + "/acme/p1/sessions/a2.jsonl").c_str()), 0);
  ProjectStatus again = projectStatus(context::Context::FromEnvironment(), "acme", me,
                                      {"p1", "a", "/w/a", FolderTransport()});
  EXPECT_EQ(again.state, "syncing");
  EXPECT_EQ(again.sessions_remote, 1);

  // An archived chat is neither here nor missing: the project stays synced.
  Remote("p1", "a2.jsonl");
  ASSERT_TRUE(ArchiveChat(context::Context::FromEnvironment(), "p1", "a2", "archived").ok());
  again = projectStatus(context::Context::FromEnvironment(), "acme", me,
                        {"p1", "a", "/w/a", FolderTransport()});
  EXPECT_EQ(again.sessions_local, 2);  // a1 and the held one
  EXPECT_EQ(again.sessions_remote, 1);
  EXPECT_EQ(again.state, "synced");
}

TEST_F(StatusTest, ConflictCopiesCountPerProjectEvenOffline) {
  SetTenant();
  std::string root = Home() + "/conflicts";
  const std::string stamp = ".2026-12-16T10-00-00Z-0a1b2c3d.conflict";
  // p1: two copies (one of a file inside a chat's folder) and a stray file that is not a copy.
  WriteAll(root + "/p1/s1.jsonl" + stamp, "mine\n");
  WriteAll(root + "/p1/s1/tool-results/a.txt" + stamp, "mine\n");
  WriteAll(root + "/p1/notes.txt", "x");
  // p2: none, though its id begins like p1's.  p4: a store that cannot be read.
  WriteAll(root + "/p10/s9.jsonl" + stamp, "other project\n");
  WriteAll(dir_.Sub("filestore"), "x");
  WriteAll(root + "/p4/s2.jsonl" + stamp, "mine\n");
  Link("p1", "a", "/w/a", FolderTransport());
  Link("p2", "b", "/w/b", FolderTransport());
  Link("p4", "off", "/w/off", {"folder", dir_.Sub("filestore"), ""});

  auto st = BuildStatus(context::Context::FromEnvironment(), false);
  ASSERT_TRUE(st.ok()) << st.message();
  OrderedJson j = StatusJson(*st);
  ASSERT_EQ(j["folders"].size(), 3u) << j.dump();
  EXPECT_EQ(WriteJson(j["folders"][0]["projects"][0], JsonStyle::kCompact),
            R"({"id":"p1","name":"a","folder":"/w/a","transport":"folder","state":"synced",)"
            R"("sessionsLocal":0,"sessionsRemote":0,"conflicts":2,"lease":null})");
  EXPECT_FALSE(j["folders"][1]["projects"][0].contains("conflicts"));
  OrderedJson off = j["folders"][2]["projects"][0];
  EXPECT_EQ(off["state"], "offline");
  EXPECT_EQ(off["conflicts"], 1);
  // Only the daemon knows the last run's failures; the key appears once it says so.
  EXPECT_FALSE(off.contains("failedChats"));
  ProjectStatus p = st->folders[2].projects[0];
  p.failed_chats = 3;
  EXPECT_EQ(ProjectStatusJson(p)["failedChats"], 3);

  EXPECT_EQ(CountConflicts(root, "p1"), 2);
  EXPECT_EQ(CountConflicts(root, "p2"), 0);
  EXPECT_EQ(CountConflicts(root, ""), 0);  // never the whole directory
  EXPECT_EQ(CountConflicts(dir_.Sub("nowhere"), "p1"), 0);
}

TEST_F(StatusTest, DeviceFallsBackToRegistryName) {
  SetTenant();
  WriteAll(Home() + "/device.json", "[]");  // unreadable record
  auto st = BuildStatus(context::Context::FromEnvironment(), false);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->device, "mac");
}

TEST_F(StatusTest, ServerUrlProbesAndAdmin) {
  FakeServer health(Resp(404, "nope"));
  FakeServer broken(Resp(503, ""));
  // Two server projects: the first one's path, exactly as stored, is the server url.
  Link("k1", "k1", "/k1", {"kest", health.Url() + "/", ""});
  Link("k2", "k2", "/k2", {"kest", broken.Url(), ""});
  auto st = BuildStatus(context::Context::FromEnvironment(), false);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->server.url, health.Url() + "/");
  EXPECT_TRUE(st->server.reachable);  // any answer below 500
  EXPECT_FALSE(st->admin.has_value());
  // Not logged in: the health probe and no whoami (the other requests are the project's).
  auto probes = [&] {
    std::vector<std::string> out;
    for (const auto& h : health.Heads())
      if (h.rfind("GET /v0/health ", 0) == 0 || h.rfind("GET /v0/whoami ", 0) == 0)
        out.push_back(h);
    return out;
  };
  auto heads = probes();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /v0/health HTTP/1.1\r\n", 0), 0u) << heads[0];

  EXPECT_FALSE(probe(broken.Url()));
  EXPECT_FALSE(probe(""));
  EXPECT_FALSE(probe("http://127.0.0.1:1"));

  // Logged in and reachable: whoami with the token decides "admin".
  WriteAll(Home() + "/token", "  tok123\n");
  st = BuildStatus(context::Context::FromEnvironment(), false);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->logged_in);
  heads = probes();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[2].rfind("GET /v0/whoami HTTP/1.1\r\n", 0), 0u) << heads[2];
  EXPECT_NE(heads[2].find("Authorization: Bearer tok123\r\n"), std::string::npos) << heads[2];
  EXPECT_FALSE(st->admin.has_value());  // a 404 tells nothing
}

// A real server's word on this device: once its admin revokes it, the status says the server
// refuses it (and why each project is offline), which a server that does not answer never does.
TEST_F(StatusTest, ServerRefusingThisDeviceIsToldApartFromAServerGone) {
  const std::string admin = "admin-secret-0123456789";
  testing::LiveServer srv;
  const std::string log = dir_.Sub("access.log");
  ASSERT_TRUE(srv.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("serve-store"), "--tenant",
                         "acme", "--access-log", log},
                        {{"KEST_SERVE_TOKEN", admin}}))
      << srv.line();
  auto ctx = context::Context::FromEnvironment();
  auto code = PairingMint(ctx, srv.base(), 0, admin);
  ASSERT_TRUE(code.ok()) << code.message();
  auto enrolled = Enroll(ctx, srv.base(), {code->value("code", ""), "", "box", "", "", ""});
  ASSERT_TRUE(enrolled.ok()) << enrolled.message();
  Link("p1", "app", "/work/app", {"kest", srv.base(), ""});
  Link("p2", "lib", "/work/lib", {"kest", srv.base(), ""});
  // The server writes a request's line once it has answered it.
  auto listings = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string text = kest::testing::ReadAll(log);
    size_t n = 0;
    for (size_t at = 0; (at = text.find("/sessions\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };

  struct Case {
    std::string name;
    std::function<void()> before;
    bool reachable, refused;
    std::string state, error;  // the project's; error: a part of it
  } cases[] = {
      {"fine", [] {}, true, false, "synced", ""},
      {"revoked",
       [&] {
         auto dev = identity::LoadDevice(paths::Layout::FromEnvironment());
         ASSERT_TRUE(dev.ok());
         ASSERT_TRUE(DeviceRevoke(ctx, srv.base(), dev->device_id, admin).ok());
       },
       true, true, "offline", "the server no longer accepts this device: "},
      {"server down", [&] { srv.Stop(); }, false, false, "offline", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    size_t listed = listings();
    auto st = BuildStatus(context::Context::FromEnvironment(), false);
    ASSERT_TRUE(st.ok()) << st.message();
    // A server that refused the token is not asked for the projects' listings as well.
    if (c.refused) {
      EXPECT_EQ(listings(), listed);
    }
    EXPECT_EQ(st->server.reachable, c.reachable);
    EXPECT_EQ(st->server.refused, c.refused);
    OrderedJson server = StatusJson(*st)["server"];
    EXPECT_EQ(server.contains("refused"), c.refused) << server.dump();
    ASSERT_EQ(st->folders.size(), 2u);
    for (const auto& f : st->folders) {
      const ProjectStatus& p = f.projects.at(0);
      EXPECT_EQ(p.state, c.state) << p.id;
      if (c.error.empty()) {
        EXPECT_EQ(p.error, "");
      } else {
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
      }
    }
  }
}

TEST_F(StatusTest, ProbeAdminAnswers) {
  struct Case {
    std::string name;
    std::string response;
    std::optional<bool> want;
    bool refused;
  } cases[] = {
      {"admin", Resp(200, "{\"admin\":true,\"tenant\":\"t\"}"), true, false},
      {"not admin", Resp(200, "{\"admin\":false}"), false, false},
      {"no key", Resp(200, "{\"tenant\":\"t\"}"), std::nullopt, false},
      {"not json", Resp(200, "<html>"), std::nullopt, false},
      {"unauthorized", Resp(401, "{\"admin\":true}"), std::nullopt, true},
      {"forbidden", Resp(403, "{}"), std::nullopt, true},
      {"no whoami", Resp(404, "{}"), std::nullopt, false},
      {"server fault", Resp(500, "{}"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    FakeServer s(c.response);
    AdminProbe got = probeAdmin(s.Url() + "//", "t");
    EXPECT_EQ(got.admin, c.want) << c.name;
    EXPECT_EQ(got.refused, c.refused) << c.name;
    EXPECT_EQ(s.Heads().at(0).rfind("GET /v0/whoami ", 0), 0u) << c.name;
  }
  FakeServer s(Resp(200, "{\"admin\":true}"));
  AdminProbe none = probeAdmin(s.Url(), "");  // no token, no request
  EXPECT_FALSE(none.admin.has_value());
  EXPECT_FALSE(none.refused);
  EXPECT_TRUE(s.Heads().empty());
}

TEST_F(StatusTest, ProbeGivesUpAfterItsTimeout) {
  FakeServer s("", /*hang=*/true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(s.Url()));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
}  // namespace kest::ops
