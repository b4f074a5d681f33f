/*
 * Starts programs with posix_spawn and turns the way they ended into text and error kinds.
 * RunCapture blocks until both output pipes are closed and the child is reaped, then hands back a
 * ProcOutput; SpawnDetached returns the pid at once and leaves the reaping to a thread. A caller
 * that finds a ProcOutput without success passes it to SidecarFailure, which draws on LossyUtf8,
 * ExitText and KindOfExit.
 */
#include "desktop/core/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace kest::desktop {

namespace {

// The pointers borrow the strings of argv, so argv must outlive the result and stay unchanged
// until the spawn returns. The closing null is what ends the list for posix_spawn.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string LossyUtf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(std::string_view(s).substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the very next one: "a\xFFb" gives a,
      // U+FFFD, b.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string ExitText(const ProcOutput& p) {
  if (p.signal != 0) return "сигнала " + std::to_string(p.signal);
  return std::to_string(p.exit_code);
}

ErrorCode KindOfExit(const ProcOutput& p) {
  if (p.signal != 0) return ErrorCode::kInternal;
  switch (p.exit_code) {
    case 2:
    case 7:
      return ErrorCode::kInvalid;
    case 3:
      return ErrorCode::kUnauthorized;
    case 4:
      return ErrorCode::kUnreachable;
    case 5:
      return ErrorCode::kConflict;
    case 6:
      return ErrorCode::kNotFound;
    default:
      return ErrorCode::kInternal;
  }
}

Error SidecarFailure(const ProcOutput& p, const std::string& command) {
  std::string msg = TrimSpace(LossyUtf8(p.err));
  // Reached also when standard error held nothing but white space, since the text is trimmed
  // first.
  if (msg.empty()) msg = command + " завершился с кодом " + ExitText(p);
  return Err(KindOfExit(p), msg);
}

Result<ProcOutput> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(ErrorCode::kInvalid, "empty command");
  int out[2], err[2];
  // Close-on-exec keeps these pipe ends out of programs that other threads start meanwhile; a
  // stray copy of a write end would hold off end of file here. The dup2 copies made for the child
  // do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return SysErr(ErrnoText(errno), errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SysErr(ErrnoText(e), e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  auto args = Argv(argv);
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's own write ends have to be closed as well, or the loop below would never see end
  // of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return SysErr(ErrnoText(rc), rc);
  }
  ProcOutput res;
  bool out_open = true, err_open = true;
  char buf[65536];
  // Both pipes are drained together: reading one to its end first could deadlock with a child
  // blocked on the other, full one.
  while (out_open || err_open) {
    struct pollfd fds[2];
    int n = 0, oi = -1, ei = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      oi = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      ei = n++;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // Any event counts, not just POLLIN: a hang-up without data must still reach read, whose 0
      // closes the stream.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(oi, out[0], res.out, out_open);
    drain(ei, err[0], res.err, err_open);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
    // The shell's convention, so SIGKILL (9) gives 137.
    res.exit_code = 128 + res.signal;
  } else {
    res.exit_code = WEXITSTATUS(status);
  }
  return res;
}

Result<int> SpawnDetached(const std::vector<std::string>& argv, int log_fd) {
  if (argv.empty()) return Err(ErrorCode::kInvalid, "empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets duplicates; log_fd itself stays open here and remains the caller's to close.
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so a terminal's hang-up or the host's process group signals leave it alone.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  auto args = Argv(argv);
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SysErr(ErrnoText(rc), rc);
  // pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace kest::desktop
