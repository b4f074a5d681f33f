#include "testing/live_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "testing/testing.h"

namespace kest::testing {

bool LiveServer::Start(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all = {KestSyncBinary(), "serve"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  fd_ = out[0];
  // Wait for the start line: "kest-sync serve → http(s)://127.0.0.1:PORT  store=..."
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    line_.append(buf, static_cast<size_t>(n));
  }
  size_t at = line_.find("https://");
  if (at == std::string::npos) at = line_.find("http://");
  if (at == std::string::npos) return false;
  size_t sp = line_.find(' ', at);
  base_ = line_.substr(at, sp - at);
  return true;
}

void LiveServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LiveServer::KillHard() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

}  // namespace kest::testing
