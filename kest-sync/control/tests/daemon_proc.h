// Runs the built kest-sync daemon as a child process on an ephemeral loopback port, and talks to
// it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpc/httpc.h"
#include "testing/testing.h"

namespace kest::control::testsupport {

class DaemonProc {
 public:
  // Starts "kest-sync daemon <args>" with env added to this process's environment; waits for its
  // JSON line on standard output.
  DaemonProc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& err_path)
      : err_path_(err_path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {kest::testing::KestSyncBinary(), "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      for (const auto& [k, v] : env)
        v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    line_ = readLine(10000);
    auto j = ParseJson(line_, "daemon line");
    if (j.ok() && j->is_object()) port = j->value("port", 0);
    // The token is only in the daemon file (written before the line), never on an output.
    auto it = env.find("KEST_HOME");
    const char* home_env = ::getenv("KEST_HOME");
    std::string home = it != env.end() ? it->second : home_env ? home_env : "";
    auto file = ParseJson(kest::testing::ReadAll(home + "/daemon.json"), "daemon file");
    if (file.ok() && file->is_object()) token = file->value("token", "");
  }
  ~DaemonProc() {
    Kill(SIGKILL);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  DaemonProc(const DaemonProc&) = delete;
  DaemonProc& operator=(const DaemonProc&) = delete;

  // Sends sig and reaps the process; returns its wait status.
  int Kill(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  // Waits for the process to end by itself within ms.
  bool WaitExit(int ms, int& status) {
    for (int i = 0; i < ms / 10; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  const std::string& line() const { return line_; }
  std::string Err() const { return kest::testing::ReadAll(err_path_); }
  // Standard error once it holds want (or after ms).
  std::string WaitErr(const std::string& want, int ms = 5000) const {
    std::string e;
    for (int i = 0; i < ms / 10; ++i) {
      e = Err();
      if (e.find(want) != std::string::npos) break;
      ::usleep(10000);
    }
    return e;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;
  std::string token;

 private:
  std::string readLine(int timeout_ms) {
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out_fd_, &c, 1) != 1) break;
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }

  std::string err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string line_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string contour;
  std::string content_type;
};

// One request; auth is the whole Authorization value ("" sends none).
inline Answer Call(const std::string& method, const std::string& url, const std::string& auth = "",
                   const std::string& body = "") {
  httpc::Client c(httpc::Options{15000, 5000, 0});
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  auto res = c.Do(req);
  Answer a;
  if (!res.ok()) {
    a.body = res.error().message;
    return a;
  }
  a.status = res->status;
  a.body = res->body;
  a.contour = res->Header("X-Kest-Contour");
  a.content_type = res->Header("Content-Type");
  return a;
}

// An open event stream, read event by event.
class EventStream {
 public:
  EventStream(const std::string& url, const std::string& auth) {
    httpc::Request req;
    req.url = url;
    req.stall_timeout_ms = 10000;
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client_.Open(req);
    if (!res.ok()) {
      error = res.error().message;
      return;
    }
    status = res->head.status;
    content_type = res->head.Header("Content-Type");
    body_ = std::move(res->body);
  }
  // The next block (event or comment) without its final blank line; "" at the end or on error.
  std::string Next() {
    for (;;) {
      size_t end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return block;
      }
      if (!body_) return "";
      char tmp[4096];
      auto n = body_->Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) return "";
      buf_.append(tmp, *n);
    }
  }
  // The next block that is an event (pings skipped).
  std::string NextEvent() {
    for (;;) {
      std::string b = Next();
      if (b != ": ping") return b;
    }
  }
  void Close() { body_.reset(); }

  int status = 0;
  std::string content_type;
  std::string error;

 private:
  httpc::Client client_;
  std::unique_ptr<Reader> body_;
  std::string buf_;
};

}  // namespace kest::control::testsupport
