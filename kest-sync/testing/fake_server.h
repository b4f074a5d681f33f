// A tiny HTTP/1.1 server on loopback for client tests: a handler answers each request, and the
// server can also misbehave (close in the middle of a body, never answer) on demand.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kest::testing {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
  int connection = 0;  // index of the connection it came on

  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  std::string Get(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Act { kAnswer, kCloseMidBody, kHang, kCloseNow } act = Act::kAnswer;

  static FakeReply Json(int status, const std::string& reason, const std::string& body) {
    FakeReply r;
    r.status = status;
    r.reason = reason;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return r;
  }
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeServer(Handler h);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<FakeRequest> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int Connections() {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
  }

 private:
  void AcceptLoop();
  // Reads until the buffer holds need bytes; false when the peer closed.
  static bool Fill(int fd, std::string& buf, size_t need);
  static bool FillUntil(int fd, std::string& buf, const std::string& mark, size_t from, size_t& at);
  static void SendAll(int fd, const std::string& s);
  void Serve(int fd, int idx);
  void Close(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<FakeRequest> requests_;
  int connections_ = 0;
};

}  // namespace kest::testing
