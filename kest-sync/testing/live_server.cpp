/*
 * Runs a server as a child process with its standard output on a pipe and learns its address from
 * what it prints there. Start forks, then blocks reading the pipe into line_ and cuts base_ out of
 * it. Stop and KillHard each signal and reap the child, then set pid_ to -1, so a later call of
 * either signals nothing. KillHard leaves the read end of the pipe open; Stop closes it.
 */
#include "testing/live_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/testing.h"

extern char** environ;

namespace kest::testing {

bool LiveServer::Start(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  // Everything the child needs is made before the fork: the test process has threads, and a
  // child that allocates may wait forever on a lock another thread held at the fork.
  std::vector<std::string> all = {KestSyncBinary(), "serve"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so an entry of env wins over one of the same name in
  // environ.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    _exit(127);
  }
  ::close(out[1]);
  fd_ = out[0];
  // Wait for the start line: "kest-sync serve → http(s)://127.0.0.1:PORT  store=..."
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting at most 200 ms at a time lets the loop look at the ten-second limit even while the
    // server stays silent.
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
