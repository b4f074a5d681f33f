// Routes that go to the sync server: a running daemon in front of a scripted server stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "control/tests/daemon_proc.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "testing/fake_server.h"

namespace kest::control {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;
using kest::testing::ReadAll;
using kest::testing::WriteAll;
using testsupport::Answer;
using testsupport::Call;
using testsupport::DaemonProc;
using testsupport::EventStream;

// The reason phrase comes from the status, so J(500, "{}") replies as "500 Internal Server Error".
// Tests that expect that phrase in a daemon's message need no text of their own here.
FakeReply J(int status, const std::string& body) {
  return FakeReply::Json(status, HttpStatusText(status), body);
}

// A loopback port where nothing listens.
int closedPort() {
  // The socket is bound but never put into listening state, and it is closed before the number is
  // returned, so a connect to that port is refused at once instead of hanging until a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays zero from the initialiser, which makes bind pick a free port. getsockname below
  // is the only way to learn which one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel reports the port in network byte order, while the URL needs the host's number.
  return ntohs(a.sin_port);
}

// Fixture that scripts the server by request line. Replies are keyed by method, one space and
// target, and can be swapped while a daemon runs, which is how a test changes the server's verdict
// midway. The server's handler and the test body both touch the reply and hit maps, so each access
// takes mu_.
class Upstream : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    srv_ = std::make_unique<FakeServer>([this](const FakeRequest& q) {
      std::lock_guard<std::mutex> g(mu_);
      // Counted before the lookup, so a request with no scripted reply still shows up in Hits.
      ++hits_[q.method + " " + q.target];
      auto it = replies_.find(q.method + " " + q.target);
      // An unscripted request gets 418, a status no test scripts, so an unexpected call is not
      // mistaken for a scripted answer.
      return it == replies_.end() ? J(418, "{}") : it->second;
    });
  }
  // Replaces any earlier reply for the key, from the next request on. The key must match the
  // target exactly as sent, still percent-encoded: "DELETE /v0/devices/a%20b", not "a b".
  void On(const std::string& key, FakeReply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[key] = std::move(r);
  }
  // A second daemon beside the first needs a home of its own (one daemon per home): a copy of the
  // first one's sign-in.
  std::unique_ptr<DaemonProc> Start(const std::string& base, bool own_home = false) {
    auto env = Env();
    // The override goes only into the child's environment. The test process keeps its own, so
    // Layout::FromEnvironment() in a test body still names the first daemon's home.
    if (own_home) {
      std::string home = dir_.Sub("second/.kest");
      for (const char* f : {"token", "registry.json", "tenant.key"}) {
        std::string from = paths::Layout::FromEnvironment().Home() + "/" + f;
        // Which files exist depends on how far the test has got: there is no token before a
        // successful login and no tenant key before its first use. Absent ones are skipped.
        if (PathExists(from)) WriteAll(home + "/" + f, ReadAll(from));
      }
      env["KEST_HOME"] = home;
    }
    // Each daemon gets its own error file, so the text printed on a failed start belongs to the
    // daemon that failed.
    auto d = std::make_unique<DaemonProc>(std::vector<std::string>{"--server", base}, env,
                                          dir_.Sub(own_home ? "daemon2.err" : "daemon.err"));
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that
    // return void.
    EXPECT_GT(d->port, 0) << d->Err();
    return d;
  }
  int Hits(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    // Indexing inserts a zero for an unknown key, so a request never made reads as 0 hits.
    return hits_[key];
  }
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  std::map<std::string, int> hits_;
  // Declared last so that it is destroyed first, while the lock and the maps its handler uses
  // still exist.
  std::unique_ptr<FakeServer> srv_;
};

// Walks one daemon through a rejected, a failing and an accepted login, then starts a second one
// whose server is down. The event stream stays open throughout, which lets the test see which of
// the attempts were announced.
TEST_F(Upstream, LoginStatusesAndEvent) {
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  EventStream ev(d->URL("/v0/events"), b);
  // Reading the greeting before the first login proves the stream is connected, so a later event
  // cannot be missed. "event: hello" is exactly 12 characters.
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");

  // No whoami reply is scripted yet. The exact message shows the empty token was turned down for
  // itself and not because of a server answer.
  Answer empty = Call("POST", d->URL("/v0/login"), b, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"empty device token\"}}\n");

  On("GET /v0/whoami", J(401, "{}"));
  Answer refused = Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("\"code\":\"unauthorized\""), std::string::npos) << refused.body;

  // A server fault during login is a 400 that quotes the whoami status. Only a refused token reads
  // as 401.
  On("GET /v0/whoami", J(500, "{}"));
  Answer broken = Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("whoami: 500 Internal Server Error"), std::string::npos)
      << broken.body;

  On("GET /v0/whoami", J(200, R"({"tenant":"T","device":"D","scopes":["sync"]})"));
  Answer ok = Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("\"tenant\":\"T\""), std::string::npos) << ok.body;
  // The file holds the bare token with no newline, and it is written by the time the login call
  // returns.
  EXPECT_EQ(ReadAll(paths::Layout::FromEnvironment().TokenFile()), "tok1");
  // This is the first event after hello, so the three failed attempts above published nothing.
  EXPECT_EQ(ev.NextEvent(),
            "event: login.changed\ndata: {\"device\":\"D\",\"loggedIn\":true,\"tenant\":\"T\"}");

  // The first daemon is still running here, hence the separate home.
  auto down = Start("http://127.0.0.1:" + std::to_string(closedPort()), true);
  Answer unreachable =
      Call("POST", down->URL("/v0/login"), "Bearer " + down->token, "{\"device_token\":\"x\"}");
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_NE(unreachable.body.find("\"code\":\"server_unreachable\""), std::string::npos)
      << unreachable.body;
}

// Polls are answered from what the daemon knows: the server is asked again only once something
// changed here (a sync ended, a chat was archived), not at every poll.
TEST_F(Upstream, StatusPollsAskTheServerOnlyAfterAChange) {
  // Both replies are scripted before the daemon starts, so none of its early probes can meet the
  // 418 default.
  On("GET /v0/health", J(200, "{}"));
  On("GET /v0/whoami", J(200, R"({"tenant":"T","device":"D","scopes":["sync"]})"));
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  // Signed in: the status probes this server.
  ASSERT_EQ(Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}").status, 200);
  auto poll = [&] {
    Answer a = Call("GET", d->URL("/v0/status"), b, "");
    EXPECT_EQ(a.status, 200) << a.body;
  };
  // Past the first reconcile run, which changes the status once.
  for (int i = 0;
       i < 100 &&
       Call("GET", d->URL("/v0/status"), b, "").body.find("\"syncing\":true") != std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The end of the reconcile run is itself a change. This poll uses up the probe it causes, so the
  // count taken next is stable.
  poll();
  int asked = Hits("GET /v0/health");
  // Without this check, a status that never probed the server would pass the comparison below with
  // 0 equal to 0.
  ASSERT_GT(asked, 0);
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(Hits("GET /v0/health"), asked) << "polls answered from what is known";

  // A manual sync ends: the next poll asks again, once.
  EventStream ev(d->URL("/v0/events"), b);
  // The stream must be live before the sync starts, or a quick run could finish before anyone
  // listens for its end.
  ASSERT_EQ(ev.NextEvent().substr(0, 12), "event: hello");
  // 202 only says the sync was accepted. Its end is learnt from the stream.
  ASSERT_EQ(Call("POST", d->URL("/v0/sync"), b, "{}").status, 202);
  // Other events may come before sync.done, so up to ten are read. find(...) == 0 means the event
  // starts with that name.
  for (int i = 0; i < 10; ++i) {
    if (ev.NextEvent().find("event: sync.done") == 0) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the flag cleared after the event
  // Two polls but one more hit: the first asks the server again, the second is answered from the
  // result just kept.
  poll();
  poll();
  EXPECT_EQ(Hits("GET /v0/health"), asked + 1);
}

// A device the server refuses hears of it at the next poll after a refused call, not at the next
// sync run; while refused every poll asks again, so a new pairing shows at once.
TEST_F(Upstream, ARefusedDeviceIsAskedAboutAtEveryPollUntilAcceptedAgain) {
  On("GET /v0/health", J(200, "{}"));
  On("GET /v0/whoami", J(200, R"({"tenant":"T","device":"D","scopes":["sync"]})"));
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  ASSERT_EQ(Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}").status, 200);
  auto status = [&] {
    Answer a = Call("GET", d->URL("/v0/status"), b, "");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  };
  // Past the first reconcile run, which changes the status once.
  for (int i = 0; i < 100 && status().find("\"syncing\":true") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The field is absent for an accepted device, not present as false, so the checks search for its
  // name.
  EXPECT_EQ(status().find("\"refused\""), std::string::npos);

  // The server now refuses the device, but no daemon call has met the 401 yet.
  On("GET /v0/whoami", J(401, "{}"));
  On("GET /v0/devices", J(401, "{}"));
  // The closing brace is part of the match: it proves nothing follows "reachable", so no "refused"
  // field was added.
  EXPECT_NE(status().find("\"reachable\":true}"), std::string::npos) << "still the kept status";
  // This refused call is what makes the daemon drop its kept status. The next poll then carries
  // the refusal.
  Answer list = Call("GET", d->URL("/v0/devices"), b);
  EXPECT_EQ(list.status, 401);
  EXPECT_NE(status().find("\"reachable\":true,\"refused\":true}"), std::string::npos);
  // Taken after a poll that already saw the refusal, so the one extra hit below belongs to the
  // single poll in between.
  int asked = Hits("GET /v0/whoami");
  status();
  EXPECT_EQ(Hits("GET /v0/whoami"), asked + 1) << "asked again while refused";

  On("GET /v0/whoami", J(200, R"({"tenant":"T","device":"D2","scopes":["sync"]})"));
  EXPECT_EQ(status().find("\"refused\""), std::string::npos) << "gone at the next poll";
}

// Runs each server status through login and the device list, since the two translate it
// differently. Login folds 403 into 401 and reports a 500 as 400, while the device list keeps 403
// and turns 500 into 502.
TEST_F(Upstream, EachErrorKindKeepsItsStatusCodeAndMessage) {
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  // Builds the whole error body with its final newline, so the comparisons also catch extra fields
  // or a changed layout.
  auto body = [](const std::string& code, const std::string& message) {
    return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
  };
  // Devices and pairing keep the server's verdict (a revoked device reads as 401 "unauthorized",
  // not as a broken daemon); only a server fault is 502 "upstream".
  struct Case {
    // The status given to both whoami and devices in this row. The remaining fields are what each
    // route must make of it.
    int upstream;
    std::string message;  // the server's explanation, "" for none
    int login_status;
    std::string login_code, login_message;
    int devices_status;
    std::string devices_code, devices_message;
  } cases[] = {
      {400, "bad", 400, "bad_request", "whoami: 400 Bad Request", 400, "bad_request",
       "GET /v0/devices: bad"},
      {401, "", 401, "unauthorized", "unauthorized: server rejected the token", 401, "unauthorized",
       "GET /v0/devices: 401 Unauthorized"},
      {403, "admin only", 401, "unauthorized", "unauthorized: server rejected the token", 403,
       "forbidden", "GET /v0/devices: admin only"},
      // No identity support and no health either: the server counts as gone.
      {404, "", 503, "server_unreachable", "server_unreachable", 404, "not_found",
       "GET /v0/devices: 404 Not Found"},
      {409, "", 400, "bad_request", "whoami: 409 Conflict", 409, "conflict",
       "GET /v0/devices: 409 Conflict"},
      {500, "", 400, "bad_request", "whoami: 500 Internal Server Error", 502, "upstream",
       "GET /v0/devices: 500 Internal Server Error"},
  };
  // This is what turns the 404 row into 503. The other rows expect an answer drawn from the whoami
  // status alone.
  On("GET /v0/health", J(500, "{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    // With a message, the device list quotes it ("GET /v0/devices: bad"). With "{}", it falls back
    // to the status line ("GET /v0/devices: 401 Unauthorized").
    std::string reply = c.message.empty() ? "{}" : "{\"message\":\"" + c.message + "\"}";
    On("GET /v0/whoami", J(c.upstream, reply));
    On("GET /v0/devices", J(c.upstream, reply));
    Answer login = Call("POST", d->URL("/v0/login"), b, "{\"device_token\":\"tok1\"}");
    EXPECT_EQ(login.status, c.login_status);
    EXPECT_EQ(login.body, body(c.login_code, c.login_message));
    Answer list = Call("GET", d->URL("/v0/devices"), b);
    EXPECT_EQ(list.status, c.devices_status);
    EXPECT_EQ(list.body, body(c.devices_code, c.devices_message));
  }

  auto down = Start("http://127.0.0.1:" + std::to_string(closedPort()), true);
  std::string db = "Bearer " + down->token;
  Answer login = Call("POST", down->URL("/v0/login"), db, "{\"device_token\":\"s3cr3t\"}");
  EXPECT_EQ(login.status, 503);
  // rfind with position 0 is a starts-with test. The text after the prefix describes the
  // connection failure and is left open.
  EXPECT_EQ(
      login.body.rfind(
          "{\"error\":{\"code\":\"server_unreachable\",\"message\":\"server_unreachable: ", 0),
      0u)
      << login.body;
  // The distinctive token makes the search meaningful: the error text must not repeat what the
  // caller sent.
  EXPECT_EQ(login.body.find("s3cr3t"), std::string::npos);
  Answer list = Call("GET", down->URL("/v0/devices"), db);
  EXPECT_EQ(list.status, 503);
  // The same dead server gives 503 on both routes, but the code differs: "server_unreachable" for
  // login, "upstream" here.
  EXPECT_EQ(
      list.body.rfind("{\"error\":{\"code\":\"upstream\",\"message\":\"server_unreachable: ", 0),
      0u)
      << list.body;
}

TEST_F(Upstream, PairingCarriesTheTenantKeyDevicesPassThrough) {
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  On("POST /v0/pairing", J(200, R"({"code":"K7Q-2MX","expires_at":1900000000})"));
  Answer pair = Call("POST", d->URL("/v0/pairing"), b, "{\"ttl\":600}");
  ASSERT_EQ(pair.status, 200) << pair.body;
  // Read only after the pairing call, because that call is what creates the key file.
  auto key = rdcrypto::ReadTenantKey(paths::Layout::FromEnvironment().TenantKeyFile());
  ASSERT_TRUE(key.ok()) << "the key is created on first use";
  // The server's code gets a dot and the key in hex appended, so K7Q-2MX becomes "K7Q-2MX." plus
  // the hex digits. The expiry passes through unchanged.
  EXPECT_EQ(pair.body,
            "{\"code\":\"K7Q-2MX." + HexEncode(*key) + "\",\"expires_at\":1900000000}\n");
  // The server receives the caller's body and nothing more, so the key is not in it.
  EXPECT_EQ(srv_->Requests().back().body, "{\"ttl\":600}");

  // The server sends a bare array, and the daemon wraps it in an object under "devices".
  On("GET /v0/devices", J(200, R"([{"device_id":"a","name":"mac"}])"));
  Answer list = Call("GET", d->URL("/v0/devices"), b);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"devices\":[{\"device_id\":\"a\",\"name\":\"mac\"}]}\n");

  // The scripted key matches only if the daemon forwards the id still encoded. A decoded "a b"
  // would get the 418 default.
  On("DELETE /v0/devices/a%20b", J(200, R"({"ok":true,"revoked":"a b"})"));
  Answer revoke = Call("DELETE", d->URL("/v0/devices/a%20b"), b);
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.body, "{\"ok\":true,\"revoked\":\"a b\"}\n");

  On("GET /v0/devices", J(403, R"({"error":"Forbidden","message":"admin only"})"));
  Answer forbidden = Call("GET", d->URL("/v0/devices"), b);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_NE(forbidden.body.find("\"code\":\"forbidden\""), std::string::npos) << forbidden.body;

  auto down = Start("http://127.0.0.1:" + std::to_string(closedPort()), true);
  for (const char* path : {"/v0/devices", "/v0/pairing"}) {
    // Index 4 is the first letter after "/v0/": 'd' for devices, 'p' for pairing, which needs
    // POST.
    Answer a = Call(path[4] == 'p' ? "POST" : "GET", down->URL(path), "Bearer " + down->token);
    EXPECT_EQ(a.status, 503) << path << ": " << a.body;
    EXPECT_NE(a.body.find("\"code\":\"upstream\""), std::string::npos) << path;
  }
}

TEST_F(Upstream, RemoteDesktopAndUpdateCheckRoutes) {
  auto d = Start(srv_->Base());
  std::string b = "Bearer " + d->token;
  // The home has no tenant key yet, and this route reports that as a 400 instead of creating one
  // as pairing does.
  Answer prov = Call("POST", d->URL("/v0/rustdesk/provision"), b);
  EXPECT_EQ(prov.status, 400);
  EXPECT_NE(prov.body.find("{\"error\":{\"code\":\"rustdesk\",\"message\":\"no tenant key"),
            std::string::npos)
      << prov.body;
  Answer conn = Call("GET", d->URL("/v0/rustdesk/dev-2"), b);
  EXPECT_EQ(conn.status, 400);
  EXPECT_NE(conn.body.find("\"code\":\"rustdesk\""), std::string::npos);

  // The key is written into the home while the daemon runs, and the next call sees it without a
  // restart.
  ASSERT_TRUE(
      rdcrypto::LoadOrCreateTenantKey(paths::Layout::FromEnvironment().TenantKeyFile()).ok());
  Answer none = Call("POST", d->URL("/v0/rustdesk/provision"), b);
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "{\"provisioned\":false,\"rustdesk_id\":\"\"}\n");

  // The manifest URL is derived from the server; a missing manifest is reported, never an error.
  Answer up = Call("GET", d->URL("/v0/update/check"), b);
  // Nothing is scripted for the manifest, so the server answers 418, yet the check itself still
  // succeeds.
  EXPECT_EQ(up.status, 200);
  EXPECT_NE(up.body.find("\"current\":\"0.1.0\""), std::string::npos) << up.body;
  bool asked = false;
  // Searches all requests, because the answer alone does not show which system and architecture
  // were asked for.
  for (const auto& q : srv_->Requests())
    if (q.target == std::string("/v0/update/") + BuildOS() + "/" + BuildArch()) asked = true;
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace kest::control
