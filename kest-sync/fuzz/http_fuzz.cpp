#include "fuzz/http_fuzz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

// The server lives for the whole run on purpose; it is not a leak to report at exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kest::fuzz {
namespace {

std::mutex dirs_mu;
std::vector<std::string>* dirs = nullptr;

void RemoveDirs() {
  std::lock_guard<std::mutex> lk(dirs_mu);
  std::error_code ec;
  for (const auto& d : *dirs) std::filesystem::remove_all(d, ec);
}

}  // namespace

std::string TempDir(const std::string& what) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kest-fuzz-" + what + ".XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  std::lock_guard<std::mutex> lk(dirs_mu);
  if (!dirs) {
    dirs = new std::vector<std::string>;
    std::atexit(RemoveDirs);
  }
  dirs->push_back(tmpl);
  return tmpl;
}

int Serve(httpd::Handler handler, httpd::ServerOptions opts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto* server = new httpd::Server(std::move(handler), std::move(opts));
  Status st = server->Listen("127.0.0.1:0");
  if (st.ok()) st = server->Start();
  if (!st.ok()) {
    std::fprintf(stderr, "fuzz server: %s\n", st.message().c_str());
    std::abort();
  }
  return server->Port();
}

void Send(int port, const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The server is gone: that is a failure of the server, not of the input's delivery.
    std::perror("fuzz connect");
    std::abort();
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (an error answer); read what it said
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace kest::fuzz
