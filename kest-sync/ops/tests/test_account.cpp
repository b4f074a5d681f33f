/*
 * Runs login, device, pairing, enrolment and update calls against a scripted HTTP server inside
 * the test process, and checks three things: the request that went out, the result or error text,
 * and the files left behind. A test sets a reply, makes the call with a context freshly built from
 * the environment, then reads the recorded requests. What one call saves on disk is therefore what
 * the next one finds, so the order of steps within a test matters. Failure cases also check that
 * earlier saved state survives and that secrets stay out of messages.
 */
#include "ops/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "registry/registry.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::ops {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;
using kest::testing::FileMode;
using kest::testing::ReadAll;

FakeReply J(int status, const std::string& body) { return FakeReply::Json(status, "X", body); }

// A server whose answers are set per "METHOD target"; unknown requests get 418.
class Scripted {
 public:
  // The handler captures this, so the object has to stay where it was built for as long as srv_
  // runs.
  Scripted() : srv_([this](const FakeRequest& q) { return Answer(q); }) {}
  // A later reply for the same key replaces the earlier one, and a reply stays in force until
  // then. The table loops rely on this to reuse one route for case after case.
  void On(const std::string& key, FakeReply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[key] = std::move(r);
  }
  std::string Base() const { return srv_.Base(); }
  std::vector<FakeRequest> Requests() { return srv_.Requests(); }
  // Needs at least one recorded request, because back() on an empty vector is undefined.
  FakeRequest Last() { return srv_.Requests().back(); }

 private:
  FakeReply Answer(const FakeRequest& q) {
    std::lock_guard<std::mutex> g(mu_);
    // The key is matched against the target exactly as it arrived, with escapes still in place, so
    // a test has to register "/v0/devices/a%2Fb%20c" and not the plain id.
    auto it = replies_.find(q.method + " " + q.target);
    return it == replies_.end() ? J(418, "{}") : it->second;
  }
  // Guards replies_, which the test changes through On() while the server reads it in Answer().
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  // Declared last so that the mutex and the map exist before the first request can come in, and
  // are destroyed only after the server is gone.
  FakeServer srv_;
};

class AccountTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                  // These two values are what login is expected to fall back to. An answer of
                  // {"tenant":"","subject":"me"} has to come out as "reg-tenant" and "reg-device".
                  r.tenant = "reg-tenant";
                  r.device = "reg-device";
                  return Ok();
                }).ok());
  }
  std::string TokenFile() const { return paths::Layout::FromEnvironment().TokenFile(); }
  // GoogleTest builds a new fixture object for each test, so the request list starts empty. The
  // checks that nothing was sent depend on that.
  Scripted s;
};

// Walks login through the possible whoami answers. A 200 succeeds even with an unreadable body,
// and the registry fills the gaps. A 404 or 405 leaves the decision to the health route: up means
// success with the scope "sync", down means "server_unreachable". The other statuses in the table
// fail.
TEST_F(AccountTest, LoginOutcomes) {
  EXPECT_EQ(Login(context::Context::FromEnvironment(), s.Base(), "").message(),
            "empty device token");
  EXPECT_TRUE(s.Requests().empty());

  struct Case {
    std::string what;
    FakeReply whoami;
    FakeReply health;
    std::string error;  // "" = success
    std::string tenant, device;
    std::vector<std::string> scopes;
    bool admin;
  } cases[] = {
      {"200 full",
       J(200, R"({"tenant":"T1","device":"D1","scopes":["sync","x"],"admin":true})"),
       J(200, "ok"),
       "",
       "T1",
       "D1",
       {"sync", "x"},
       true},
      {"200 partial",
       J(200, R"({"tenant":"","subject":"me"})"),
       J(200, "ok"),
       "",
       "reg-tenant",
       "reg-device",
       {},
       false},
      {"200 garbage", J(200, "<<<"), J(200, "ok"), "", "reg-tenant", "reg-device", {}, false},
      {"404 health up",
       J(404, "no route"),
       J(200, "ok"),
       "",
       "reg-tenant",
       "reg-device",
       {"sync"},
       false},
      {"405 health up", J(405, ""), J(200, "ok"), "", "reg-tenant", "reg-device", {"sync"}, false},
      {"404 health down", J(404, ""), J(503, ""), "server_unreachable", "", "", {}, false},
      {"401",
       J(401, "{}"),
       J(200, "ok"),
       "unauthorized: server rejected the token",
       "",
       "",
       {},
       false},
      {"403",
       J(403, "{}"),
       J(200, "ok"),
       "unauthorized: server rejected the token",
       "",
       "",
       {},
       false},
      {"500", J(500, "{}"), J(200, "ok"), "whoami: 500 Internal Server Error", "", "", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Puts a known token in place before each case, so a refused login can be shown to leave it
    // alone and a successful one to replace it.
    testing::WriteAll(TokenFile(), "previous");
    s.On("GET /v0/whoami", c.whoami);
    s.On("GET /v0/health", c.health);
    // The leading space tells the two uses of the token apart: the header carries " tok-1" as
    // given, while the file holds "tok-1". The number makes each token unique, because Requests()
    // still holds the requests of earlier cases.
    std::string token = " tok-" + std::to_string(++n);
    // The extra slashes must not reach the request target, which is still expected to be
    // "/v0/whoami".
    auto r = Login(context::Context::FromEnvironment(), s.Base() + "//", token);
    auto whoami = s.Requests();
    bool saw = false;
    // Searches all requests instead of taking the last one, since the 404 and 405 cases ask the
    // health route after whoami.
    for (const auto& q : whoami) {
      if (q.target == "/v0/whoami" && q.Get("authorization") == "Bearer " + token) saw = true;
    }
    EXPECT_TRUE(saw) << c.what << ": the token goes out unchanged";
    if (!c.error.empty()) {
      EXPECT_EQ(r.message(), c.error) << c.what;
      EXPECT_EQ(ReadAll(TokenFile()), "previous") << c.what << ": a refused token is not saved";
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->user.tenant, c.tenant) << c.what;
    EXPECT_EQ(r->user.device, c.device) << c.what;
    EXPECT_EQ(r->user.scopes, c.scopes) << c.what;
    EXPECT_EQ(r->user.admin, c.admin) << c.what;
    EXPECT_EQ(ReadAll(TokenFile()), TrimSpace(token)) << c.what;
    EXPECT_EQ(FileMode(TokenFile()), 0600) << c.what;
    // The lookup uses the address without the slashes given to Login, so the address has to be
    // stored in its trimmed form for the token to be found.
    EXPECT_EQ(Token(context::Context::FromEnvironment(), s.Base()), TrimSpace(token)) << c.what;
    EXPECT_EQ(Token(context::Context::FromEnvironment(), "http://elsewhere:1"), "")
        << c.what << ": bound to the server that took it";
  }

  // No server at all: the cause is the client's, the token is nowhere in it.
  auto gone = Login(context::Context::FromEnvironment(), "http://127.0.0.1:1", "s3cr3t-token");
  ASSERT_FALSE(gone.ok());
  // Here a cause follows the colon, unlike the bare "server_unreachable" expected when the health
  // route answers 503.
  EXPECT_TRUE(StartsWith(gone.message(), "server_unreachable: ")) << gone.message();
  EXPECT_EQ(gone.message().find("s3cr3t"), std::string::npos);
}

// Empty strings, an empty scope list and a false admin flag are dropped from the JSON, while "ok"
// is written. Setting every field then pins the order of the keys.
TEST_F(AccountTest, LoginResultJsonLeavesOutEmpties) {
  LoginResult r;
  r.user.tenant = "t";
  EXPECT_EQ(WriteJson(LoginResultJson(r), JsonStyle::kCompact),
            R"({"ok":true,"user":{"tenant":"t"}})");
  r.user = {"t", "d", "s", {"sync"}, true};
  EXPECT_EQ(
      WriteJson(LoginResultJson(r), JsonStyle::kCompact),
      R"({"ok":true,"user":{"tenant":"t","device":"d","subject":"s","scopes":["sync"],"admin":true}})");
}

TEST_F(AccountTest, ServerCallAndDeviceRoutes) {
  EXPECT_EQ(
      serverCall(context::Context::FromEnvironment(), "GET", "", "/v0/devices", nullptr, nullptr)
          .message(),
      "empty server URL");
  // Trailing slashes are cut before the emptiness check, so "///" is treated like "" and no
  // request is made.
  EXPECT_EQ(
      serverCall(context::Context::FromEnvironment(), "GET", "///", "/v0/devices", nullptr, nullptr)
          .message(),
      "empty server URL");
  EXPECT_EQ(DevicesList(context::Context::FromEnvironment(), "/").message(), "empty server URL");
  EXPECT_TRUE(s.Requests().empty());

  s.On("DELETE /v0/devices/abc",
       J(403, R"({"error":"Forbidden","message":"admin token required"})"));
  s.On("DELETE /v0/devices/bare", J(403, "not json"));
  // The slash and the space in the id have to be escaped. A raw slash would split "a/b c" into two
  // path segments and address another route.
  s.On("DELETE /v0/devices/a%2Fb%20c", J(200, R"({"device_id":"a/b c","status":"revoked"})"));
  // A "message" in the error body becomes the error text after method and path. Without readable
  // JSON, as for "bare", the status code and its phrase take its place.
  EXPECT_EQ(DeviceRevoke(context::Context::FromEnvironment(), s.Base(), "abc").message(),
            "DELETE /v0/devices/abc: admin token required");
  EXPECT_FALSE(s.Last().Has("authorization")) << "no token file, no header";
  EXPECT_EQ(DeviceRevoke(context::Context::FromEnvironment(), s.Base(), "bare").message(),
            "DELETE /v0/devices/bare: 403 Forbidden");
  auto revoked = DeviceRevoke(context::Context::FromEnvironment(), s.Base() + "/", "a/b c");
  ASSERT_TRUE(revoked.ok()) << revoked.message();
  EXPECT_EQ((*revoked)["status"], "revoked");

  // Saved with whitespace around it and bound to this server. The pairing request below has to
  // send exactly "Bearer dev-token".
  ASSERT_TRUE(saveToken(context::Context::FromEnvironment(), "  dev-token\n", {s.Base(), ""}).ok());
  s.On("POST /v0/pairing", J(200, R"({"code":"ABCD-EFGH","expires":99})"));
  auto code = PairingMint(context::Context::FromEnvironment(), s.Base(), 300);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ((*code)["code"], "ABCD-EFGH");
  auto q = s.Last();
  EXPECT_EQ(q.body, R"({"ttl":300})");
  EXPECT_EQ(q.Get("content-type"), "application/json");
  EXPECT_EQ(q.Get("authorization"), "Bearer dev-token");
  // A lifetime of 0 is left out of the body, so the server receives "{}" and not {"ttl":0}.
  ASSERT_TRUE(PairingMint(context::Context::FromEnvironment(), s.Base(), 0).ok());
  EXPECT_EQ(s.Last().body, "{}");

  s.On("GET /v0/devices", J(200, R"([{"device_id":"a"},{"device_id":"b"}])"));
  auto list = DevicesList(context::Context::FromEnvironment(), s.Base());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(s.Last().Get("content-type"), "application/json");

  // Only 200 succeeds; a 200 that cannot be read leaves the answer empty.
  s.On("GET /v0/devices", J(201, "[]"));
  EXPECT_EQ(DevicesList(context::Context::FromEnvironment(), s.Base()).message(),
            "GET /v0/devices: 201 Created");
  s.On("POST /v0/pairing", J(200, "garbage"));
  auto empty = PairingMint(context::Context::FromEnvironment(), s.Base(), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto gone = serverCall(context::Context::FromEnvironment(), "GET", "http://127.0.0.1:1",
                         "/v0/devices", nullptr, nullptr);
  EXPECT_TRUE(StartsWith(gone.message(), "server_unreachable: ")) << gone.message();
  // The saved token belongs to another address, and the error must not reveal it either.
  EXPECT_EQ(gone.message().find("dev-token"), std::string::npos);
}

TEST_F(AccountTest, EnrollWithPairingString) {
  // 32 bytes give 64 hex digits, the length a suffix needs to be taken as a key.
  const std::string key_hex = HexEncode(std::string(32, '\x42'));
  s.On("POST /v0/devices",
       J(200, R"({"device_id":"x","name":"box","platform":"linux-amd64","status":"active",)"
              R"("tenant":"srv-tenant","token":"fresh-token"})"));
  // The pairing string is trimmed and split at the dot: the code goes to the server and the hex
  // part into the tenant key file. A JWT is passed as well to show that the code wins over it.
  auto r = Enroll(context::Context::FromEnvironment(), s.Base() + "/",
                  {"  ABCD-EFGH." + key_hex + "\n", "jwt-ignored", "box", "0.1.21", "proj"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->paired);
  EXPECT_EQ(r->tenant, "srv-tenant");
  EXPECT_EQ(r->status, "active");
  auto q = s.Last();
  EXPECT_FALSE(q.Has("authorization")) << "the code is the credential";
  EXPECT_EQ(q.Get("content-type"), "application/json");
  auto body = *ParseJson(q.body, "body");
  // The device is loaded after the call and its id must equal the one sent, so the "x" in the
  // answer has not replaced the local id.
  auto dev = *identity::LoadDevice(paths::Layout::FromEnvironment());
  EXPECT_EQ(body, Json({{"device_id", dev.device_id},
                        {"name", "box"},
                        {"platform", Platform()},
                        {"app_version", "0.1.21"},
                        {"last_project", "proj"},
                        {"code", "ABCD-EFGH"}}));
  EXPECT_EQ(Platform(), std::string(BuildOS()) + "-" + BuildArch());
  EXPECT_EQ(ReadAll(paths::Layout::FromEnvironment().TenantKeyFile()), key_hex);
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().TenantKeyFile()), 0600);
  EXPECT_EQ(Token(context::Context::FromEnvironment(), s.Base()), "fresh-token");
  EXPECT_EQ(context::LoadServerEntry(paths::Layout::FromEnvironment())->value().url, s.Base());
  EXPECT_EQ(FileMode(paths::Layout::FromEnvironment().TokenFile()), 0600);
  // The tenant from the answer overwrites the "reg-tenant" written by SetUp.
  EXPECT_EQ(registry::Load(paths::Layout::FromEnvironment())->tenant, "srv-tenant");

  // A 63-character suffix is no key: the whole text is the code, no key file is written.
  ASSERT_EQ(::unlink(paths::Layout::FromEnvironment().TenantKeyFile().c_str()), 0);
  s.On("POST /v0/devices", J(200, R"({"device_id":"x","status":"active"})"));
  std::string odd = "ABCD-EFGH." + key_hex.substr(1);
  auto r2 = Enroll(context::Context::FromEnvironment(), s.Base(), {odd, "", "", "", ""});
  ASSERT_TRUE(r2.ok()) << r2.message();
  EXPECT_FALSE(r2->paired);
  EXPECT_EQ(Token(context::Context::FromEnvironment(), s.Base()), "fresh-token")
      << "an answer without a token keeps the saved one";
  EXPECT_EQ(r2->tenant, "srv-tenant") << "the registry's tenant fills in";
  EXPECT_EQ((*ParseJson(s.Last().body, "b"))["code"], odd);
  EXPECT_EQ((*ParseJson(s.Last().body, "b"))["name"], "box") << "the stored name is kept";
  EXPECT_FALSE(PathExists(paths::Layout::FromEnvironment().TenantKeyFile()));
}

// Goes through the credentials in order of precedence: a JWT is sent when there is no code, and
// the saved device token when there is neither. After that, refused enrolments must leave the
// saved state as it was.
TEST_F(AccountTest, EnrollCredentialsAndFailures) {
  s.On("POST /v0/devices", J(200, R"({"device_id":"x","status":"active"})"));
  // Nothing to authenticate with: refused before any request.
  auto none = Enroll(context::Context::FromEnvironment(), s.Base(), {"", "", "box", "", ""});
  EXPECT_EQ(none.message(),
            "no device token yet — enroll with --code <pairing-code> or --jwt <kest-jwt> first");
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_EQ(Enroll(context::Context::FromEnvironment(), "", {"c", "", "", "", ""}).message(),
            "empty server URL");

  ASSERT_TRUE(
      Enroll(context::Context::FromEnvironment(), s.Base(), {"", "the-jwt", "box", "", ""}).ok());
  EXPECT_EQ(s.Last().Get("authorization"), "Bearer the-jwt");
  EXPECT_FALSE(s.Last().body.find("\"code\"") != std::string::npos);
  ASSERT_TRUE(saveToken(context::Context::FromEnvironment(), "dev-token", {s.Base(), ""}).ok());
  ASSERT_TRUE(Enroll(context::Context::FromEnvironment(), s.Base(), {"", "", "box", "", ""}).ok());
  EXPECT_EQ(s.Last().Get("authorization"), "Bearer dev-token");

  // The error uses the server's message if it has one. An empty message counts as none, so the 409
  // case reads "409 Conflict".
  struct Case {
    FakeReply reply;
    std::string error;
  } cases[] = {
      {J(401, R"({"error":"Unauthorized","message":"invalid or expired pairing code"})"),
       "enroll failed: invalid or expired pairing code"},
      {J(409, R"({"message":""})"), "enroll failed: 409 Conflict"},
      {J(500, "<html>"), "enroll failed: 500 Internal Server Error"},
  };
  const std::string key_hex = HexEncode(std::string(32, '\x07'));
  for (const auto& c : cases) {
    s.On("POST /v0/devices", c.reply);
    auto r = Enroll(context::Context::FromEnvironment(), s.Base(),
                    {"WXYZ-2345." + key_hex, "", "box", "", ""});
    EXPECT_EQ(r.message(), c.error);
    // A refused pairing string leaves no key and no token behind; the device keeps its id.
    EXPECT_FALSE(PathExists(paths::Layout::FromEnvironment().TenantKeyFile()));
    // The token saved earlier in this test must still be there after each refusal.
    EXPECT_EQ(ReadAll(paths::Layout::FromEnvironment().TokenFile()), "dev-token");
    EXPECT_FALSE(identity::LoadDevice(paths::Layout::FromEnvironment())->device_id.empty());
  }
  auto gone = Enroll(context::Context::FromEnvironment(), "http://127.0.0.1:1",
                     {"", "s3cr3t-jwt", "box", "", ""});
  EXPECT_TRUE(StartsWith(gone.message(), "server_unreachable: ")) << gone.message();
  EXPECT_EQ(gone.message().find("s3cr3t"), std::string::npos);
}

TEST_F(AccountTest, UpdateCheckAnswers) {
  // With a token on file for this very server, the missing authorization header checked below
  // shows that the update check leaves it out on purpose.
  ASSERT_TRUE(saveToken(context::Context::FromEnvironment(), "dev-token", {s.Base(), ""}).ok());
  struct Case {
    std::string what;
    FakeReply reply;
    // Without a usable version in the answer, this falls back to the running version, "0.1.0". The
    // table is built around that number, so a version change means revising its rows.
    std::string latest;
    bool available;
    std::string error_prefix;  // "" = no error
  } cases[] = {
      {"same", J(200, R"({"version":"0.1.0"})"), "0.1.0", false, ""},
      // An older manifest (a rolled-back release, a stale mirror) is no update.
      {"lower", J(200, R"({"version":"0.0.9"})"), "0.0.9", false, ""},
      {"release candidate", J(200, R"({"version":"0.1.0-rc.1"})"), "0.1.0-rc.1", false, ""},
      {"higher", J(200, R"({"version":"0.2.0","url":"x"})"), "0.2.0", true, ""},
      {"no version", J(200, R"({"notes":"x"})"), "0.1.0", false, ""},
      {"missing", J(404, "{}"), "0.1.0", false, "404 Not Found"},
      {"garbage", J(200, "<html>"), "0.1.0", false, "update manifest: "},
      {"wrong type", J(200, R"({"version":7})"), "0.1.0", false, "version"},
  };
  for (const auto& c : cases) {
    s.On("GET /v0/update/linux/amd64", c.reply);
    UpdateInfo u = UpdateCheck(UpdateManifestURL(s.Base() + "/"));
    EXPECT_EQ(u.current, "0.1.0") << c.what;
    EXPECT_EQ(u.latest, c.latest) << c.what;
    EXPECT_EQ(u.available, c.available) << c.what;
    if (c.error_prefix.empty()) {
      EXPECT_EQ(u.error, "") << c.what;
    } else {
      EXPECT_NE(u.error.find(c.error_prefix), std::string::npos) << c.what << ": " << u.error;
    }
    EXPECT_EQ(s.Last().target, std::string("/v0/update/") + BuildOS() + "/" + BuildArch());
    EXPECT_FALSE(s.Last().Has("authorization")) << c.what;
  }
  EXPECT_EQ(UpdateCheck("").error, "no manifest url");
  // UpdateCheck returns a plain struct, so a failed connection shows up in its error field.
  EXPECT_FALSE(UpdateCheck("http://127.0.0.1:1/m").error.empty());
  EXPECT_EQ(UpdateManifestURL(""), "");
  EXPECT_EQ(WriteJson(UpdateInfoJson(UpdateCheck("")), JsonStyle::kCompact),
            R"({"current":"0.1.0","latest":"0.1.0","available":false,"error":"no manifest url"})");
}

TEST_F(AccountTest, ServerBaseFromRegistryElseDefault) {
  testing::ScopedEnv env("KEST_SERVER", "http://env-server:1");
  EXPECT_EQ(serverBase(context::Context::FromEnvironment()), "http://env-server:1");
  ASSERT_TRUE(registry::Update(paths::Layout::FromEnvironment(), [](registry::Registry& r) {
                registry::Upsert(r, {"p0", "f", "/f", {"folder", "/shared", ""}});
                registry::Upsert(r, {"p1", "k0", "/k0", {"kest", "", ""}});
                registry::Upsert(r, {"p2", "k", "/k", {"kest", "http://srv:9//", ""}});
                return Ok();
              }).ok());
  EXPECT_EQ(serverBase(context::Context::FromEnvironment()), "http://srv:9");
}

}  // namespace
}  // namespace kest::ops
