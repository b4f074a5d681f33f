/*
 * Gives tests private directories, changed environment variables, child processes with captured
 * output, and small file helpers. TempDirTest points the test process at its own directory in
 * SetUp and puts the old variables back in TearDown; ScopedEnv does the same for one variable.
 * RunKest puts the binary's path before the arguments and hands over to RunProcess, which does the
 * forking, piping and reaping. Environment changes apply to the whole process, so they also reach
 * children started while they last.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kest::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kest-test-XXXXXX").string();
  // mkdtemp overwrites the X's in tmpl itself and returns a pointer into it, so the name is copied
  // to path_ before tmpl goes away.
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, which inside
  // a destructor would end the process.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& rel) const { return path_ + "/" + rel; }

void TempDirTest::SetUp() {
  for (const auto& [k, v] : Env()) {
    const char* old = std::getenv(k.c_str());
    // The marker records that the variable did not exist, so that TearDown removes it rather than
    // setting it to an empty value.
    saved_[k] = old ? old : std::string("\x01unset");
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::filesystem::create_directories(dir_.Sub("home"));
}

void TempDirTest::TearDown() {
  for (const auto& [k, v] : saved_) {
    if (v == "\x01unset") {
      ::unsetenv(k.c_str());
    } else {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

std::map<std::string, std::string> TempDirTest::Env() const {
  return {{"HOME", dir_.Sub("home")},
          {"KEST_HOME", Home()},
          {"KEST_CLAUDE_DIR", ClaudeDir()},
          {"KEST_SERVER", ""},
          {"KEST_TOKEN", ""}};
}

ProcResult RunProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& stdin_data,
                      const std::string& cwd) {
  ProcResult res;
  int in[2], out[2], err[2];
  // Close-on-exec makes the child's copies of the pipe ends vanish at execve, while the dup2
  // copies on 0, 1 and 2 stay. Without it the child would hold a write end of its own stdin and
  // never see end of file there. If a pipe cannot be made, the result keeps exit_code -1.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return res;
  // The child gets everything ready-made: a test process has threads, and a child that
  // allocates may wait forever on a lock another thread held at the fork.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit code 126 stands for a failed change of directory, 127 for a failed execve.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed stdin and drain both outputs together so a large output never deadlocks the child.
  size_t written = 0;
  // With nothing to send, closing the write end now gives the child end of file at its first read.
  if (stdin_data.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  char buf[65536];
  // The loop runs until both outputs reach end of file, not until the child exits: a grandchild
  // that inherited one of them keeps it going.
  while (out_open || err_open) {
    struct pollfd fds[3];
    int nfds = 0;
    // An index of -1 means that stream is not in this round's poll set, since closed streams are
    // left out and the others move up.
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_open) {
      fds[nfds] = {out[0], POLLIN, 0};
      out_idx = nfds++;
    }
    if (err_open) {
      fds[nfds] = {err[0], POLLIN, 0};
      err_idx = nfds++;
    }
    if (in[1] >= 0) {
      fds[nfds] = {in[1], POLLOUT, 0};
      in_idx = nfds++;
    }
    if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_idx >= 0 && fds[in_idx].revents) {
      // SIGPIPE is ignored, so writing to a child that closed its stdin returns -1 and ends the
      // feeding instead of killing the test.
      ssize_t n = ::write(in[1], stdin_data.data() + written, stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == stdin_data.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      // Any event leads to a read, a hang-up too: bytes left in the pipe still arrive first, and
      // only the read that returns 0 or fails marks the stream closed.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
      } else {
        open = false;
      }
    };
    drain(out_idx, out[0], res.out, out_open);
    drain(err_idx, err[0], res.err, err_open);
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // A signal handled by the test process can interrupt the wait, so it is tried again; otherwise
  // the child would stay unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    res.exit_code = 128 + WTERMSIG(status);
  }
  return res;
}

std::string KestSyncBinary() { return KEST_SYNC_BIN; }

ProcResult RunKest(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& stdin_data,
                   const std::string& cwd) {
  std::vector<std::string> argv{KestSyncBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, env, stdin_data, cwd);
}

std::string TestData(const std::string& rel) { return std::string(KEST_TESTDATA_DIR) + "/" + rel; }

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type and the set-id and sticky bits: 0100644 becomes 0644.
  return static_cast<int>(st.st_mode & 0777);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  // The value is copied before setenv runs, because the pointer from getenv may not outlive a
  // change to the variable.
  if (had_) old_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without one are skipped,
    // and a repeated name keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace kest::testing
