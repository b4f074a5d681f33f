// How failures reach a peer: each kind's status and body, lookups that find nothing against
// lookups that fail, and a stored file that cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "httpd/httpd.h"
#include "server/server.h"
#include "testing/testing.h"
#include "transport/folder.h"

namespace kest::server {
namespace {

constexpr char kAdmin[] = "admintoken";

TEST(StatusFor, EachCodeHasOneStatus) {
  struct {
    ErrorCode code;
    int status;
    const char* reason;
  } cases[] = {
      {ErrorCode::kInvalid, 400, "Bad Request"},
      {ErrorCode::kUnauthorized, 401, "Unauthorized"},
      {ErrorCode::kForbidden, 403, "Forbidden"},
      {ErrorCode::kNotFound, 404, "Not Found"},
      {ErrorCode::kConflict, 409, "Conflict"},
      {ErrorCode::kUnreachable, 502, "Bad Gateway"},
      {ErrorCode::kInternal, 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusFor(Err(c.code, "x")), c.status) << ErrorCodeName(c.code);
    httpd::ResponseRecorder w;
    httpErr(w, Err(c.code, "what \"went\" wrong"));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), std::string("{\"error\":\"") + c.reason +
                            "\",\"message\":\"what \\\"went\\\" wrong\"}\n");
  }
  // A missing file met in the middle of an operation is this server's failure, not the peer's.
  EXPECT_EQ(StatusFor(Internal(SysErr("open x: no such file", ENOENT))), 500);
}

// A server in process over a temporary store, with one enrolled device.
class ErrorAnswers : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_.Sub("store");
    s_.Store = std::make_shared<transport::Folder>(root_, RealFileSystem());
    s_.Devices = std::make_shared<DeviceStore>(root_);
    s_.Pairing = std::make_shared<PairingStore>(root_);
    s_.Token = kAdmin;
    s_.Tenant = "t";
    DeviceFields f;
    f.device_id = "dev";
    auto tok = s_.Devices->EnrollWithNewToken("t", f);
    ASSERT_TRUE(tok.ok()) << tok.message();
    device_token_ = tok->first;
    router_ = s_.Handler();
    sessions_ = root_ + "/t/p/sessions";
    ASSERT_TRUE(MkdirAll(sessions_ + "/sub", 0755).ok());
    kest::testing::WriteAll(sessions_ + "/a.jsonl", "{}\n");
  }

  // (status, body) of one request.
  std::pair<int, std::string> Serve(const std::string& method, const std::string& path,
                                    const std::string& token, const std::string& body = "") {
    httpd::Headers hs;
    if (!token.empty()) hs.Set("Authorization", "Bearer " + token);
    auto t = httpd::NewRequest(method, path, body, hs);
    httpd::ResponseRecorder w;
    router_->Serve(t->req, w);
    return {w.status(), w.body()};
  }

  static std::string Body(const std::string& reason, const std::string& message) {
    return "{\"error\":\"" + reason + "\",\"message\":\"" + message + "\"}\n";
  }

  Server s_;
  std::unique_ptr<httpd::Router> router_;
  std::string root_, sessions_, device_token_;
};

TEST_F(ErrorAnswers, EachKindReachesThePeerUnchanged) {
  struct {
    std::string method, path, who, body;
    int status;
    std::string reason, message;
  } cases[] = {
      // Invalid input.
      {"GET", "/v0/projects/%2e%2e/sessions", kAdmin, "", 400, "Bad Request", "invalid name"},
      {"GET", "/v0/projects/p/leases/a%2Fb", kAdmin, "", 400, "Bad Request", "invalid name"},
      {"POST", "/v0/devices", "", "not json", 400, "Bad Request", "bad json"},
      {"POST", "/v0/devices", "", "{\"device_id\":\"a b\",\"code\":\"ABCD-EFGH\"}", 400,
       "Bad Request", "invalid device_id"},
      {"POST", "/v0/devices", kAdmin, "{}", 400, "Bad Request", "device_id required"},
      {"POST", "/v0/devices", kAdmin, "{\"device_id\":\"a b\"}", 400, "Bad Request",
       "invalid device_id"},
      // Credentials.
      {"GET", "/v0/whoami", "", "", 401, "Unauthorized", "unauthorized"},
      {"POST", "/v0/devices", "", "{}", 401, "Unauthorized",
       "need a pairing code or a valid token"},
      {"POST", "/v0/devices", "", "{\"device_id\":\"new\",\"code\":\"ABCD-EFGH\"}", 401,
       "Unauthorized", "invalid or expired pairing code"},
      {"DELETE", "/v0/devices/ghost", "@device", "", 403, "Forbidden",
       "a device may only revoke itself"},
      {"POST", "/v0/devices", "@device", "{\"device_id\":\"other\"}", 403, "Forbidden",
       "a device may only update its own record"},
      // Things that are not there.
      {"GET", "/v0/projects/p/sessions/nope.jsonl", kAdmin, "", 404, "Not Found", "not found"},
      {"GET", "/v0/projects/p/sessions/sub", kAdmin, "", 404, "Not Found", "not found"},
      {"GET", "/v0/projects/p/sessions/a.jsonl/x", kAdmin, "", 404, "Not Found", "not found"},
      {"GET", "/v0/projects/q/sessions/a.jsonl", "@device", "", 404, "Not Found", "not found"},
      {"DELETE", "/v0/devices/ghost", kAdmin, "", 404, "Not Found", "not found"},
      {"DELETE", "/v0/devices/a%20b", kAdmin, "", 404, "Not Found", "not found"},
      // State held by someone else.
      {"POST", "/v0/devices", "", "{\"device_id\":\"dev\",\"code\":\"ABCD-EFGH\"}", 409, "Conflict",
       "device_id already enrolled"},
  };
  for (const auto& c : cases) {
    std::string token = c.who == "@device" ? device_token_ : c.who;
    auto [status, body] = Serve(c.method, c.path, token, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(body, Body(c.reason, c.message)) << c.method << " " << c.path << " " << c.body;
  }
  // The store still serves what it has.
  auto [status, body] = Serve("GET", "/v0/projects/p/sessions/a.jsonl", kAdmin);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{}\n");
}

// A stored file that exists but cannot be read is a failure of the server (500), never "not
// found": a peer that hears 404 would take the file for deleted.
TEST_F(ErrorAnswers, UnreadableFileIsAFailureNotAMissingFile) {
  std::vector<std::string> names = {"loop.jsonl"};
  ASSERT_EQ(::symlink("loop.jsonl", (sessions_ + "/loop.jsonl").c_str()), 0);
  // Permissions do not stop root; the symlink loop above fails for everyone.
  if (::geteuid() != 0) {
    kest::testing::WriteAll(sessions_ + "/locked.jsonl", "secret\n");
    ASSERT_EQ(::chmod((sessions_ + "/locked.jsonl").c_str(), 0), 0);
    names.push_back("locked.jsonl");
  }
  for (const auto& name : names) {
    auto [status, body] = Serve("GET", "/v0/projects/p/sessions/" + name, kAdmin);
    EXPECT_EQ(status, 500) << name;
    EXPECT_EQ(body.rfind("{\"error\":\"Internal Server Error\",\"message\":\"open ", 0), 0u)
        << name << ": " << body;
    EXPECT_NE(body.find(name), std::string::npos) << body;
  }
}

// Get and Revoke answer none for a device that is not there and an error when the registry
// cannot be read; the revocation route answers 404 for the first and 500 for the second.
TEST_F(ErrorAnswers, DeviceLookupsTellMissingFromFailing) {
  auto& ds = dynamic_cast<DeviceStore&>(*s_.Devices);
  std::string dir = ds.dir("t");
  kest::testing::WriteAll(dir + "/corrupt.json", "{not json");
  ASSERT_TRUE(MkdirAll(dir + "/isdir.json", 0755).ok());
  struct {
    std::string id;
    bool ok, found;
  } cases[] = {
      {"dev", true, true},       {"ghost", true, false},  {"../dev", true, false},
      {"corrupt", false, false}, {"isdir", false, false},
  };
  for (const auto& c : cases) {
    auto got = ds.Get("t", c.id);
    EXPECT_EQ(got.ok(), c.ok) << c.id << ": " << got.message();
    if (got.ok()) {
      EXPECT_EQ(got->has_value(), c.found) << c.id;
      if (c.found) {
        EXPECT_EQ((*got)->device_id, c.id);
      }
    }
  }
  auto gone = ds.Revoke("t", "ghost");
  ASSERT_TRUE(gone.ok()) << gone.message();
  EXPECT_FALSE(gone->has_value());
  EXPECT_FALSE(PathExists(ds.file("t", "ghost")));

  auto [status, body] = Serve("DELETE", "/v0/devices/corrupt", kAdmin);
  EXPECT_EQ(status, 500) << body;
  EXPECT_EQ(body.rfind("{\"error\":\"Internal Server Error\",", 0), 0u) << body;
  // A registry that cannot be read fails an enrolment by code instead of letting it through.
  auto [st2, body2] =
      Serve("POST", "/v0/devices", "", "{\"device_id\":\"isdir\",\"code\":\"ABCD-EFGH\"}");
  EXPECT_EQ(st2, 500) << body2;

  auto revoked = ds.Revoke("t", "dev");
  ASSERT_TRUE(revoked.ok() && revoked->has_value()) << revoked.message();
  EXPECT_EQ((*revoked)->status, "revoked");
  EXPECT_TRUE((*revoked)->token_hash.empty());
}

}  // namespace
}  // namespace kest::server
