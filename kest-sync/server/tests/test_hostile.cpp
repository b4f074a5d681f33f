// Requests built to break the server: names the file system cannot hold or that reach into the
// server's own records, bodies that are not what the route needs, broken chunk framing, and
// uploads that stop half-way. Each is refused with its status and leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "testing/live_server.h"
#include "testing/rawhttp.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

using kest::testing::DialLoopback;
using kest::testing::RawExchange;

constexpr char kAdmin[] = "admin-token-0123456789";

std::string Request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& framing = "") {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     kAdmin + "\r\nConnection: close\r\n";
  if (!framing.empty()) return head + framing + "\r\n" + body;
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostileInput : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = dir_.Sub("store");
    ASSERT_TRUE(srv_.Start(
        {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin}, Env()))
        << srv_.line();
  }
  void TearDown() override {
    srv_.Stop();
    TempDirTest::TearDown();
  }

  // Every path under the store, relative.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(store_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      out.insert(std::filesystem::relative(it->path(), store_).string());
    }
    return out;
  }

  kest::testing::LiveServer srv_;
  std::string store_;
};

TEST_F(HostileInput, EachIsRefusedAndWritesNothing) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string el255(255, 'a'), el300(300, 'a');
  const std::string lease = "/v0/projects/p/leases/s";
  struct Case {
    std::string what, request;
    int status;
    std::string message;  // part of the answer, when it matters
  } cases[] = {
      // Lease bodies from the admin, who must name the device.
      {"lease body not json", Request("POST", lease, "not json"), 400, "JSON object"},
      {"lease body array", Request("POST", lease, "[\"dev\"]"), 400, "JSON object"},
      {"lease body without device", Request("POST", lease, "{\"ttl\":60}"), 400, "device required"},
      {"lease body empty device", Request("POST", lease, "{\"device\":\"\"}"), 400,
       "device required"},
      {"lease body blank device", Request("POST", lease, "{\"device\":\"  \"}"), 400,
       "device required"},
      {"lease body device not a string", Request("POST", lease, "{\"device\":7}"), 400,
       "device required"},
      {"lease release not json", Request("DELETE", lease, "{"), 400, "JSON object"},
      {"lease release without body", Request("DELETE", lease, ""), 400, "JSON object"},
      // The server's own records are no project.
      {"project devices", Request("PUT", "/v0/projects/devices/sessions/a.jsonl", "x"), 400,
       "reserved"},
      {"project pairing", Request("PUT", "/v0/projects/pairing/sessions/a.jsonl", "x"), 400,
       "reserved"},
      {"lease in devices", Request("POST", "/v0/projects/devices/leases/s", "{\"device\":\"d\"}"),
       400, "reserved"},
      {"list pairing", Request("GET", "/v0/projects/pairing/sessions", ""), 400, "reserved"},
      // Elements longer than a file name may be.
      {"name 300 bytes", Request("PUT", "/v0/projects/p/sessions/" + el300, "x"), 400,
       "longer than 255 bytes"},
      {"nested name 300 bytes", Request("PUT", "/v0/projects/p/sessions/s/" + el300 + "/x", "x"),
       400, "longer than 255 bytes"},
      {"get name 300 bytes", Request("GET", "/v0/projects/p/sessions/" + el300, ""), 400,
       "longer than 255 bytes"},
      {"project 300 bytes", Request("PUT", "/v0/projects/" + el300 + "/sessions/a.jsonl", "x"), 400,
       "longer than 255 bytes"},
      {"session id 300 bytes", Request("POST", "/v0/projects/p/leases/" + el300, "{}"), 400,
       "longer than 255 bytes"},
      // Fits as a name, but not with the temporary file's or the lease lock's suffix.
      {"name 255 bytes", Request("PUT", "/v0/projects/p/sessions/" + el255, "x"), 400,
       "name too long"},
      {"session id 255 bytes",
       Request("POST", "/v0/projects/p/leases/" + el255, "{\"device\":\"d\"}"), 400,
       "too long for a lease file"},
      // Not UTF-8, raw and escaped.
      {"project overlong slash", Request("PUT", "/v0/projects/\xc0\xafp/sessions/a.jsonl", "x"),
       400, "invalid name"},
      {"project escaped overlong", Request("PUT", "/v0/projects/%C0%AFp/sessions/a.jsonl", "x"),
       400, "invalid name"},
      {"project surrogate", Request("GET", "/v0/projects/%ED%A0%80/sessions", ""), 400,
       "invalid name"},
      {"name past U+10FFFF", Request("PUT", "/v0/projects/p/sessions/%F4%90%80%80.jsonl", "x"), 400,
       "invalid name"},
      {"session id truncated", Request("POST", "/v0/projects/p/leases/s%E2%82", "{}"), 400,
       "invalid name"},
      // Broken chunk framing.
      {"chunk size overflow",
       Request("PUT", "/v0/projects/p/sessions/c.jsonl", "ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
               chunked),
       400, "request body"},
      {"chunk size not hex",
       Request("PUT", "/v0/projects/p/sessions/c.jsonl", "zz\r\nabc\r\n0\r\n\r\n", chunked), 400,
       "request body"},
      // What the server takes, for contrast.
      {"lease for a named device", Request("POST", lease, "{\"device\":\"dev-x\",\"ttl\":60}"), 200,
       "dev-x"},
      {"name that fits", Request("PUT", "/v0/projects/p/sessions/" + std::string(251, 'b'), "x"),
       200, ""},
      {"chunked upload",
       Request("PUT", "/v0/projects/p/sessions/ok.jsonl", "3\r\nabc\r\n0\r\n\r\n", chunked), 200,
       ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = RawExchange(srv_.port(), c.request);
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
    EXPECT_NE(body.find(c.message), std::string::npos) << c.what << ": " << body;
  }

  // Only the project "p" holds anything: its accepted files and the one lease, nothing of the
  // refused requests and no temporary file.
  for (const auto& path : Tree()) {
    EXPECT_TRUE(path == "t1" || path == "t1/p" || StartsWith(path, "t1/p/")) << path;
    EXPECT_FALSE(EndsWith(path, ".tmp")) << path;
  }
  EXPECT_EQ(kest::testing::ReadAll(store_ + "/t1/p/sessions/ok.jsonl"), "abc");
  EXPECT_FALSE(std::filesystem::exists(store_ + "/t1/p/sessions/c.jsonl"));
  auto lj = ParseJson(kest::testing::ReadAll(store_ + "/t1/p/leases/s.lease"), "lease");
  ASSERT_TRUE(lj.ok()) << lj.message();
  EXPECT_EQ((*lj)["device"], "dev-x");
}

std::string Jwt(const std::string& header, const std::string& claims, const std::string& secret) {
  std::string signing = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return signing + "." + Base64UrlEncode(HmacSha256(secret, signing));
}

// Every file under root with its contents, skipping the subtree skip.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().string() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().string()] =
        it->is_regular_file() ? kest::testing::ReadAll(it->path().string()) : "<dir>";
  }
  return out;
}

// Names that try to leave the store in every spelling, headers and bodies past the limits, bodies
// that are not JSON on every JSON route, and tokens that must not pass. Each gets its status, and
// nothing appears outside the store: not beside it, not in a decoy directory next to it.
TEST_F(HostileInput, TraversalLimitsAndTokensStayInside) {
  const std::string secret = "jwt-secret-for-hostile-tests";
  // The same store served again, now with JWT enrolment on.
  srv_.Stop();
  auto env = Env();
  env["KEST_JWT_SECRET"] = secret;
  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start(
      {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin}, env))
      << srv.line();
  const std::string decoy = dir_.Sub("decoy");
  std::filesystem::create_directories(decoy + "/t1/p/sessions");
  kest::testing::WriteAll(decoy + "/t1/p/sessions/s.jsonl", "decoy\n");
  const std::string parent = std::filesystem::path(store_).parent_path().string();
  auto before = Snapshot(parent, store_);

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto claims = [&](const std::string& iss, int64_t iat, const std::string& exp) {
    return "{\"iss\":\"" + iss + "\",\"sub\":\"user\",\"tenant\":\"t1\",\"jti\":\"j" +
           std::to_string(iat) + exp + "\",\"iat\":" + std::to_string(iat) + ",\"exp\":" + exp +
           "}";
  };
  const std::string hs256 = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
  const std::string soon = std::to_string(now + 600);
  auto enrol = [&](const std::string& token) {
    std::string body = "{\"device_id\":\"dev-jwt\"}";
    return "POST /v0/devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  auto as = [](const std::string& token, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\n\r\n";
  };
  std::string many_headers = "GET /v0/projects HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";

  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      // Project ids.
      {"pid ..", Request("GET", "/v0/projects/../sessions", ""), 400},
      {"pid %2e%2e", Request("GET", "/v0/projects/%2e%2e/sessions", ""), 400},
      {"pid %2E%2E%2F", Request("PUT", "/v0/projects/%2E%2E%2F/sessions/a.jsonl", "x"), 400},
      {"pid ..%2f..", Request("PUT", "/v0/projects/..%2f..%2fdecoy/sessions/a.jsonl", "x"), 400},
      {"pid ..\\", Request("PUT", "/v0/projects/..%5C/sessions/a.jsonl", "x"), 400},
      {"pid overlong dot", Request("PUT", "/v0/projects/%c0%ae%c0%ae/sessions/a.jsonl", "x"), 400},
      {"pid NUL", Request("PUT", "/v0/projects/p%00/sessions/a.jsonl", "x"), 400},
      {"pid absolute", Request("PUT", "/v0/projects/%2Ftmp/sessions/a.jsonl", "x"), 400},
      {"pid empty", Request("PUT", "/v0/projects//sessions/a.jsonl", "x"), 400},
      {"pid .", Request("PUT", "/v0/projects/./sessions/a.jsonl", "x"), 400},
      // Session ids.
      {"sid ..", Request("POST", "/v0/projects/p/leases/..", "{\"device\":\"d\"}"), 400},
      {"sid %2e%2e", Request("POST", "/v0/projects/p/leases/%2e%2e", "{\"device\":\"d\"}"), 400},
      {"sid ..%2F", Request("POST", "/v0/projects/p/leases/..%2Fx", "{\"device\":\"d\"}"), 400},
      {"sid NUL", Request("GET", "/v0/projects/p/leases/s%00", ""), 400},
      {"sid overlong", Request("DELETE", "/v0/projects/p/leases/%c0%ae%c0%ae", "{}"), 400},
      // Stored names.
      {"name ../", Request("PUT", "/v0/projects/p/sessions/../../../decoy/x", "x"), 400},
      {"name %2e%2e%2f", Request("PUT", "/v0/projects/p/sessions/%2e%2e%2f%2e%2e%2fx", "x"), 400},
      {"name a/../b", Request("PUT", "/v0/projects/p/sessions/a/%2E%2E/b", "x"), 400},
      {"name //", Request("PUT", "/v0/projects/p/sessions/a//b", "x"), 400},
      {"name leading /", Request("PUT", "/v0/projects/p/sessions//etc/x", "x"), 400},
      {"name NUL", Request("PUT", "/v0/projects/p/sessions/a%00.jsonl", "x"), 400},
      {"name overlong", Request("PUT", "/v0/projects/p/sessions/%c0%ae%c0%ae/x", "x"), 400},
      {"name trailing /", Request("PUT", "/v0/projects/p/sessions/a/", "x"), 400},
      {"get ..", Request("GET", "/v0/projects/p/sessions/%2e%2e/%2e%2e/decoy", ""), 400},
      // Escaped twice is a plain name ("%2e%2e" literally); reading it finds nothing.
      {"name %252e%252e", Request("GET", "/v0/projects/p/sessions/%252e%252e", ""), 404},
      // Dots that are not ASCII are plain characters too.
      {"name unicode dots", Request("GET", "/v0/projects/p/sessions/%E2%80%A4%E2%80%A4", ""), 404},
      // Past the limits.
      {"header of 1 MB",
       "GET /v0/projects HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
       431},
      {"10000 headers", many_headers, 431},
      {"lease body of 2 MB",
       Request("POST", "/v0/projects/p/leases/s",
               "{\"device\":\"" + std::string(2 << 20, 'd') + "\"}"),
       400},
      // Not JSON on every JSON route.
      {"lease acquire truncated", Request("POST", "/v0/projects/p/leases/s", "{\"device\":"), 400},
      {"lease release garbage", Request("DELETE", "/v0/projects/p/leases/s", "\x01\x02"), 400},
      // The admin's mint takes its body as optional: what is not JSON counts as none.
      {"pairing not json", Request("POST", "/v0/pairing", "ttl=60"), 200},
      {"devices not json", Request("POST", "/v0/devices", "{\"device_id\":"), 400},
      // Tokens.
      {"wrong token", as("not-the-admin-token", "/v0/projects"), 401},
      {"admin token with a tail", as(std::string(kAdmin) + "x", "/v0/projects"), 401},
      {"jwt as a bearer", as(Jwt(hs256, claims("kest", now, soon), secret), "/v0/projects"), 401},
      {"jwt alg none",
       enrol(Base64UrlEncode("{\"alg\":\"none\"}") + "." +
             Base64UrlEncode(claims("kest", now, soon)) + "."),
       401},
      {"jwt RS256", enrol(Jwt("{\"alg\":\"RS256\"}", claims("kest", now, soon), secret)), 401},
      {"jwt HS512", enrol(Jwt("{\"alg\":\"HS512\"}", claims("kest", now, soon), secret)), 401},
      {"jwt wrong issuer", enrol(Jwt(hs256, claims("other", now, soon), secret)), 401},
      {"jwt bad signature", enrol(Jwt(hs256, claims("kest", now, soon), secret + "x")), 401},
      {"jwt expired",
       enrol(Jwt(hs256, claims("kest", now - 7200, std::to_string(now - 3600)), secret)), 401},
      {"jwt exp INT64_MAX", enrol(Jwt(hs256, claims("kest", now, "9223372036854775807"), secret)),
       401},
      {"jwt iat far ahead",
       enrol(Jwt(hs256, claims("kest", now + 86400 * 365, std::to_string(now + 86400 * 366)),
                 secret)),
       401},
  };
  for (const auto& c : cases) {
    auto [status, body] = RawExchange(srv.port(), c.request);
    EXPECT_EQ(status, c.status) << c.what << ": " << body.substr(0, 200);
  }

  EXPECT_EQ(Snapshot(parent, store_), before);
  for (const auto& path : Tree()) EXPECT_TRUE(path == "t1" || StartsWith(path, "t1/p")) << path;
  EXPECT_FALSE(std::filesystem::exists(store_ + "/t1/devices/dev-jwt.json"));
}

// A client that stops sending half-way through an upload, with either framing: the partial
// temporary file goes, and the name keeps what it held.
TEST_F(HostileInput, DroppedUploadLeavesNoTemporaryFile) {
  ASSERT_EQ(
      RawExchange(srv_.port(), Request("PUT", "/v0/projects/p/sessions/s.jsonl", "old")).first,
      200);
  struct {
    const char* what;
    std::string head, part;
  } drops[] = {
      {"length", "Content-Length: 10000000\r\n\r\n", std::string(100000, 'n')},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n",
       "186a0\r\n" + std::string(100000, 'n') + "\r\n4000\r\n" + std::string(100, 'n')},
  };
  // Uploads in progress live in the project's "incoming" directory under names of their own.
  auto partial = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(store_ + "/t1/p/incoming", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (EndsWith(it->path().string(), ".tmp")) return true;
    return false;
  };
  for (const auto& d : drops) {
    int fd = DialLoopback(srv_.port());
    ASSERT_GE(fd, 0);
    std::string req = std::string("PUT /v0/projects/p/sessions/s.jsonl HTTP/1.1\r\nHost: x\r\n") +
                      "Authorization: Bearer " + kAdmin + "\r\n" + d.head + d.part;
    (void)!::write(fd, req.data(), req.size());
    // The server has started the file before the client goes.
    for (int i = 0; i < 200 && !partial(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(partial()) << d.what;
    ::close(fd);
    for (int i = 0; i < 200 && partial(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(partial()) << d.what;
    EXPECT_EQ(
        RawExchange(srv_.port(), Request("GET", "/v0/projects/p/sessions/s.jsonl", "")).second,
        "old")
        << d.what;
  }
}

// Listings through the server while uploads rename files into place: every one answers 200 and
// none shows a temporary file.
TEST_F(HostileInput, ListingsRaceUploadsWithoutFailing) {
  std::atomic<bool> done{false};
  std::atomic<int> put_failures{0};
  std::thread writer([&] {
    httpc::Client client;
    for (int i = 0; i < 150; ++i) {
      httpc::Request r;
      r.method = "PUT";
      r.url = srv_.base() + "/v0/projects/p/sessions/f" + std::to_string(i % 10) + ".jsonl";
      r.body = std::string(4096, 'x');
      r.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
      auto res = client.Do(r);
      if (!res.ok() || res->status != 200) ++put_failures;
    }
    done = true;
  });
  httpc::Client client;
  int listings = 0;
  std::vector<std::string> failures;
  while (!done || listings < 5) {
    httpc::Request r;
    r.url = srv_.base() + "/v0/projects/p/sessions?nested=1";
    r.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
    auto res = client.Do(r);
    ++listings;
    if (!res.ok()) {
      failures.push_back(res.message());
    } else if (res->status != 200 || res->body.find(".tmp\"") != std::string::npos) {
      failures.push_back(std::to_string(res->status) + " " + res->body);
    }
  }
  writer.join();
  EXPECT_EQ(put_failures, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << listings << ": " << failures[0];
}

}  // namespace
}  // namespace kest::server
