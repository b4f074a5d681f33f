/*
 * Opens plain TCP connections to the loopback address and runs one unparsed request and answer
 * over them. RawExchange dials with the default options, so its socket blocks, and it returns only
 * once the peer closes or a read fails.
 */
#include "testing/rawhttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kest::testing {

int DialLoopback(int port, DialOptions o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (o.nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      !(o.nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  if (o.nodelay) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

std::pair<int, std::string> RawExchange(int port, const std::string& request) {
  int fd = DialLoopback(port);
  if (fd < 0) return {-1, ""};
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A status line such as "HTTP/1.1 404" takes 12 bytes. The number starts at offset 9, and strtol
  // stops at the first character that is not a digit, giving 404.
  if (got.size() < 12) return {-1, got};
  size_t body = got.find("\r\n\r\n");
  return {static_cast<int>(std::strtol(got.c_str() + 9, nullptr, 10)),
          body == std::string::npos ? "" : got.substr(body + 4)};
}

}  // namespace kest::testing
