/*
 * Answers HTTP/1.1 requests on a loopback socket with whatever a handler returns. The accept
 * thread gives each connection its own thread running Serve, which reads a request, records it,
 * calls the handler and writes the reply until the connection ends. Handlers can therefore run at
 * the same time on different connections. mu_ guards the recorded requests and the connection
 * bookkeeping, while stop_ together with socket shutdowns ends the threads.
 */
#include "testing/fake_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace kest::testing {

FakeServer::FakeServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below for Base and
  // port.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "fake server: cannot listen on loopback";
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since the loop uses listen_fd_ at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  // Set before the connections are shut down, so that one accepted later is closed by AcceptLoop
  // instead of being served.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    // The shutdown wakes threads blocked in recv. The lock must be released before the joins,
    // because each Serve takes it in Close.
    std::lock_guard<std::mutex> g(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first: once the accept thread is gone nothing adds to conn_threads_, so the loop below
  // can walk it without the lock.
  accept_thread_.join();
  for (auto& t : conn_threads_) t.join();
  ::close(listen_fd_);
}

void FakeServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    // Checked again under the lock: a socket added after the destructor's shutdown pass would not
    // be woken, and joining its thread could block.
    if (stop_) {
      ::close(fd);
      break;
    }
    int idx = connections_++;
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd, idx] { Serve(fd, idx); });
  }
}

// May read past need; the surplus stays in buf for the next step or request.
bool FakeServer::Fill(int fd, std::string& buf, size_t need) {
  char tmp[65536];
  while (buf.size() < need) {
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
  return true;
}

bool FakeServer::FillUntil(int fd, std::string& buf, const std::string& mark, size_t from,
                           size_t& at) {
  char tmp[65536];
  for (;;) {
    at = buf.find(mark, from);
    if (at != std::string::npos) return true;
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
}

void FakeServer::SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<size_t>(k);
  }
}

void FakeServer::Serve(int fd, int idx) {
  std::string buf;
  while (!stop_) {
    size_t end = 0;
    if (!FillUntil(fd, buf, "\r\n\r\n", 0, end)) break;
    FakeRequest req;
    req.connection = idx;
    std::string head = buf.substr(0, end);
    // The 4 covers the blank line's mark. What remains is the start of the body or of the next
    // request.
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string name = line.substr(0, c);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = c + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // A repeated header keeps its last value.
        req.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    if (req.Get("transfer-encoding") == "chunked") {
      req.chunked = true;
      for (;;) {
        size_t le = 0;
        if (!FillUntil(fd, buf, "\r\n", 0, le)) return Close(fd);
        // Chunk sizes are hexadecimal, so "1a" is 26; parsing stops at the first other character,
        // such as the semicolon before an extension.
        size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
        buf.erase(0, le + 2);
        // The 2 is the line ending after the chunk's data; for the final chunk of size 0 it is the
        // closing empty line.
        if (!Fill(fd, buf, n + 2)) return Close(fd);
        req.body.append(buf, 0, n);
        buf.erase(0, n + 2);
        if (n == 0) break;
      }
    } else if (req.Has("content-length")) {
      size_t n = std::stoul(req.Get("content-length"));
      if (!Fill(fd, buf, n)) return Close(fd);
      req.body = buf.substr(0, n);
      buf.erase(0, n);
    }
    {
      // Recorded before the handler runs, so requests that get no answer are listed too. The lock
      // ends with this block, which lets a handler call Requests or Connections.
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    FakeReply rep = handler_(req);
    if (rep.act == FakeReply::Act::kCloseNow) break;
    if (rep.act == FakeReply::Act::kHang) {
      // Holds the connection open without a byte until the client gives up or we stop.
      char tmp[256];
      while (!stop_ && ::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + rep.reason + "\r\n";
    for (auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    if (rep.status != 204 && rep.status != 304)
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
    out += "\r\n";
    if (rep.act == FakeReply::Act::kCloseMidBody) {
      // The header announces the full length, so the client sees a cut body: 5 bytes of a promised
      // 10.
      SendAll(fd, out + rep.body.substr(0, rep.body.size() / 2));
      break;
    }
    // A HEAD reply keeps the Content-Length of the body it leaves out.
    if (req.method != "HEAD") out += rep.body;
    SendAll(fd, out);
  }
  Close(fd);
}

void FakeServer::Close(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed in place (not reused) so the destructor's shutdown stays harmless.
  for (auto& f : conn_fds_) {
    if (f == fd) {
      ::close(fd);
      // Once closed, the number may be given to another descriptor, so the slot is cleared to keep
      // later shutdowns off it.
      f = -1;
    }
  }
}

}  // namespace kest::testing
