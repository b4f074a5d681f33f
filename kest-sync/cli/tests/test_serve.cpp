// serve: the refusal without a token, and errors from the listener, run as the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace kest::cli {
namespace {

using testing::RunKest;

// Starts serve as a child process in a fresh temporary directory, then checks its exit code, its
// error text and what it left on disk. One test stops at the token check, before a store exists.
// The other passes that check and fails at the listen, after the store is made.
class ServeCommand : public testing::TempDirTest {};

TEST_F(ServeCommand, RefusesWithoutTokenAndCreatesNothing) {
  for (auto args : {std::vector<std::string>{"serve"},
                    std::vector<std::string>{"serve", "--store", dir_.Sub("s"), "--token", ""}}) {
    auto env = Env();
    // With the variable empty as well, neither run has a token from any source: the first passes
    // no flag, the second an empty one.
    env["KEST_SERVE_TOKEN"] = "";
    auto r = RunKest(args, env);
    EXPECT_EQ(r.exit_code, 7) << args.size();
    EXPECT_EQ(r.err,
              "error: refusing to serve with an empty token (fail-open admin); set "
              "--token/KEST_SERVE_TOKEN, or pass --insecure for local dev\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(PathExists(Home() + "/serve-store"));
  EXPECT_FALSE(PathExists(dir_.Sub("s")));
}

TEST_F(ServeCommand, TokenFromEnvironmentAndBusyAddress) {
  // Hold a port so that the server cannot listen on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for any free one; getsockname below reads back which it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto env = Env();
  env["KEST_SERVE_TOKEN"] = "a-token-from-the-environment";
  auto r = RunKest({"serve", "--addr", addr, "--store", dir_.Sub("store")}, env);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  // A match at position 0 makes this a prefix test, leaving the system's own wording open.
  EXPECT_EQ(r.err.rfind("error: listen tcp " + addr + ": ", 0), 0u) << r.err;
  // The token must not leak into the error text.
  EXPECT_EQ(r.err.find("a-token-from-the-environment"), std::string::npos);
  EXPECT_TRUE(IsDir(dir_.Sub("store")));
}

}  // namespace
}  // namespace kest::cli
