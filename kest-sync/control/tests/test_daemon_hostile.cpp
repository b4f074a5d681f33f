// Requests built to break the daemon's control API, sent as raw bytes to the real daemon on
// loopback: project and chat ids that try to leave its directories, headers past the limit, bodies
// that are not JSON on every route that reads one, and missing or wrong tokens. Each gets its
// status, and nothing is written outside the daemon's home.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "control/tests/daemon_proc.h"
#include "testing/rawhttp.h"

namespace kest::control {
namespace {

using kest::testing::RawExchange;

using testsupport::DaemonProc;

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

class DaemonHostile : public kest::testing::TempDirTest {};

TEST_F(DaemonHostile, EachIsRefusedAndNothingLeavesTheHome) {
  const std::string decoy = dir_.Sub("decoy");
  std::filesystem::create_directories(decoy + "/projects");
  kest::testing::WriteAll(decoy + "/projects/keep.txt", "decoy\n");
  DaemonProc d({"--server", "http://127.0.0.1:9", "--interval", "0"}, Env(),
               dir_.Sub("home/daemon.err"));
  ASSERT_GT(d.port, 0) << d.line() << d.Err();
  // The daemon writes only under the home it was given (its files and the assistant's folder).
  const std::string home = dir_.Sub("home");
  auto before = Snapshot(dir_.path(), home);

  auto req = [&](const std::string& method, const std::string& path, const std::string& body,
                 const std::string& token) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto as = [&](const std::string& method, const std::string& path, const std::string& body) {
    return req(method, path, body, d.token);
  };
  std::string many_headers = "GET /v0/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";

  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      // Tokens.
      {"no token", req("GET", "/v0/status", "", ""), 401},
      {"wrong token", req("GET", "/v0/status", "", "0123456789abcdef0123456789abcdef"), 401},
      {"token with a tail", req("GET", "/v0/status", "", d.token + "0"), 401},
      {"token in another case", req("GET", "/v0/status", "", "X" + d.token.substr(1)), 401},
      // Ids that try to leave the daemon's directories.
      {"remove project ..", as("DELETE", "/v0/projects/..", ""), 404},
      {"remove project %2e%2e", as("DELETE", "/v0/projects/%2e%2e", ""), 404},
      {"remove project ..%2F..", as("DELETE", "/v0/projects/..%2F..%2Fdecoy", ""), 404},
      {"remove project NUL", as("DELETE", "/v0/projects/p%00", ""), 404},
      // A chat of a project the daemon does not know is not found; its id is never used as a
      // path.
      {"archive pid ..", as("POST", "/v0/projects/%2E%2E/chats/s/archive", "{}"), 404},
      {"archive sid ../", as("POST", "/v0/projects/p/chats/..%2F..%2Fx/archive", "{}"), 404},
      {"restore sid overlong", as("POST", "/v0/projects/p/chats/%c0%ae%c0%ae/restore", "{}"), 404},
      {"restore sid absolute", as("POST", "/v0/projects/p/chats/%2Fetc%2Fpasswd/restore", "{}"),
       404},
      {"rustdesk id ..", as("GET", "/v0/rustdesk/%2e%2e", ""), 400},
      {"revoke id ../", as("DELETE", "/v0/devices/..%2f..", ""), 503},
      // Past the limits.
      {"header of 1 MB",
       "GET /v0/status HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
       431},
      {"10000 headers", many_headers, 431},
      // Not JSON on every route that reads a body.
      {"login not json", as("POST", "/v0/login", "{\"token\":"), 400},
      {"folders add not json", as("POST", "/v0/folders", "path=/tmp"), 400},
      {"folders remove not json", as("DELETE", "/v0/folders", "["), 400},
      // The sync body is optional: what is not JSON asks for every project.
      {"sync not json", as("POST", "/v0/sync", "{\"project\":"), 202},
      {"archive not json", as("POST", "/v0/projects/p/chats/s/archive", "\x01"), 404},
      {"pairing not json", as("POST", "/v0/pairing", "{"), 503},
      {"provision not json", as("POST", "/v0/rustdesk/provision", "nul"), 400},
  };
  for (const auto& c : cases) {
    auto [status, body] = RawExchange(d.port, c.request);
    EXPECT_EQ(status, c.status) << c.what << ": " << body.substr(0, 200);
  }
  // Still serving.
  EXPECT_EQ(RawExchange(d.port, req("GET", "/v0/health", "", "")).first, 200);
  EXPECT_EQ(Snapshot(dir_.path(), home), before);
}

}  // namespace
}  // namespace kest::control
