// The sync server route by route, against the real binary on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sys.h"
#include "httpc/httpc.h"
#include "server/server.h"
#include "testing/live_server.h"
#include "testing/testing.h"
#include "transport/kesthttp.h"

namespace kest::server {
namespace {

constexpr char kAdmin[] = "admin-token-0123456789";
constexpr char kSecret[] = "jwt-secret";
constexpr char kErr401[] = "{\"error\":\"Unauthorized\",\"message\":\"unauthorized\"}\n";

std::string MakeJWT(const std::string& header, const std::string& claims,
                    const std::string& secret = kSecret) {
  std::string a = Base64UrlEncode(header), b = Base64UrlEncode(claims);
  return a + "." + b + "." + Base64UrlEncode(HmacSha256(secret, a + "." + b));
}

// Claims of subject sub; each call names a new JWT id unless jti is given ("-" leaves it out).
std::string Claims(const std::string& tenant, int64_t exp, const std::string& sub = "u1",
                   int64_t iat = -1, std::string jti = "") {
  static std::atomic<int> n{0};
  if (jti.empty()) jti = "jti-" + std::to_string(++n);
  if (iat < 0) iat = exp - 600;
  return "{\"iss\":\"kest\",\"sub\":\"" + sub + "\",\"tenant\":\"" + tenant +
         "\",\"scope\":\"sync\",\"iat\":" + std::to_string(iat) +
         ",\"exp\":" + std::to_string(exp) + (jti == "-" ? "" : ",\"jti\":\"" + jti + "\"") + "}";
}

// Every file under dir, relative, sorted.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.insert(std::filesystem::relative(it->path(), dir).string());
  }
  return out;
}

}  // namespace

#ifdef KEST_SERVER_REPLICAS
// Defined where these tests run against scaled-out replicas (scaleout/tests/replicas.cpp): the
// serve flags of replicas sharing one fresh database and one bucket (adding the store's keys to
// env), and their removal.
std::vector<std::string> ReplicaFlags(const std::string& dir,
                                      std::map<std::string, std::string>& env);
void DropReplicaStore();
#endif

namespace {

// The server under test: one server over a folder store, or two replicas sharing a database and
// a bucket, each request sent to either at random (base() and port() choose).
class Servers {
 public:
  explicit Servers(bool replicas) : replicas_(replicas) {}
  bool Start(std::vector<std::string> args, const std::map<std::string, std::string>& env,
             const std::string& dir) {
#ifdef KEST_SERVER_REPLICAS
    if (replicas_) {
      auto replica_env = env;
      auto flags = ReplicaFlags(dir, replica_env);
      if (flags.empty()) return false;
      args.insert(args.end(), flags.begin(), flags.end());
      return a_.Start(args, replica_env) && b_.Start(args, replica_env);
    }
#else
    (void)dir;
#endif
    return a_.Start(args, env);
  }
  void Stop() {
    a_.Stop();
    b_.Stop();
  }
  const std::string& base() { return pick().base(); }
  int port() { return pick().port(); }
  const std::string& line() const { return a_.line(); }

 private:
  kest::testing::LiveServer& pick() {
    if (!replicas_) return a_;
    return (static_cast<unsigned char>(RandomBytes(1)[0]) & 1) ? b_ : a_;
  }
  bool replicas_;
  kest::testing::LiveServer a_, b_;
};

// Runs with GetParam() false: the folder store; true: replicas.
class ServerTest : public kest::testing::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = dir_.Sub("store");
    auto env = Env();
    env["KEST_JWT_SECRET"] = kSecret;
    bool started = srv_.Start(
        {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin}, env,
        dir_.path());
    if (IsSkipped()) return;  // no database for replicas, and KEST_SKIP_ENGINES=1
    ASSERT_TRUE(started) << srv_.line();
  }
  void TearDown() override {
    srv_.Stop();
#ifdef KEST_SERVER_REPLICAS
    if (GetParam()) DropReplicaStore();
#endif
    TempDirTest::TearDown();
  }
  // Whether the servers are replicas: they have no folder store for a test to look into.
  bool Replicas() const { return GetParam(); }

  httpc::Response Call(const std::string& method, const std::string& path,
                       const std::string& token = "", const std::string& body = "",
                       httpc::Headers extra = {}) {
    httpc::Request r;
    r.method = method;
    r.url = srv_.base() + path;
    r.body = body;
    r.headers = std::move(extra);
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    r.timeout_ms = 10000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }

  // Mints a code and enrols device id with it; answers the device token.
  std::string Enrol(const std::string& id, const std::string& name = "mac") {
    auto m = Call("POST", "/v0/pairing", kAdmin, "{}");
    auto code = ParseJson(m.body, "mint")->at("code").get<std::string>();
    auto e = Call("POST", "/v0/devices", "",
                  "{\"device_id\":\"" + id + "\",\"name\":\"" + name +
                      "\",\"platform\":\"darwin-arm64\",\"code\":\"" + code + "\"}");
    EXPECT_EQ(e.status, 200) << e.body;
    auto j = ParseJson(e.body, "enrol");
    return j.ok() && j->contains("token") ? j->at("token").get<std::string>() : "";
  }

  Servers srv_{GetParam()};
  httpc::Client client_;
  std::string store_;
};

#ifdef KEST_SERVER_REPLICAS
INSTANTIATE_TEST_SUITE_P(Replicas, ServerTest, ::testing::Values(true));
#else
INSTANTIATE_TEST_SUITE_P(Folder, ServerTest, ::testing::Values(false));
#endif

TEST_P(ServerTest, HealthAuthAndIdentity) {
  auto h = Call("GET", "/v0/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.Header("Content-Type"), "text/plain; charset=utf-8");

  // Headers that carry no usable token: 401 with the exact body.
  std::string jwt = MakeJWT("{\"alg\":\"HS256\"}", Claims("t1", NowUnix() + 600));
  for (std::string auth : std::vector<std::string>{
           "", "Bearer ", "bearer " + std::string(kAdmin), "Bearer", "Basic " + std::string(kAdmin),
           "Bearer wrong-token", "Bearer " + jwt, "Bearer " + std::string(kAdmin) + "x"}) {
    httpc::Headers hs;
    if (!auth.empty()) hs.push_back({"Authorization", auth});
    auto r = Call("GET", "/v0/whoami", "", "", hs);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, kErr401) << auth;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << auth;
  }
  auto me = Call("GET", "/v0/whoami", kAdmin);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"admin\":true,\"scopes\":[\"sync\"],\"tenant\":\"t1\"}\n");

  auto nf = Call("GET", "/v0/nothing", kAdmin);
  EXPECT_EQ(nf.status, 404);
  auto na = Call("PUT", "/v0/whoami", kAdmin);
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.Header("Allow"), "GET, HEAD");
  auto head = Call("HEAD", "/v0/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The admin token never shows up in what the server prints.
  EXPECT_EQ(srv_.line().find(kAdmin), std::string::npos);
  EXPECT_NE(srv_.line().find("tenant=\"t1\" auth=true"), std::string::npos) << srv_.line();
}

TEST_P(ServerTest, OpenModeMakesEveryCallerAdmin) {
  kest::testing::LiveServer open;
  ASSERT_TRUE(open.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("open"), "--tenant", "t2",
                          "--insecure", "--token", ""},
                         Env()));
  EXPECT_NE(open.line().find("auth=false"), std::string::npos) << open.line();
  httpc::Request r;
  r.url = open.base() + "/v0/whoami";
  auto res = client_.Do(r);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "{\"admin\":true,\"scopes\":[\"sync\"],\"tenant\":\"t2\"}\n");
}

TEST_P(ServerTest, PairingCodesAreSingleUse) {
  auto m = Call("POST", "/v0/pairing", kAdmin, "{\"ttl\":-5}");
  ASSERT_EQ(m.status, 200) << m.body;
  auto mj = *ParseJson(m.body, "mint");
  std::string code = mj["code"];
  EXPECT_EQ(m.body.substr(0, 9), "{\"code\":\"");
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  for (size_t i = 0; i < 9; ++i) {
    if (i != 4) {
      EXPECT_NE(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(code[i]), std::string::npos);
    }
  }
  EXPECT_NEAR(mj["expires"].get<int64_t>(), NowUnix() + 600, 2);
  std::string key = code.substr(0, 4) + code.substr(5);
  if (!Replicas()) {
    EXPECT_TRUE(std::filesystem::exists(store_ + "/t1/pairing/" + key + ".json"));
  }

  // Lower case with a blank instead of the dash: accepted once.
  std::string typed = ToLower(code.substr(0, 4)) + " " + ToLower(code.substr(5));
  std::string body =
      "{\"device_id\":\"dev-a\",\"name\":\"Mac\",\"platform\":\"darwin-arm64\","
      "\"code\":\"" +
      typed + "\"}";
  auto e = Call("POST", "/v0/devices", "", body);
  ASSERT_EQ(e.status, 200) << e.body;
  auto ej = *ParseJson(e.body, "enrol");
  std::string token = ej["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ej["tenant"], "t1");
  EXPECT_EQ(ej["status"], "active");
  EXPECT_FALSE(ej.contains("token_hash"));
  if (!Replicas()) {
    auto stored = *ParseJson(kest::testing::ReadAll(store_ + "/t1/devices/dev-a.json"), "rec");
    EXPECT_EQ(stored["token_hash"], Sha256Hex(token));
    EXPECT_EQ(kest::testing::FileMode(store_ + "/t1/devices/dev-a.json"), 0600);
  }

  auto again =
      Call("POST", "/v0/devices", "", "{\"device_id\":\"dev-b\",\"code\":\"" + code + "\"}");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            "{\"error\":\"Unauthorized\",\"message\":\"invalid or expired pairing code\"}\n");

  // A code for an id that is already enrolled: 409, and the code stays good.
  auto m2 = Call("POST", "/v0/pairing", kAdmin);
  std::string code2 = (*ParseJson(m2.body, "mint"))["code"];
  auto dup =
      Call("POST", "/v0/devices", "", "{\"device_id\":\"dev-a\",\"code\":\"" + code2 + "\"}");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "{\"error\":\"Conflict\",\"message\":\"device_id already enrolled\"}\n");

  // Bad ids and codes that cannot exist; nothing is touched.
  auto before = Tree(store_);
  struct {
    std::string body;
    int status;
    std::string message;
  } bad[] = {
      {"{\"device_id\":\"" + std::string(129, 'a') + "\",\"code\":\"" + code2 + "\"}", 400,
       "invalid device_id"},
      {"{\"device_id\":\".\",\"code\":\"" + code2 + "\"}", 400, "invalid device_id"},
      {"{\"device_id\":\"a/b\",\"code\":\"" + code2 + "\"}", 400, "invalid device_id"},
      {"{\"device_id\":\"a b\",\"code\":\"" + code2 + "\"}", 400, "invalid device_id"},
      {"{\"device_id\":\"dev-c\",\"code\":\"ABCD-EFGI\"}", 401, "invalid or expired pairing code"},
      {"{\"device_id\":\"dev-c\",\"code\":\"ABCD-EFG0\"}", 401, "invalid or expired pairing code"},
      {"{\"device_id\":\"dev-c\",\"code\":\"ABCD-EFG\"}", 401, "invalid or expired pairing code"},
      {"{\"device_id\":\"dev-c\",\"code\":\"ABCD-EFGHJ\"}", 401, "invalid or expired pairing code"},
      {"not json", 400, "bad json"},
      {"", 400, "bad json"},
  };
  for (const auto& c : bad) {
    auto r = Call("POST", "/v0/devices", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    auto j = ParseJson(r.body, "err");
    ASSERT_TRUE(j.ok()) << c.body;
    EXPECT_EQ((*j)["message"], c.message) << c.body;
  }
  EXPECT_EQ(Tree(store_), before);
  auto ok2 =
      Call("POST", "/v0/devices", "", "{\"device_id\":\"dev-c\",\"code\":\"" + code2 + "\"}");
  EXPECT_EQ(ok2.status, 200) << ok2.body;

  // An expired code answers 401 and is gone afterwards.
  if (!Replicas()) {
    kest::testing::WriteAll(store_ + "/t1/pairing/ABCDEFGH.json",
                            "{\"code\":\"ABCD-EFGH\",\"created\":1,\"expires\":2}");
    auto exp = Call("POST", "/v0/devices", "", "{\"device_id\":\"dev-d\",\"code\":\"ABCD-EFGH\"}");
    EXPECT_EQ(exp.status, 401);
    EXPECT_FALSE(std::filesystem::exists(store_ + "/t1/pairing/ABCDEFGH.json"));
  }

  // Minting needs a caller.
  EXPECT_EQ(Call("POST", "/v0/pairing").status, 401);
}

// A device that joined by code adds the next one: its codes are short-lived and few, the new
// record names it, and it can leave by revoking itself but not others.
TEST_P(ServerTest, AnEnrolledDeviceMintsCodesForItsTenant) {
  auto enrol = [&](const std::string& id, const std::string& code) {
    return Call("POST", "/v0/devices", "",
                "{\"device_id\":\"" + id + "\",\"name\":\"" + id + "\",\"code\":\"" + code + "\"}");
  };
  auto codeOf = [](const httpc::Response& m) -> std::string {
    auto j = ParseJson(m.body, "mint");
    return j.ok() && j->contains("code") ? (*j)["code"].get<std::string>() : "";
  };
  auto first = enrol("dev-a", codeOf(Call("POST", "/v0/pairing", kAdmin)));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string a = (*ParseJson(first.body, "a"))["token"];

  auto m = Call("POST", "/v0/pairing", a, "{\"ttl\":86400}");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_NEAR((*ParseJson(m.body, "m"))["expires"].get<int64_t>(), NowUnix() + kDeviceCodeTTL, 2);
  auto second = enrol("dev-b", codeOf(m));
  ASSERT_EQ(second.status, 200) << second.body;
  std::string b = (*ParseJson(second.body, "b"))["token"];
  EXPECT_EQ(Call("GET", "/v0/whoami", b).status, 200);
  if (!Replicas()) {
    auto list = *ParseJson(Call("GET", "/v0/devices", b).body, "list");
    std::map<std::string, std::string> by;
    for (const auto& d : list) by[d["device_id"]] = d.value("paired_by", "");
    EXPECT_EQ(by["dev-a"], "");  // the admin's code
    EXPECT_EQ(by["dev-b"], "dev-a");
  }

  // A few codes per device and window: the next is held back, the admin is not. (Replicas
  // count each on their own.)
  if (!Replicas()) {
    for (int i = 1; i < kDeviceMintsPerWindow; ++i)
      EXPECT_EQ(Call("POST", "/v0/pairing", a).status, 200) << i;
    auto held = Call("POST", "/v0/pairing", a);
    EXPECT_EQ(held.status, 429) << held.body;
    EXPECT_NE(held.Header("Retry-After"), "");
    EXPECT_EQ(Call("POST", "/v0/pairing", b).status, 200);
    EXPECT_EQ(Call("POST", "/v0/pairing", kAdmin).status, 200);
  }

  // Revoking: never another device, always itself.
  EXPECT_EQ(Call("DELETE", "/v0/devices/dev-a", b).status, 403);
  EXPECT_EQ(Call("DELETE", "/v0/devices/dev-b", b).status, 200);
  EXPECT_EQ(Call("GET", "/v0/whoami", b).status, 401);
  EXPECT_EQ(Call("GET", "/v0/whoami", a).status, 200);
}

TEST_P(ServerTest, RacingEnrolmentsWithOneCodeHaveOneWinner) {
  auto m = Call("POST", "/v0/pairing", kAdmin);
  std::string code = (*ParseJson(m.body, "mint"))["code"];
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      httpc::Client c;
      httpc::Request r;
      r.method = "POST";
      r.url = srv_.base() + "/v0/devices";
      r.body = "{\"device_id\":\"racer-" + std::to_string(i) + "\",\"code\":\"" + code + "\"}";
      auto res = c.Do(r);
      if (res.ok() && res->status == 200) ++ok;
      if (res.ok() && res->status == 401) ++refused;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST_P(ServerTest, JwtEnrolmentAndChecksInOrder) {
  int64_t now = NowUnix();
  std::string body = "{\"device_id\":\"jwt-dev\",\"name\":\"Box\"}";
  struct {
    std::string jwt;
    int status;
    std::string message;  // "" = success
  } cases[] = {
      {MakeJWT("{\"alg\":\"HS256\",\"typ\":\"JWT\"}", Claims("t1", now - 59)), 200, ""},
      {MakeJWT("{\"alg\":\"HS256\"}", Claims("other", now + 600)), 403, "tenant mismatch"},
      // Failing JWTs fall back to the token check, which finds nothing.
      {MakeJWT("{\"alg\":\"HS256\"}", Claims("t1", now - 61)), 401,
       "need a pairing code or a valid token"},
      {MakeJWT("{\"alg\":\"none\"}", Claims("t1", now + 600)), 401,
       "need a pairing code or a valid token"},
      {MakeJWT("{\"alg\":\"HS256\"}", Claims("t1", now + 600), "other-secret"), 401,
       "need a pairing code or a valid token"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v0/devices", c.jwt, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = *ParseJson(r.body, "answer");
    if (c.message.empty()) {
      EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
      EXPECT_EQ(j["tenant"], "t1");
      EXPECT_EQ(j["name"], "Box");
    } else {
      EXPECT_EQ(j["message"], c.message);
    }
  }
  // The JWT check needs a valid device_id.
  auto bad = Call("POST", "/v0/devices", cases[0].jwt, "{\"device_id\":\"x/y\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ((*ParseJson(bad.body, "b"))["message"], "invalid device_id");
}

TEST_P(ServerTest, JwtEnrolsOnceAndOnlyItsSubjectsDevices) {
  const int64_t now = NowUnix();
  const std::string h = "{\"alg\":\"HS256\"}";
  auto jwt = [&](const std::string& sub, const std::string& jti, int64_t iat, int64_t exp) {
    return MakeJWT(h, Claims("t1", exp, sub, iat, jti));
  };
  std::string paired = Enrol("paired");
  std::string once = jwt("u1", "once", now, now + 600);
  std::string first_token;
  struct {
    std::string what, jwt, device;
    int status;
    std::string message;  // "" = enrolled
  } cases[] = {
      {"new id for u1", once, "mine", 200, ""},
      {"same jti again", once, "mine-2", 401, "jwt already used"},
      {"own active device again", jwt("u1", "j2", now, now + 600), "mine", 200, ""},
      {"another subject's device", jwt("u2", "j3", now, now + 600), "mine", 403,
       "device_id is enrolled by someone else"},
      {"device paired by code", jwt("u1", "j4", now, now + 600), "paired", 403,
       "device_id is enrolled by someone else"},
      {"no jti", jwt("u1", "-", now, now + 600), "new-1", 401, "jwt has no id (jti)"},
      {"no subject", jwt("", "j5", now, now + 600), "new-1", 401, "jwt has no subject (sub)"},
      {"exp at the 64-bit maximum", jwt("u1", "j6", now, std::numeric_limits<int64_t>::max()),
       "new-1", 401, "jwt expiry too far ahead (exp)"},
      {"exp a day and more after iat", jwt("u1", "j7", now, now + kJwtMaxLifetime + 120), "new-1",
       401, "jwt expiry too far ahead (exp)"},
      {"iat a year ahead", jwt("u1", "j8", now + 365 * 86400, now + 365 * 86400 + 600), "new-1",
       401, "jwt issued in the future (iat)"},
      {"iat within the skew", jwt("u1", "j9", now + 30, now + 600), "new-2", 200, ""},
      {"exp a day after iat", jwt("u1", "j10", now, now + kJwtMaxLifetime), "new-3", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v0/devices", c.jwt, "{\"device_id\":\"" + c.device + "\"}");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto j = *ParseJson(r.body, "answer");
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message) << c.what;
      continue;
    }
    std::string token = j.value("token", "");
    ASSERT_EQ(token.size(), 64u) << c.what;
    if (c.device != "mine") continue;
    // A re-enrolment replaces the device's token.
    if (!first_token.empty()) {
      EXPECT_NE(token, first_token);
      EXPECT_EQ(Call("GET", "/v0/whoami", first_token).status, 401);
      EXPECT_EQ(Call("GET", "/v0/whoami", token).status, 200);
    }
    first_token = token;
  }
  EXPECT_EQ(Call("GET", "/v0/whoami", paired).status, 200);
  EXPECT_FALSE(std::filesystem::exists(store_ + "/t1/devices/new-1.json"));

  // A revoked device comes back neither by JWT nor by pairing code.
  ASSERT_EQ(Call("DELETE", "/v0/devices/mine", kAdmin).status, 200);
  auto m = Call("POST", "/v0/pairing", kAdmin);
  std::string code = (*ParseJson(m.body, "mint"))["code"];
  for (const auto& [auth, body] : std::vector<std::pair<std::string, std::string>>{
           {jwt("u1", "j11", now, now + 600), "{\"device_id\":\"mine\"}"},
           {"", "{\"device_id\":\"mine\",\"code\":\"" + code + "\"}"}}) {
    auto r = Call("POST", "/v0/devices", auth, body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.body,
              "{\"error\":\"Forbidden\",\"message\":\"device is revoked; enrol it under a new "
              "device_id\"}\n");
  }
  if (!Replicas()) {
    auto rec = *ParseJson(kest::testing::ReadAll(store_ + "/t1/devices/mine.json"), "rec");
    EXPECT_EQ(rec["status"], "revoked");
    EXPECT_EQ(rec["subject"], "u1");
  }

  // Used ids outlive a restart.
  srv_.Stop();
  Servers again{GetParam()};
  auto env = Env();
  env["KEST_JWT_SECRET"] = kSecret;
  ASSERT_TRUE(
      again.Start({"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin},
                  env, dir_.path()))
      << again.line();
  httpc::Request r;
  r.method = "POST";
  r.url = again.base() + "/v0/devices";
  r.body = "{\"device_id\":\"mine-3\"}";
  r.headers.push_back({"Authorization", "Bearer " + once});
  auto replay = client_.Do(r);
  ASSERT_TRUE(replay.ok()) << replay.message();
  EXPECT_EQ(replay->status, 401);
  EXPECT_EQ((*ParseJson(replay->body, "replay"))["message"], "jwt already used");
}

TEST_P(ServerTest, PairingTtlIsCapped) {
  for (const std::string ttl : {"86401", "1000000000000", "9223372036854775807"}) {
    auto m = Call("POST", "/v0/pairing", kAdmin, "{\"ttl\":" + ttl + "}");
    ASSERT_EQ(m.status, 200) << m.body;
    auto mj = *ParseJson(m.body, "mint");
    EXPECT_NEAR(mj["expires"].get<int64_t>(), NowUnix() + kMaxPairingTTL, 2) << ttl;
    std::string code = mj["code"];
    if (Replicas()) continue;
    auto stored = *ParseJson(kest::testing::ReadAll(store_ + "/t1/pairing/" + code.substr(0, 4) +
                                                    code.substr(5) + ".json"),
                             "code");
    EXPECT_EQ(stored["expires"], mj["expires"]) << ttl;
  }
  // A code on disk that claims a longer life is refused.
  kest::testing::WriteAll(store_ + "/t1/pairing/ABCDEFGH.json",
                          "{\"code\":\"ABCD-EFGH\",\"created\":" + std::to_string(NowUnix()) +
                              ",\"expires\":9223372036854775807}");
  auto r = Call("POST", "/v0/devices", "", "{\"device_id\":\"d\",\"code\":\"ABCD-EFGH\"}");
  EXPECT_EQ(r.status, 401);
}

TEST_P(ServerTest, WrongPairingCodesAreHeldBackPerAddress) {
  auto m = Call("POST", "/v0/pairing", kAdmin);
  std::string code = (*ParseJson(m.body, "mint"))["code"];
  for (int i = 0; i < kPairingFailuresPerWindow; ++i) {
    auto r = Call("POST", "/v0/devices", "", "{\"device_id\":\"d\",\"code\":\"ABCD-EFGH\"}");
    EXPECT_EQ(r.status, 401) << i;
  }
  // Held back: a good code too is not tried, and stays good.
  for (const std::string& c : {std::string("ABCD-EFGH"), code}) {
    auto r = Call("POST", "/v0/devices", "", "{\"device_id\":\"d\",\"code\":\"" + c + "\"}");
    EXPECT_EQ(r.status, 429) << c;
    int64_t wait = std::stoll("0" + r.Header("Retry-After"));
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, kPairingFailureWindow);
    EXPECT_EQ(r.body,
              "{\"error\":\"Too Many Requests\",\"message\":\"too many failed pairing codes; "
              "try again in " +
                  std::to_string(wait) + " s\"}\n");
  }
  std::string key = code.substr(0, 4) + code.substr(5);
  if (!Replicas()) {
    EXPECT_TRUE(std::filesystem::exists(store_ + "/t1/pairing/" + key + ".json"));
  }
  // Other ways in are not held back.
  EXPECT_EQ(Call("GET", "/v0/whoami", kAdmin).status, 200);
  EXPECT_EQ(
      Call("POST", "/v0/devices", MakeJWT("{\"alg\":\"HS256\"}", Claims("t1", NowUnix() + 600)),
           "{\"device_id\":\"by-jwt\"}")
          .status,
      200);
}

TEST_P(ServerTest, DeviceUpdatesAndRevocation) {
  std::string a = Enrol("dev-a", "Alpha");
  std::string b = Enrol("dev-b", "Beta");
  auto me = Call("GET", "/v0/whoami", a);
  EXPECT_EQ(me.body,
            "{\"admin\":false,\"device_id\":\"dev-a\",\"scopes\":[\"sync\"],\"tenant\":\"t1\"}\n");

  // A device updates its own record; an empty name keeps the stored one; no token is issued.
  auto up = Call("POST", "/v0/devices", a, "{\"name\":\"\",\"last_project\":\"proj\"}");
  EXPECT_EQ(up.status, 200) << up.body;
  auto uj = *ParseJson(up.body, "up");
  EXPECT_EQ(uj["name"], "Alpha");
  EXPECT_EQ(uj["last_project"], "proj");
  EXPECT_FALSE(uj.contains("token"));
  auto other = Call("POST", "/v0/devices", a, "{\"device_id\":\"dev-b\",\"name\":\"x\"}");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ((*ParseJson(other.body, "o"))["message"], "a device may only update its own record");
  auto noid = Call("POST", "/v0/devices", kAdmin, "{\"name\":\"x\"}");
  EXPECT_EQ(noid.status, 400);
  EXPECT_EQ((*ParseJson(noid.body, "n"))["message"], "device_id required");

  // A holds a lease in two projects.
  EXPECT_EQ(Call("POST", "/v0/projects/p1/leases/s1", a).status, 200);
  EXPECT_EQ(Call("POST", "/v0/projects/p2/leases/s2", a).status, 200);
  EXPECT_EQ(Call("POST", "/v0/projects/p2/leases/s3", b).status, 200);

  EXPECT_EQ(Call("DELETE", "/v0/devices/dev-a", b).status, 403);
  EXPECT_EQ(Call("DELETE", "/v0/devices/dev-a").status, 401);
  EXPECT_EQ(Call("DELETE", "/v0/devices/nobody", kAdmin).status, 404);
  auto rv = Call("DELETE", "/v0/devices/dev-a", kAdmin);
  EXPECT_EQ(rv.status, 200);
  EXPECT_EQ((*ParseJson(rv.body, "rv"))["status"], "revoked");

  EXPECT_EQ(Call("GET", "/v0/whoami", a).status, 401);
  EXPECT_EQ(Call("GET", "/v0/projects/p1/sessions", a).status, 401);
  auto list = Call("GET", "/v0/devices", b);
  auto lj = *ParseJson(list.body, "list");
  ASSERT_EQ(lj.size(), 2u);
  EXPECT_EQ(lj[0]["device_id"], "dev-a");
  EXPECT_EQ(lj[0]["status"], "revoked");
  EXPECT_EQ(list.body.find("token"), std::string::npos);
  EXPECT_EQ(Call("GET", "/v0/projects/p1/leases/s1", b).status, 204);
  EXPECT_EQ(Call("GET", "/v0/projects/p2/leases/s2", b).status, 204);
  EXPECT_EQ(Call("GET", "/v0/projects/p2/leases/s3", b).status, 200);
}

TEST_P(ServerTest, LeasesPerDevice) {
  std::string a = Enrol("dev-a");
  std::string b = Enrol("dev-b");
  // Empty body, device token: taken for the caller with ttl 900; a body naming someone else is
  // ignored for a device token.
  auto t = Call("POST", "/v0/projects/p/leases/s", a, "{\"device\":\"dev-b\"}");
  ASSERT_EQ(t.status, 200) << t.body;
  auto tj = *ParseJson(t.body, "lease");
  EXPECT_EQ(tj["device"], "dev-a");
  EXPECT_EQ(tj["ttl"], 900);
  EXPECT_EQ(t.body.substr(0, 25), "{\"device\":\"dev-a\",\"since\"");

  auto c = Call("POST", "/v0/projects/p/leases/s", b, "not json");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ((*ParseJson(c.body, "c"))["device"], "dev-a");

  auto rel = Call("DELETE", "/v0/projects/p/leases/s", b);
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(rel.body, "{\"status\":\"released\"}\n");
  EXPECT_EQ(Call("GET", "/v0/projects/p/leases/s", b).status, 200);

  auto renew = Call("POST", "/v0/projects/p/leases/s", a, "{\"ttl\":60}");
  auto rj = *ParseJson(renew.body, "renew");
  EXPECT_EQ(rj["since"], tj["since"]);
  EXPECT_EQ(rj["ttl"], 60);

  // An admin acts for the device named in the body; ttl -1 is stored and never blocks.
  auto adm = Call("POST", "/v0/projects/p/leases/x", kAdmin, "{\"device\":\"dev-b\",\"ttl\":-1}");
  EXPECT_EQ(adm.status, 200);
  EXPECT_EQ((*ParseJson(adm.body, "adm"))["ttl"], -1);
  auto list = Call("GET", "/v0/projects/p/leases", a);
  auto lj = *ParseJson(list.body, "list");
  ASSERT_EQ(lj.size(), 1u) << list.body;
  EXPECT_EQ(lj[0]["sessionId"], "s");
  EXPECT_EQ(Call("POST", "/v0/projects/p/leases/x", a).status, 200);

  EXPECT_EQ(Call("DELETE", "/v0/projects/p/leases/s", a).status, 200);
  EXPECT_EQ(Call("GET", "/v0/projects/p/leases/s", a).status, 204);
  EXPECT_EQ(Call("GET", "/v0/projects/never/leases", a).body, "[]\n");
}

TEST_P(ServerTest, ConcurrentTakesOfOneLeaseHaveOneWinner) {
  constexpr int kN = 24;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      httpc::Client c;
      httpc::Request r;
      r.method = "POST";
      r.url = srv_.base() + "/v0/projects/p/leases/hot";
      r.headers = {{"Authorization", std::string("Bearer ") + kAdmin}};
      r.body = "{\"device\":\"d" + std::to_string(i) + "\"}";
      auto res = c.Do(r);
      if (res.ok() && res->status == 200) ++won;
      if (res.ok() && res->status == 409) ++lost;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kN - 1);
}

TEST_P(ServerTest, SessionFilesStoredAndFetched) {
  std::string tok = Enrol("dev-a");
  auto put = Call("PUT", "/v0/projects/p1/sessions/s1.jsonl", tok, "line\n",
                  {{"X-Modified-Unix", "1700000000"}});
  EXPECT_EQ(put.status, 200);
  // The answer names the version the upload made: the listing shows the same tag.
  auto pj = *ParseJson(put.body, "put");
  EXPECT_EQ(pj["modified"], 1700000000);
  EXPECT_EQ(pj["name"], "s1.jsonl");
  ASSERT_TRUE(pj.contains("version")) << put.body;
  std::string version = pj["version"].get<std::string>();
  EXPECT_FALSE(version.empty());
  auto nested = Call("PUT", "/v0/projects/p1/sessions/s1/tool/out.txt", tok, "x",
                     {{"X-Modified-Unix", "bogus"}});
  auto nj = *ParseJson(nested.body, "n");
  EXPECT_NEAR(nj["modified"].get<int64_t>(), NowUnix(), 2);

  EXPECT_EQ(Call("GET", "/v0/projects/p1/sessions", tok).body,
            "[{\"Name\":\"s1.jsonl\",\"Size\":5,\"ModTime\":1700000000,\"Version\":\"" + version +
                "\"}]\n");
  auto all = *ParseJson(Call("GET", "/v0/projects/p1/sessions?nested=1", tok).body, "all");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["Name"], "s1/tool/out.txt");
  EXPECT_EQ(Call("GET", "/v0/projects/none/sessions", tok).body, "[]\n");

  auto get = Call("GET", "/v0/projects/p1/sessions/s1.jsonl", tok);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "line\n");
  EXPECT_EQ(get.Header("Content-Type"), "application/octet-stream");
  auto miss = Call("GET", "/v0/projects/p1/sessions/nope.jsonl", tok);
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "{\"error\":\"Not Found\",\"message\":\"not found\"}\n");

  // A file the store has but cannot read is a failure, and the sync client hears it as one,
  // while a missing file is "none" to it.
  transport::KestHTTP kh(srv_.base(), tok, "dev-a");
  if (!Replicas()) {
    std::string loop = store_ + "/t1/p1/sessions/loop.jsonl";
    ASSERT_EQ(::symlink("loop.jsonl", loop.c_str()), 0);
    auto bad = Call("GET", "/v0/projects/p1/sessions/loop.jsonl", tok);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.body.rfind("{\"error\":\"Internal Server Error\",", 0), 0u) << bad.body;
    EXPECT_EQ(kh.OpenRemote("t1", "p1", "loop.jsonl").message(),
              "fetch loop.jsonl: 500 Internal Server Error");
  }
  auto none = kh.OpenRemote("t1", "p1", "nope.jsonl");
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none->has_value());
}

// Sends raw bytes (paths curl would clean) and answers the status.
int RawStatus(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  (void)!::write(fd, request.data(), request.size());
  char buf[256] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 12) return -1;
  return std::atoi(buf + 9);
}

TEST_P(ServerTest, BadNamesTouchNothing) {
  std::string auth = std::string("Authorization: Bearer ") + kAdmin + "\r\n";
  ASSERT_EQ(Call("PUT", "/v0/projects/p/sessions/keep.jsonl", kAdmin, "old").status, 200);
  kest::testing::WriteAll(dir_.Sub("outside.jsonl"), "outside");
  auto before = Tree(store_);
  std::string pids[] = {"..", "%2e%2e", ".", "%2F", "a%2Fb", "a%5Cb", "%00", ""};
  std::string names[] = {"",
                         "..",
                         "%2e%2e/x",
                         "a//b",
                         "a/./b",
                         "a/",
                         "../../outside.jsonl",
                         "%2e%2e%2f%2e%2e%2foutside.jsonl",
                         "%ff.jsonl",
                         "a%00.jsonl"};
  for (const auto& pid : pids) {
    for (std::string path : {"/v0/projects/" + pid + "/sessions/x.jsonl",
                             "/v0/projects/" + pid + "/sessions", "/v0/projects/" + pid + "/chats",
                             "/v0/projects/" + pid + "/leases/s", "/v0/projects/p/leases/" + pid}) {
      for (std::string method : {"GET", "PUT", "POST", "DELETE"}) {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + auth +
                          "Content-Length: 3\r\nConnection: close\r\n\r\nnew";
        int st = RawStatus(srv_.port(), req);
        EXPECT_TRUE(st == 400 || st == 405) << method << " " << path << " -> " << st;
      }
    }
  }
  for (const auto& name : names) {
    for (std::string method : {"GET", "PUT"}) {
      std::string req = method + " /v0/projects/p/sessions/" + name + " HTTP/1.1\r\nHost: x\r\n" +
                        auth + "Content-Length: 3\r\nConnection: close\r\n\r\nnew";
      EXPECT_EQ(RawStatus(srv_.port(), req), 400) << method << " " << name;
    }
  }
  auto empty = Call("PUT", "/v0/projects/p/sessions/", kAdmin, "x");
  EXPECT_EQ(empty.body, "{\"error\":\"Bad Request\",\"message\":\"invalid name\"}\n");
  EXPECT_EQ(Tree(store_), before);
  EXPECT_EQ(kest::testing::ReadAll(dir_.Sub("outside.jsonl")), "outside");
  EXPECT_EQ(Call("GET", "/v0/projects/p/sessions/keep.jsonl", kAdmin).body, "old");

  // Headers too large: refused, nothing stored.
  httpc::Headers big = {{"X-Pad", std::string(100000, 'a')}};
  auto r = Call("PUT", "/v0/projects/p/sessions/keep.jsonl", kAdmin, "new", big);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(Call("GET", "/v0/projects/p/sessions/keep.jsonl", kAdmin).body, "old");
}

TEST_P(ServerTest, AbortedUploadKeepsTheOldFile) {
  ASSERT_EQ(Call("PUT", "/v0/projects/p/sessions/s.jsonl", kAdmin, "old content").status, 200);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv_.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = std::string("PUT /v0/projects/p/sessions/s.jsonl HTTP/1.1\r\nHost: x\r\n") +
                    "Authorization: Bearer " + kAdmin + "\r\nContent-Length: 10000000\r\n\r\n" +
                    std::string(200000, 'n');
  (void)!::write(fd, req.data(), req.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
  std::string tmp = store_ + "/t1/p/sessions/s.jsonl.tmp";
  for (int i = 0; i < 100 && std::filesystem::exists(tmp); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(Call("GET", "/v0/projects/p/sessions/s.jsonl", kAdmin).body, "old content");
}

TEST_P(ServerTest, ConcurrentPutsOfOneNameLeaveOneWholeBody) {
  constexpr int kN = 6;
  std::vector<std::string> bodies;
  for (int i = 0; i < kN; ++i) bodies.push_back(std::string(2 << 20, static_cast<char>('a' + i)));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      httpc::Client c;
      httpc::Request r;
      r.method = "PUT";
      r.url = srv_.base() + "/v0/projects/p/sessions/same.jsonl";
      r.headers = {{"Authorization", std::string("Bearer ") + kAdmin}};
      r.body = bodies[i];
      auto res = c.Do(r);
      if (res.ok() && res->status == 200) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kN);
  std::string got = Replicas() ? Call("GET", "/v0/projects/p/sessions/same.jsonl", kAdmin).body
                               : kest::testing::ReadAll(store_ + "/t1/p/sessions/same.jsonl");
  bool whole = false;
  for (const auto& b : bodies) whole = whole || got == b;
  EXPECT_TRUE(whole);
}

TEST_P(ServerTest, ProjectAndChatViews) {
  std::string a = Enrol("dev-a", "Alpha");
  auto put = [&](const std::string& pid, const std::string& name, const std::string& body,
                 int64_t t) {
    ASSERT_EQ(Call("PUT", "/v0/projects/" + pid + "/sessions/" + name, a, body,
                   {{"X-Modified-Unix", std::to_string(t)}})
                  .status,
              200);
  };
  put("p1", "aaaaaaaa-1111.jsonl", "{}\n", 1714555800);
  put("p1", "aaaaaaaa-1111.thread.json",
      "{\"sid\":\"aaaaaaaa-1111\",\"customTitle\":\"  \",\"aiTitle\":\"AI <t>\",\"cwd\":"
      "\"/Users/me/app\"}",
      1714555000);
  put("p1", "bbb.jsonl", "{}\n", 1714550000);
  put("p1", "bbb.thread.json", "{\"customTitle\":\" Mine \"}", 1714550000);
  put("p1", "ccccccccc.jsonl", "{}\n", 1714550000);
  put("p1", "hid.jsonl", "{}\n", 1714550000);
  put("p1", "hid.tombstone.json", "{\"action\":\"archived\"}", 1714550000);
  put("p1", "bad.jsonl", "{}\n", 1714550000);
  put("p1", "bad.tombstone.json", "not json", 1714550000);
  put("p1", "back.jsonl", "{}\n", 1714550000);
  put("p1", "back.tombstone.json", "{\"action\":\"restored\"}", 1714550000);
  put("p1", "sub/deep.jsonl", "{}\n", 1714559999);
  put("p2", "x.jsonl", "{}\n", 1714550000);                       // no thread file: not listed
  std::filesystem::create_directories(store_ + "/t1/p3/leases");  // no sessions: not a project

  EXPECT_EQ(Call("POST", "/v0/projects/p1/leases/bbb", a).status, 200);
  EXPECT_EQ(
      Call("POST", "/v0/projects/p1/leases/ccccccccc", kAdmin, "{\"device\":\"gone\"}").status,
      200);
  EXPECT_EQ(Call("POST", "/v0/projects/p1/leases/back", kAdmin, "{\"device\":\"dev-a\",\"ttl\":-1}")
                .status,
            200);

  auto projects = Call("GET", "/v0/projects", a);
  EXPECT_EQ(projects.body,
            "{\"projects\":[{\"project_id\":\"p1\",\"name\":\"app\",\"folder\":\"/Users/me/app\","
            "\"sessions\":4,\"updated_at\":\"2024-05-01T09:30:00Z\"}],\"tenant\":\"t1\"}\n");

  auto chats = Call("GET", "/v0/projects/p1/chats", a);
  EXPECT_EQ(chats.body,
            "{\"chats\":["
            "{\"sid\":\"aaaaaaaa-1111\",\"title\":\"AI \\u003ct\\u003e\",\"held\":false,"
            "\"updatedAt\":\"2024-05-01T09:30:00Z\"},"
            "{\"sid\":\"back\",\"title\":\"back\",\"held\":false,"
            "\"updatedAt\":\"2024-05-01T07:53:20Z\"},"
            "{\"sid\":\"bbb\",\"title\":\" Mine \",\"held\":true,\"byDevice\":\"dev-a\","
            "\"deviceName\":\"Alpha\",\"updatedAt\":\"2024-05-01T07:53:20Z\"},"
            "{\"sid\":\"ccccccccc\",\"title\":\"cccccccc\",\"held\":true,\"byDevice\":\"gone\","
            "\"updatedAt\":\"2024-05-01T07:53:20Z\"}"
            "],\"projectId\":\"p1\",\"tenant\":\"t1\"}\n");
  EXPECT_EQ(Call("GET", "/v0/projects/never/chats", a).body,
            "{\"chats\":[],\"projectId\":\"never\",\"tenant\":\"t1\"}\n");
}

}  // namespace
}  // namespace kest::server

namespace kest::server {
namespace {

// The project record: each device writes its own entry, every device reads them all, and a
// project linked before its first chat is listed by it.
TEST_P(ServerTest, ProjectRecordsEachDeviceWritesItsOwn) {
  std::string a = Enrol("dev-a", "Alpha");
  const std::string entry =
      R"({"name":"app","folder":"/Users/anna/app","home_folder":"app",)"
      R"("git_remote":"https://anna:tok-9@git.example/app.git","git_path":".","updated":5})";
  if (Replicas()) {
    EXPECT_EQ(Call("PUT", "/v0/projects/p1/devices/dev-a", a, entry).status, 501);
    return;
  }
  EXPECT_EQ(Call("PUT", "/v0/projects/p1/devices/dev-a", a, entry).status, 200);
  auto other = Call("PUT", "/v0/projects/p1/devices/dev-b", a, entry);
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(Call("PUT", "/v0/projects/p1/devices/dev-b", kAdmin, entry).status, 200);
  EXPECT_EQ(Call("PUT", "/v0/projects/p1/devices/dev-a", a, "not json").status, 400);
  EXPECT_EQ(Call("PUT", "/v0/projects/p1/devices/a%5Cb", kAdmin, entry).status, 400);

  auto records = Call("GET", "/v0/project-records", a);
  ASSERT_EQ(records.status, 200) << records.body;
  EXPECT_EQ(records.body.find("tok-9"), std::string::npos) << records.body;
  auto j = *ParseJson(records.body, "records");
  ASSERT_EQ(j["projects"].size(), 1u);
  EXPECT_EQ(j["projects"][0]["project_id"], "p1");
  EXPECT_EQ(j["projects"][0]["name"], "app");
  ASSERT_EQ(j["projects"][0]["devices"].size(), 2u);
  EXPECT_EQ(j["projects"][0]["devices"][0]["device_id"], "dev-a");
  EXPECT_EQ(j["projects"][0]["devices"][0]["git_remote"], "https://git.example/app.git");

  auto one = Call("GET", "/v0/projects/p1/devices", a);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ((*ParseJson(one.body, "devices"))["devices"].size(), 2u);

  // No chat yet: the project is listed by its record.
  auto list = Call("GET", "/v0/projects", a);
  ASSERT_EQ(list.status, 200);
  auto lj = *ParseJson(list.body, "projects");
  ASSERT_EQ(lj["projects"].size(), 1u);
  EXPECT_EQ(lj["projects"][0]["name"], "app");
  EXPECT_EQ(lj["projects"][0]["sessions"], 0);
  EXPECT_EQ(lj["projects"][0]["devices"].size(), 2u);
}

// The change mark: every write a device's sync or status reacts to gives another mark, reads
// and another tenant's writes give the same one, and any device of the tenant reads the same.
TEST_P(ServerTest, TheChangeMarkMovesWithEveryWriteAndNothingElse) {
  std::string a = Enrol("dev-a");
  std::string b = Enrol("dev-b");
  auto mark = [&](const std::string& token) {
    auto r = Call("GET", "/v0/changes", token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = ParseJson(r.body, "changes");
    return j.ok() && j->contains("mark") ? j->at("mark").get<std::string>() : std::string();
  };
  EXPECT_EQ(Call("GET", "/v0/changes").status, 401);
  ASSERT_EQ(mark(a).size(), 64u);
  EXPECT_EQ(mark(a), mark(b));
  EXPECT_EQ(mark(a), mark(kAdmin));

  auto put = [&](const std::string& pid, const std::string& name, const std::string& body) {
    EXPECT_EQ(Call("PUT", "/v0/projects/" + pid + "/sessions/" + name, a, body,
                   {{"X-Modified-Unix", "1714550000"}})
                  .status,
              200);
  };
  // Another tenant's server over the same folder store.
  kest::testing::LiveServer other;
  auto otherPut = [&] {
    if (other.base().empty()) {
      ASSERT_TRUE(other.Start(
          {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t2", "--token", kAdmin}, Env()))
          << other.line();
    }
    httpc::Request r;
    r.method = "PUT";
    r.url = other.base() + "/v0/projects/p1/sessions/elsewhere.jsonl";
    r.body = "{}\n";
    r.headers = {{"Authorization", std::string("Bearer ") + kAdmin}};
    auto res = client_.Do(r);
    ASSERT_TRUE(res.ok() && res->status == 200) << res.message();
  };
  const std::string entry = R"({"name":"app","folder":"/Users/anna/app","updated":5})";
  struct Step {
    const char* what;
    std::function<void()> act;
    bool changes;
    bool folder_only;
  };
  const std::vector<Step> steps = {
      {"a new chat", [&] { put("p1", "s1.jsonl", "{}\n"); }, true, false},
      {"reads",
       [&] {
         Call("GET", "/v0/projects/p1/sessions", b);
         Call("GET", "/v0/projects/p1/sessions/s1.jsonl", b);
         Call("GET", "/v0/projects/p1/leases", b);
       },
       false, false},
      {"the chat grows", [&] { put("p1", "s1.jsonl", "{}\n{}\n"); }, true, false},
      {"the same bytes written again", [&] { put("p1", "s1.jsonl", "{}\n{}\n"); }, true, false},
      {"a chat in another project", [&] { put("p2", "s2.jsonl", "{}\n"); }, true, false},
      {"archived", [&] { put("p1", "s1.tombstone.json", R"({"action":"archived"})"); }, true,
       false},
      {"restored", [&] { put("p1", "s1.tombstone.json", R"({"action":"restored"})"); }, true,
       false},
      {"a lease taken", [&] { Call("POST", "/v0/projects/p1/leases/s1", b); }, true, false},
      {"a lease refused", [&] { Call("POST", "/v0/projects/p1/leases/s1", a); }, false, false},
      {"the lease renewed", [&] { Call("POST", "/v0/projects/p1/leases/s1", b, "{\"ttl\":60}"); },
       true, false},
      {"a release by another device", [&] { Call("DELETE", "/v0/projects/p1/leases/s1", a); },
       false, false},
      {"the lease released", [&] { Call("DELETE", "/v0/projects/p1/leases/s1", b); }, true, false},
      {"a project record", [&] { Call("PUT", "/v0/projects/p1/devices/dev-a", a, entry); }, true,
       true},
      {"another tenant's chat", otherPut, false, true},
  };
  std::string before = mark(a);
  for (const auto& s : steps) {
    if (s.folder_only && Replicas()) continue;
    s.act();
    std::string after = mark(b);
    EXPECT_EQ(after != before, s.changes) << s.what;
    EXPECT_EQ(mark(a), after) << s.what << ": asked again";
    before = after;
  }
  other.Stop();
}

}  // namespace
}  // namespace kest::server
