// Raw HTTP over loopback sockets, for tests that must send bytes no client library would.
#pragma once

#include <string>
#include <utility>

namespace kest::testing {

struct DialOptions {
  bool nonblocking = false;  // connect without waiting (EINPROGRESS counts as dialled)
  bool nodelay = false;      // TCP_NODELAY: each write leaves at once
};

// A socket connected to 127.0.0.1:port; -1 when the connection fails.
int DialLoopback(int port, DialOptions o = {});

// Sends request bytes as they are and reads the answer until the server closes:
// (status, body); status -1 when no status line came.
std::pair<int, std::string> RawExchange(int port, const std::string& request);

}  // namespace kest::testing
