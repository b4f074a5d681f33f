// One error kind, the same answer on every surface: the sync server's status, the daemon's own
// routes, and the command line's exit status; then the real binary failing each way.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.h"
#include "cli/common.h"
#include "cli/tests/cli_fixture.h"
#include "httpd/httpd.h"
#include "server/server.h"

namespace kest::cli {
namespace {

TEST(ErrorKinds, EachKindHasOneAnswerOnEverySurface) {
  // One row for each kind: the two HTTP statuses, then the exit status. Exit statuses are coarser
  // than HTTP ones: kUnauthorized and kForbidden stay apart as 401 and 403 but both exit with 3. A
  // changed number here changes what scripts calling the binary see.
  struct Case {
    ErrorCode kind;
    int server_status, daemon_status, exit_status;
  } cases[] = {
      {ErrorCode::kInvalid, 400, 400, 7},   {ErrorCode::kUnauthorized, 401, 401, 3},
      {ErrorCode::kForbidden, 403, 403, 3}, {ErrorCode::kNotFound, 404, 404, 6},
      {ErrorCode::kConflict, 409, 409, 5},  {ErrorCode::kUnreachable, 502, 502, 4},
      {ErrorCode::kInternal, 500, 500, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrorCodeName(c.kind));
    EXPECT_EQ(server::StatusFor(Err(c.kind, "x")), c.server_status);
    EXPECT_EQ(httpd::StatusFor(c.kind), c.daemon_status);
    EXPECT_EQ(ExitStatusFor(c.kind), c.exit_status);
    // Usage keeps 2; success 0.
    EXPECT_NE(ExitStatusFor(c.kind), 2);
    EXPECT_NE(ExitStatusFor(c.kind), 0);
  }
}

// A loopback port nothing listens on.
int ClosedPort() {
  // The zeroed address asks for port 0, so the kernel picks a free one, and getsockname reads it
  // back before the socket is closed. Without a listen call, a connection to it is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

class ExitStatus : public CommandTest {};

TEST_F(ExitStatus, TheBinaryExitsByTheFailuresKind) {
  std::string token = dir_.Sub("token");
  testing::WriteAll(token, "dev-token\n");
  ::chmod(token.c_str(), 0600);
  std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // The text in says is searched for in standard error, so it may be just the start of the
  // message. The "usage" row expects 2, which belongs to no error kind.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_status;
    const char* says;
  } cases[] = {
      {"unreachable server", {"login", "--server", down, "--token-file", token}, 4, "error: "},
      {"missing folder", {"add-folder", dir_.Sub("no/such/folder")}, 6, "error: add-folder"},
      {"usage", {"join"}, 2, "error: usage: kest-sync join"},
      {"bad session id",
       {"open", "--session", "../x", "--cwd", dir_.Sub("w/app")},
       7,
       "error: invalid session id"},
  };
  // Linked before the loop so that in the "bad session id" case the folder is known and the id
  // "../x" is what is wrong, giving 7 as for kInvalid.
  LinkFolder("p1", dir_.Sub("w/app"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Kest(c.args);
    EXPECT_EQ(r.exit_code, c.exit_status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kest::cli
