/*
 * Runs the KestHTTP client against an in-process fake server and checks both what the client makes
 * of an answer and what it put on the wire. In the fixture tests a reply is first registered under
 * its method and escaped target, then a client call fetches it, and the server's request log shows
 * the headers and body sent. Missing things, refusals and broken answers have to stay
 * distinguishable, since a caller acts differently on each. The tests after the fixture ones build
 * their own server or client to cover absent credentials, transport faults and construction
 * through New.
 */
#include "transport/kesthttp.h"
#include "transport/open.h"
#include "transport/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::transport {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

TEST(KestHTTPPaths, ProjectAndLeasePaths) {
  EXPECT_EQ(KestHTTP::sessionsPath("p 1/x"), "/v0/projects/p%201%2Fx/sessions");
  EXPECT_EQ(KestHTTP::leasePath("p", "s/1"), "/v0/projects/p/leases/s%2F1");
}

// A scripted server: each answer is looked up by "METHOD target".
class Scripted {
 public:
  // Registering a key again replaces its earlier reply. The key has to match the escaped target,
  // query string included.
  void On(const std::string& key, FakeReply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[key] = std::move(r);
  }
  // An unregistered target gets 418 and not 404, because the client reads 404 as "nothing there":
  // a wrongly built path would otherwise pass for an empty listing or a free lease.
  FakeReply Answer(const FakeRequest& q) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = replies_.find(q.method + " " + q.target);
    if (it == replies_.end()) return FakeReply::Json(418, "Teapot", "{}");
    return it->second;
  }

 private:
  // The test body writes replies_ through On while the server's handler reads it, so both take
  // this lock.
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
};

// The reason phrase is a dummy "X", so the expected texts prove that the client words errors from
// the status number: a 500 sent as "500 X" must still read "500 Internal Server Error".
FakeReply J(int status, const std::string& body) { return FakeReply::Json(status, "X", body); }
FakeReply Empty(int status) {
  FakeReply r;
  r.status = status;
  r.reason = "X";
  return r;
}

class KestHTTPTest : public ::testing::Test {
 protected:
  // Order matters here: srv's handler uses script and kh needs srv.Base(), so they are built in
  // this order and destroyed in reverse, the server going before the replies it reads.
  Scripted script;
  FakeServer srv{[this](const FakeRequest& q) { return script.Answer(q); }};
  KestHTTP kh{srv.Base(), "tok-123", "dev-A"};
};

TEST_F(KestHTTPTest, ListingsAndStatuses) {
  script.On("GET /v0/projects/p%201%2Fx/sessions?nested=1",
            J(200, R"([{"Name":"s1.jsonl","Size":12,"ModTime":1700000000},)"
                   R"({"Name":"s1/sub/a.json","Size":3,"ModTime":5}])"));
  script.On("GET /v0/projects/empty/sessions?nested=1", J(404, R"({"error":"Not Found"})"));
  script.On("GET /v0/projects/deny/sessions?nested=1", J(401, R"({"message":"unauthorized"})"));
  script.On("GET /v0/projects/junk/sessions?nested=1", J(200, "<html>garbage"));
  script.On(
      "GET /v0/projects/p%201%2Fx/leases",
      J(200, R"([{"sessionId":"s1","lease":{"device":"B","since":1,"ttl":900,"heartbeat":2}}])"));
  script.On("GET /v0/projects/empty/leases", J(404, "{}"));
  script.On("GET /v0/projects/deny/leases", J(403, "{}"));

  // The tenant appears in no scripted target, so a client that put it in the path would get the
  // 418.
  auto files = kh.RemoteList("ignored-tenant", "p 1/x");
  ASSERT_TRUE(files.ok()) << files.message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "s1.jsonl");
  EXPECT_EQ((*files)[0].size, 12);
  EXPECT_EQ((*files)[0].mod_time, 1700000000);
  EXPECT_EQ((*files)[1].name, "s1/sub/a.json");

  // A project the server doesn't know lists as empty, while a refusal or an unreadable 200 is an
  // error; otherwise a caller could take a failure for a store without files.
  auto none = kh.RemoteList("t", "empty");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(kh.RemoteList("t", "deny").message(), "list deny: 401 Unauthorized");
  auto junk = kh.RemoteList("t", "junk");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(StartsWith(junk.message(), "list junk: ")) << junk.message();

  auto leases = kh.LeaseList("t", "p 1/x");
  ASSERT_TRUE(leases.ok()) << leases.message();
  ASSERT_EQ(leases->size(), 1u);
  EXPECT_EQ((*leases)[0].session_id, "s1");
  EXPECT_EQ((*leases)[0].lease.device, "B");
  EXPECT_EQ((*leases)[0].lease.ttl, 900);
  EXPECT_TRUE(kh.LeaseList("t", "empty")->empty());
  EXPECT_EQ(kh.LeaseList("t", "deny").message(), "lease list: 403 Forbidden");

  // Every request carried the identity headers; one connection served them all.
  for (const auto& q : srv.Requests()) {
    EXPECT_EQ(q.Get("authorization"), "Bearer tok-123") << q.target;
    EXPECT_EQ(q.Get("x-device"), "dev-A") << q.target;
  }
  // Seven calls were made, among them ones answered 401, 403 and 404, so the connection has to be
  // reused after error statuses too.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST_F(KestHTTPTest, LeaseAnswers) {
  const std::string lp = "/v0/projects/p/leases/";
  script.On("GET " + lp + "none204", Empty(204));
  script.On("GET " + lp + "none404", J(404, "{}"));
  script.On("GET " + lp + "blank", J(200, R"({"device":"","since":0,"ttl":0,"heartbeat":0})"));
  script.On("GET " + lp + "held", J(200, R"({"device":"B","since":10,"ttl":900,"heartbeat":20})"));
  script.On("GET " + lp + "boom", J(500, "{}"));
  // A row with an error expects a failed call; in the others an empty device expects success
  // without a value. A 204, a 404 and a 200 whose device is "" thus all mean that nobody holds the
  // lease.
  struct GetCase {
    std::string sid;
    std::string device;  // "" = no lease
    std::string error;
  } gets[] = {
      {"none204", "", ""},
      {"none404", "", ""},
      {"blank", "", ""},
      {"held", "B", ""},
      {"boom", "", "lease get: 500 Internal Server Error"},
  };
  for (const auto& c : gets) {
    auto r = kh.LeaseGet("t", "p", c.sid);
    if (!c.error.empty()) {
      EXPECT_EQ(r.message(), c.error) << c.sid;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.sid << ": " << r.message();
    EXPECT_EQ(r->has_value(), !c.device.empty()) << c.sid;
    if (r->has_value()) {
      EXPECT_EQ((*r)->device, c.device) << c.sid;
    }
  }

  script.On("POST " + lp + "mine",
            J(200, R"({"device":"dev-A","since":5,"ttl":900,"heartbeat":6})"));
  // A 409 is a successful call with acquired false, and its body names the holder. If that body
  // can't be read, the answer is still "not acquired", with an empty device.
  script.On("POST " + lp + "theirs", J(409, R"({"device":"B","since":1,"ttl":900,"heartbeat":2})"));
  script.On("POST " + lp + "theirs-junk", J(409, "not json"));
  script.On("POST " + lp + "deny", J(401, "{}"));
  auto mine = kh.LeaseAcquire("t", "p", "mine", "dev-A", 900);
  ASSERT_TRUE(mine.ok()) << mine.message();
  EXPECT_TRUE(mine->acquired);
  EXPECT_EQ(mine->lease.since, 5);
  // back() is the latest request, so it has to be taken before the next client call.
  auto sent = srv.Requests().back();
  EXPECT_EQ(sent.body, R"({"device":"dev-A","ttl":900})");
  EXPECT_EQ(sent.Get("content-type"), "application/json");

  auto theirs = kh.LeaseAcquire("t", "p", "theirs", "dev-A", 900);
  ASSERT_TRUE(theirs.ok()) << theirs.message();
  EXPECT_FALSE(theirs->acquired);
  EXPECT_EQ(theirs->lease.device, "B");
  auto junk = kh.LeaseAcquire("t", "p", "theirs-junk", "dev-A", 900);
  ASSERT_TRUE(junk.ok());
  EXPECT_FALSE(junk->acquired);
  EXPECT_EQ(junk->lease.device, "");
  EXPECT_EQ(kh.LeaseAcquire("t", "p", "deny", "dev-A", 900).message(),
            "lease acquire: 401 Unauthorized");

  // A 404 on release counts as success, since the lease is gone either way; a 403 remains an
  // error.
  script.On("DELETE " + lp + "ok", J(200, R"({"status":"released"})"));
  script.On("DELETE " + lp + "gone", J(404, "{}"));
  script.On("DELETE " + lp + "deny", J(403, "{}"));
  EXPECT_TRUE(kh.LeaseRelease("t", "p", "ok", "dev-A").ok());
  EXPECT_EQ(srv.Requests().back().body, R"({"device":"dev-A"})");
  EXPECT_TRUE(kh.LeaseRelease("t", "p", "gone", "dev-A").ok());
  EXPECT_EQ(kh.LeaseRelease("t", "p", "deny", "dev-A").message(), "lease release: 403 Forbidden");
}

TEST_F(KestHTTPTest, FilesUpAndDown) {
  testing::TempDir d;
  // 3 MiB plus one byte is 3145729, an odd length, so reading in blocks of any even size ends with
  // a short block that must not be lost.
  std::string big(3 * 1024 * 1024 + 1, 'x');
  // Slashes in a file name stay path separators while the space and the semicolon are escaped. In
  // a project or session id the slash itself becomes %2F.
  script.On("GET /v0/projects/p/sessions/s1/sub%20dir/a%3Bb.json", J(200, big));
  script.On("GET /v0/projects/p/sessions/missing.jsonl", J(404, "{}"));
  script.On("GET /v0/projects/p/sessions/broken.jsonl", J(500, "{}"));
  script.On("PUT /v0/projects/p/sessions/s1/sub%20dir/a%3Bb.json", J(200, "{}"));
  script.On("PUT /v0/projects/p/sessions/s2.jsonl", J(201, ""));
  script.On("PUT /v0/projects/p/sessions/bad.jsonl", J(500, "{}"));

  auto r = kh.OpenRemote("t", "p", "s1/sub dir/a;b.json");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->has_value());
  // The three stars unwrap the result, the optional and the pointer to the reader, which is why
  // both checks come first.
  auto got = ReadToString(***r);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->size(), big.size());
  // 404 is "no such file"; any other refusal is a failure.
  auto missing = kh.OpenRemote("t", "p", "missing.jsonl");
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(kh.OpenRemote("t", "p", "broken.jsonl").message(),
            "fetch broken.jsonl: 500 Internal Server Error");

  // A file goes out with its length; any stream goes out chunked.
  testing::WriteAll(d.Sub("f.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  // Each of the two lines is 7 characters plus a newline, which makes the 16 expected in
  // Content-Length.
  auto fr = FdReader::Open(d.Sub("f.jsonl"));
  ASSERT_TRUE(fr.ok());
  ASSERT_TRUE(kh.WriteRemote("t", "p", "s1/sub dir/a;b.json", **fr, 1700000123).ok());
  auto put = srv.Requests().back();
  EXPECT_EQ(put.body, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(put.Get("content-length"), "16");
  EXPECT_EQ(put.Get("content-type"), "application/x-ndjson");
  EXPECT_EQ(put.Get("x-modified-unix"), "1700000123");
  EXPECT_EQ(put.Get("authorization"), "Bearer tok-123");
  EXPECT_EQ(put.Get("x-device"), "dev-A");

  StringReader sr("line\n");
  // This target is scripted with 201 and an empty body, so an upload accepts that as well as 200.
  ASSERT_TRUE(kh.WriteRemote("t", "p", "s2.jsonl", sr, 7).ok());
  EXPECT_TRUE(srv.Requests().back().chunked);
  EXPECT_EQ(srv.Requests().back().body, "line\n");
  StringReader sr2("x");
  EXPECT_EQ(kh.WriteRemote("t", "p", "bad.jsonl", sr2, 7).message(),
            "put bad.jsonl: 500 Internal Server Error");
}

TEST(KestHTTPIdentity, NoTokenNoHeaders) {
  FakeServer srv([](const FakeRequest&) { return J(401, R"({"message":"unauthorized"})"); });
  // Empty credentials must leave the headers out altogether, not send a bare "Bearer ".
  KestHTTP kh(srv.Base(), "", "");
  EXPECT_EQ(kh.RemoteList("t", "p").message(), "list p: 401 Unauthorized");
  auto q = srv.Requests().back();
  EXPECT_FALSE(q.Has("authorization"));
  EXPECT_FALSE(q.Has("x-device"));
}

TEST(KestHTTPFaults, CutHangAndDeadServers) {
  std::string body(400000, 'y');
  // The handler holds body by reference, so body is declared before the server. The fault is
  // picked by a word in the target: "cut" comes from a file name, "hang" from a project name.
  FakeServer srv([&](const FakeRequest& q) {
    FakeReply r = J(200, body);
    if (q.target.find("cut") != std::string::npos) r.act = FakeReply::Act::kCloseMidBody;
    if (q.target.find("hang") != std::string::npos) r.act = FakeReply::Act::kHang;
    return r;
  });
  KestHTTP kh(srv.Base(), "s3cr3t-token", "dev");
  // Lowered before the first call so that the hanging request gives up after about a second; the 4
  // second bound below leaves room for a slow machine.
  kh.stall_timeout_ms = 1000;

  auto r = kh.OpenRemote("t", "p", "cut.jsonl");
  // Opening succeeds because the status and headers arrive intact; the break shows up only while
  // the body is read.
  ASSERT_TRUE(r.ok() && r->has_value()) << r.message();
  auto all = ReadToString(***r);
  EXPECT_FALSE(all.ok()) << "a cut body must not read as a short file";

  auto t0 = std::chrono::steady_clock::now();
  auto hung = kh.RemoteList("t", "hang");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(hung.ok());
  EXPECT_LT(secs, 4.0);
  EXPECT_EQ(hung.message().find("s3cr3t"), std::string::npos) << hung.message();

  // A connection that fails has no status to report, so the message starts with the method and URL
  // instead, and must still leave out the token.
  KestHTTP dead("http://127.0.0.1:1", "s3cr3t-token", "dev");
  auto refused = dead.LeaseGet("t", "p", "s");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(StartsWith(refused.message(), "GET http://127.0.0.1:1/v0/projects/p/leases/s: "))
      << refused.message();
  EXPECT_EQ(refused.message().find("s3cr3t"), std::string::npos);
}

class KestNewTest : public testing::TempDirTest {};

TEST_F(KestNewTest, NewBuildsTheClient) {
  // The device identity has to exist before New runs, because the client is expected to carry the
  // stored device_id.
  ASSERT_TRUE(identity::EnsureDevice(paths::Layout::FromEnvironment(), "box").ok());
  std::string id = identity::LoadDevice(paths::Layout::FromEnvironment())->device_id;
  testing::ScopedEnv env("KEST_TOKEN", "env-token");
  // With the last field empty, the token comes from KEST_TOKEN. The base URL loses both trailing
  // slashes, so paths can be appended directly.
  auto b = New(context::Context::FromEnvironment(), {"kest", "http://127.0.0.1:9//", ""});
  ASSERT_TRUE(b.ok()) << b.message();
  auto* kh = dynamic_cast<KestHTTP*>(b->get());
  ASSERT_NE(kh, nullptr);
  EXPECT_EQ(kh->BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(kh->Token, "env-token");
  EXPECT_EQ(kh->Device, id);
  // KEST_TOKEN is still set here, which shows that a token given in the settings wins over the
  // environment.
  auto own = New(context::Context::FromEnvironment(), {"kest", "http://h", "project-token"});
  EXPECT_EQ(dynamic_cast<KestHTTP*>(own->get())->Token, "project-token");
}

}  // namespace
}  // namespace kest::transport
