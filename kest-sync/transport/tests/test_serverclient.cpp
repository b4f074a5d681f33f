/*
 * Checks how ServerClient turns statuses, bodies and dead connections into values or typed errors,
 * and which credentials and bodies its requests carry. The fixture's fake server answers from a
 * table keyed by method and escaped target; a test fills it with On, calls the client, then reads
 * the request back through Last. Table-driven tests rewrite the same keys for each row, so a call
 * must finish before the next row is set. Operations differ in what they accept: a 404 is an
 * answer for some and an error for others.
 */
#include "transport/serverclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/text.h"
#include "testing/fake_server.h"

namespace kest::transport {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

FakeReply J(int status, const std::string& body) {
  return FakeReply::Json(status, HttpStatusText(status), body);
}

// A loopback port where nothing listens.
std::string deadBase() {
  // Port 0 in the zeroed address makes the kernel pick a free port, and getsockname reads the
  // choice back into the same struct. The socket never listens and is closed before returning, so
  // a later connect is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Passed in as the buffer size and overwritten with the size of the address returned.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class ServerClientTest : public ::testing::Test {
 protected:
  void On(const std::string& key, FakeReply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[key] = std::move(r);
  }
  // Needs at least one request to have arrived. It returns a copy, so a later request can't change
  // it.
  FakeRequest Last() { return srv_.Requests().back(); }

  // The lock and the table are declared before srv_, whose handler uses them, so they outlive the
  // server on destruction.
  std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  FakeServer srv_{[this](const FakeRequest& q) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = replies_.find(q.method + " " + q.target);
    return it == replies_.end() ? J(418, "{}") : it->second;
  }};
  // The extra slashes have to be trimmed by the client: left in place, they would give targets
  // such as "///v0/devices", which match no key and answer 418.
  ServerClient client_{srv_.Base() + "//", "dev-token"};
};

TEST_F(ServerClientTest, ErrorStatusesCarryTheirCodeAndTheUsersText) {
  // Each row is served to three operations, which share the error code but word the message
  // differently. An empty whoami text expects success without a value.
  struct Case {
    int status;
    std::string body;
    ErrorCode code;
    std::string call, whoami, enroll;  // the message of each operation
  } cases[] = {
      {400, R"({"message":"bad ttl"})", ErrorCode::kInvalid, "GET /v0/devices: bad ttl",
       "whoami: 400 Bad Request", "enroll failed: bad ttl"},
      {401, "{}", ErrorCode::kUnauthorized, "GET /v0/devices: 401 Unauthorized",
       "unauthorized: server rejected the token", "enroll failed: 401 Unauthorized"},
      {403, R"({"message":"admin only"})", ErrorCode::kForbidden, "GET /v0/devices: admin only",
       "unauthorized: server rejected the token", "enroll failed: admin only"},
      {404, "{}", ErrorCode::kNotFound, "GET /v0/devices: 404 Not Found", "",
       "enroll failed: 404 Not Found"},
      {409, R"({"message":""})", ErrorCode::kConflict, "GET /v0/devices: 409 Conflict",
       "whoami: 409 Conflict", "enroll failed: 409 Conflict"},
      {500, "<html>", ErrorCode::kInternal, "GET /v0/devices: 500 Internal Server Error",
       "whoami: 500 Internal Server Error", "enroll failed: 500 Internal Server Error"},
      {201, "[]", ErrorCode::kInternal, "GET /v0/devices: 201 Created", "whoami: 201 Created",
       "enroll failed: 201 Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    On("GET /v0/devices", J(c.status, c.body));
    On("GET /v0/whoami", J(c.status, c.body));
    On("POST /v0/devices", J(c.status, c.body));

    // The body's message is preferred when it is a non-empty string, otherwise the status text is
    // used: 400 gives "bad ttl", while 409 with an empty message gives "409 Conflict". A 201 is an
    // error here too, as these calls take 200 for success.
    auto list = client_.Devices();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().code, c.code);
    EXPECT_EQ(list.message(), c.call);

    // WhoAmI ignores the body's message, so the 400 row reads "400 Bad Request". 401 and 403 share
    // one text, and only the code tells them apart.
    auto who = client_.WhoAmI();
    if (c.whoami.empty()) {
      ASSERT_TRUE(who.ok()) << who.message();
      EXPECT_FALSE(who->has_value()) << "a server without identity support tells nothing";
    } else {
      ASSERT_FALSE(who.ok());
      EXPECT_EQ(who.error().code, c.code);
      EXPECT_EQ(who.message(), c.whoami);
    }

    auto enroll = client_.Enroll(OrderedJson::object(), "");
    ASSERT_FALSE(enroll.ok());
    EXPECT_EQ(enroll.error().code, c.code);
    EXPECT_EQ(enroll.message(), c.enroll);
  }
  // 405 is treated like 404: the route isn't offered, which is no failure.
  On("GET /v0/whoami", J(405, "{}"));
  auto who = client_.WhoAmI();
  ASSERT_TRUE(who.ok()) << who.message();
  EXPECT_FALSE(who->has_value());
}

// A server without the route does not answer marks (none, so the caller keeps to its listings);
// every other failure keeps its kind, and the token goes along.
TEST_F(ServerClientTest, ChangeMarkOrNoneFromAServerWithoutIt) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> mark;  // when it succeeds
    ErrorCode code;                   // else
  } cases[] = {
      {200, R"({"mark":"ab12"})", "ab12", ErrorCode::kInternal},
      {404, R"({"error":"Not Found"})", std::nullopt, ErrorCode::kInternal},
      {405, "{}", std::nullopt, ErrorCode::kInternal},
      {200, R"({"mark":""})", std::nullopt, ErrorCode::kInternal},
      {200, "<html>", std::nullopt, ErrorCode::kInternal},
      {401, "{}", std::nullopt, ErrorCode::kUnauthorized},
      {503, R"({"message":"store unavailable; try again"})", std::nullopt, ErrorCode::kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is traced as well because three rows share status 200.
    SCOPED_TRACE(c.body);
    On("GET /v0/changes", J(c.status, c.body));
    auto m = client_.ChangeMark();
    EXPECT_EQ(Last().Get("authorization"), "Bearer dev-token");
    // Separates "no marks here" from a failure. For 200 with an empty mark, the status is neither
    // 404 nor 405 and no mark is expected, so the call must fail with kInternal.
    bool answers = c.status == 404 || c.status == 405 || c.mark.has_value();
    if (!answers) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().code, c.code) << m.message();
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(*m, c.mark);
  }
}

TEST_F(ServerClientTest, NoAnswerIsUnreachableAndNeverShowsTheToken) {
  ServerClient dead(deadBase(), "s3cr3t-token");
  EXPECT_FALSE(dead.Healthy());
  std::vector<Error> errors;
  // Generic because the calls return different result types. A failed ASSERT leaves just the
  // lambda, so the remaining calls are still made.
  auto collect = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error());
  };
  collect(dead.WhoAmI());
  collect(dead.Devices());
  collect(dead.PairingMint(0));
  collect(dead.RevokeDevice("d"));
  // The secret is passed as the enrolment credential too, so that path is searched for it as well.
  collect(dead.Enroll(OrderedJson::object(), "s3cr3t-token"));
  collect(dead.DeviceRecord("d"));
  collect(dead.PublishRemoteDesk("d", "r", "sealed"));
  collect(dead.ChangeMark());
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, ErrorCode::kUnreachable) << e.message;
    EXPECT_TRUE(StartsWith(e.message, "server_unreachable: ")) << e.message;
    EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
  }
  // FetchManifest is static and takes a whole URL, so it has no client token; its error has the
  // same code but lacks the prefix of the calls above.
  auto manifest = ServerClient::FetchManifest(deadBase() + "/m");
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.error().code, ErrorCode::kUnreachable);
  EXPECT_FALSE(StartsWith(manifest.message(), "server_unreachable")) << "shown as the cause only";
}

TEST_F(ServerClientTest, EmptyBaseIsRefusedBeforeAnyRequest) {
  // "///" trims down to "", so both spellings must end in the same refusal.
  for (const std::string base : {"", "///"}) {
    ServerClient none(base, "t");
    EXPECT_EQ(none.BaseURL(), "");
    EXPECT_FALSE(none.Healthy());
    for (const auto& r :
         {none.Devices(), none.PairingMint(5), none.Enroll(OrderedJson::object(), "t")}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, ErrorCode::kInvalid);
      EXPECT_EQ(r.message(), "empty server URL");
    }
  }
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(ServerClientTest, RequestsCarryTheirCredentialsAndBodies) {
  // Healthy asks whether the server responds, not whether the route exists: 404 counts as healthy
  // and 503 doesn't. It sends no token.
  On("GET /v0/health", J(404, "{}"));
  EXPECT_TRUE(client_.Healthy()) << "any answer below 500";
  EXPECT_FALSE(Last().Has("authorization"));
  On("GET /v0/health", J(503, "{}"));
  EXPECT_FALSE(client_.Healthy());

  On("GET /v0/whoami", J(200, R"({"tenant":"T","admin":true})"));
  auto who = client_.WhoAmI();
  ASSERT_TRUE(who.ok() && who->has_value()) << who.message();
  EXPECT_EQ((**who)["tenant"], "T");
  EXPECT_EQ(Last().Get("authorization"), "Bearer dev-token");
  EXPECT_FALSE(Last().Has("content-type"));
  On("GET /v0/whoami", J(200, "[1]"));
  EXPECT_EQ(**client_.WhoAmI(), Json::object()) << "anything but an object reads as {}";

  On("POST /v0/pairing", J(200, R"({"code":"K7Q"})"));
  // A positive ttl is sent as given; 0 further down leaves the field out and sends "{}".
  auto code = client_.PairingMint(600);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ((*code)["code"], "K7Q");
  EXPECT_EQ(Last().body, R"({"ttl":600})");
  EXPECT_EQ(Last().Get("content-type"), "application/json");
  EXPECT_EQ(Last().Get("authorization"), "Bearer dev-token");
  // An unreadable 200 still succeeds as an empty object here, unlike ChangeMark, where it is an
  // error.
  On("POST /v0/pairing", J(200, "garbage"));
  auto unread = client_.PairingMint(0);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(*unread, Json::object());
  EXPECT_EQ(Last().body, "{}");

  // The id is a single path segment, so its slash becomes %2F and its space %20.
  On("DELETE /v0/devices/a%2Fb%20c", J(200, R"({"status":"revoked"})"));
  auto revoked = client_.RevokeDevice("a/b c");
  ASSERT_TRUE(revoked.ok()) << revoked.message();
  EXPECT_EQ((*revoked)["status"], "revoked");

  // Enrolment authenticates with what it is given, not the client's token.
  On("POST /v0/devices", J(200, R"({"device_id":"x"})"));
  // Keys keep their insertion order, which the exact comparison of the body below relies on;
  // sorted keys would put code before device_id.
  OrderedJson body = OrderedJson::object();
  body["device_id"] = "x";
  body["code"] = "C";
  ASSERT_TRUE(client_.Enroll(body, "").ok());
  EXPECT_FALSE(Last().Has("authorization"));
  EXPECT_EQ(Last().body, R"({"device_id":"x","code":"C"})");
  ASSERT_TRUE(client_.Enroll(body, "the-jwt").ok());
  EXPECT_EQ(Last().Get("authorization"), "Bearer the-jwt");

  // This succeeds without a reply of its own because it goes to a route already scripted above;
  // any other would answer 418. Unlike Enroll, it uses the client's token.
  ASSERT_TRUE(client_.PublishRemoteDesk("dev-1", "123 456", "sealed").ok());
  EXPECT_EQ(Last().body,
            R"({"device_id":"dev-1","rustdesk_id":"123 456","rustdesk_secret_enc":"sealed"})");
  EXPECT_EQ(Last().Get("authorization"), "Bearer dev-token");
}

TEST_F(ServerClientTest, DeviceRecordFromEitherListForm) {
  // The list may be a bare array or sit under "devices".
  struct Case {
    std::string list;
    bool found;
  } cases[] = {
      {R"([{"device_id":"a"},{"device_id":"b","rustdesk_id":"9"}])", true},
      {R"({"devices":[{"device_id":"b","rustdesk_id":"9"}]})", true},
      {R"([{"device_id":"a"},"b",{"device_id":7}])", false},
      {R"({"devices":"b"})", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    On("GET /v0/devices", J(200, c.list));
    // Entries that aren't objects, or whose device_id isn't a string, are passed over: the bare
    // "b" in the third row is no match. A list of the wrong shape or an unreadable one means "not
    // found", not an error.
    auto r = client_.DeviceRecord("b");
    ASSERT_TRUE(r.ok()) << c.list << ": " << r.message();
    ASSERT_EQ(r->has_value(), c.found) << c.list;
    if (c.found) {
      EXPECT_EQ((**r)["rustdesk_id"], "9") << c.list;
    }
  }
}

TEST_F(ServerClientTest, ManifestIsFetchedWithoutCredentials) {
  On("GET /m.json", J(200, R"({"version":"0.2.0"})"));
  auto m = ServerClient::FetchManifest(srv_.Base() + "/m.json");
  ASSERT_TRUE(m.ok()) << m.message();
  // The manifest comes back as the raw text, not parsed.
  EXPECT_EQ(*m, R"({"version":"0.2.0"})");
  EXPECT_FALSE(Last().Has("authorization"));
  On("GET /none", J(404, "{}"));
  auto missing = ServerClient::FetchManifest(srv_.Base() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(missing.message(), "404 Not Found");
}

}  // namespace
}  // namespace kest::transport
