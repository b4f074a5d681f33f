// Starts the real `kest-sync serve` on an ephemeral loopback port for a test and stops it after.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kest::testing {

class LiveServer {
 public:
  LiveServer() = default;
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  ~LiveServer() { Stop(); }

  // Runs kest-sync serve with args; env entries are added to the environment. Waits for the
  // server's start line and reads its address from it; false when none came.
  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  void Stop();
  // Kills the server as a crash would (SIGKILL), without a chance to finish anything.
  void KillHard();

  const std::string& base() const { return base_; }  // "http://127.0.0.1:PORT"
  int port() const { return std::stoi(base_.substr(base_.rfind(':') + 1)); }
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string line_;
  std::string base_;
};

}  // namespace kest::testing
