/*
 * Installs and removes the login item that starts the daemon when the user logs in: a launchd
 * agent on macOS, a systemd user unit elsewhere. Install and Uninstall pick the platform at
 * compile time; the text builders only return strings, and runTool drives launchctl or systemctl
 * on the file once it is written. Both directions use the same label and path functions, so
 * Uninstall finds what Install wrote as long as label and layout stay the same.
 */
#include "control/loginitem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "paths/paths.h"

extern char** environ;

#ifndef KEST_LOGIN_LABEL
#define KEST_LOGIN_LABEL "dev.kest.sync.daemon"
#endif

namespace kest::control {

namespace {

// Runs argv directly (no shell), searching PATH for argv[0]. Standard error is captured so that a
// failure can say why (for example that no user service manager runs); on success it is passed on.
Status runTool(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 puts on standard
  // error stays open there.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return SysErr(cmd + ": " + ErrnoText(errno), errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's write end is closed below, as the read loop would otherwise never see end of
  // file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return SysErr(cmd + ": " + ErrnoText(rc), rc);
  }
  std::string errout;
  char buf[4096];
  // Read to the end before waitpid: a child that fills the pipe would block while the parent waits
  // for its exit.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      errout.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipefd[0]);
  int wst = 0;
  while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wst) && WEXITSTATUS(wst) == 0) {
    if (!errout.empty() && ::write(STDERR_FILENO, errout.data(), errout.size()) < 0) {
    }
    return Ok();
  }
  std::string why = WIFEXITED(wst) ? Sprintf("exit status %d", WEXITSTATUS(wst))
                                   : Sprintf("signal %d", WIFSIGNALED(wst) ? WTERMSIG(wst) : 0);
  std::string detail = TrimSpace(errout);
  // For example "systemctl --user daemon-reload: exit status 1: " followed by what the tool
  // printed.
  return Err(ErrorCode::kInternal, cmd + ": " + why + (detail.empty() ? "" : ": " + detail));
}

// A value inside a double-quoted systemd word: C-style escapes, and "%" doubled so that it is not
// taken as a specifier.
std::string unitQuote(const std::string& s, bool exec) {
  // With exec, a"b%c$d becomes "a\"b%%c$$d"; without it the $ stays single, since Environment=
  // does not expand variables.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && exec) {
      out += "$$";  // ExecStart expands $VAR
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string unitPathValue(const std::string& s) {
  std::string out;
  // The append: path is not a quoted word, so only % needs doubling: /a%b gives /a%%b.
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A line break would end the unit's directive early and turn the rest into a line of its own.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string loginItemLabel() { return KEST_LOGIN_LABEL; }

std::string macPlistPath(const paths::Layout& at) {
  return JoinPath(JoinPath(JoinPath(at.user_home, "Library"), "LaunchAgents"),
                  loginItemLabel() + ".plist");
}

std::string linuxUnitPath(const paths::Layout& at) {
  return JoinPath(JoinPath(at.config_home, "systemd/user"), loginItemLabel() + ".service");
}

std::string xmlEsc(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Enough for text between tags, the one place macPlist uses it; quotes matter only inside
    // attributes.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string macPlist(const std::string& exe, const std::string& base, const std::string& home) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n<dict>\n";
  p += "  <key>Label</key><string>" + xmlEsc(loginItemLabel()) + "</string>\n";
  p += "  <key>ProgramArguments</key>\n";
  // launchd starts this array without a shell, so each argument is its own string and spaces in
  // exe or base need no quoting.
  p += "    <array><string>" + xmlEsc(exe) +
       "</string><string>daemon</string><string>--server</string><string>" + xmlEsc(base) +
       "</string></array>\n";
  p += "  <key>RunAtLoad</key><true/>\n";
  // launchd starts the daemon again whenever it exits, with any status.
  p += "  <key>KeepAlive</key><true/>\n";
  p += "  <key>StandardOutPath</key><string>" + xmlEsc(home) + "/daemon.out.log</string>\n";
  p += "  <key>StandardErrorPath</key><string>" + xmlEsc(home) + "/daemon.err.log</string>\n";
  p += "</dict>\n</plist>\n";
  return p;
}

std::string linuxUnit(const std::string& exe, const std::string& base, const std::string& home,
                      const std::string& claude_dir) {
  std::string u;
  u += "[Unit]\nDescription=Kest sync daemon\n";
  // A daemon that keeps failing at start (another one holds the home, a broken home) is given up
  // after a few tries instead of being restarted for ever.
  u += "StartLimitIntervalSec=300\nStartLimitBurst=5\n";
  u += "\n[Service]\n";
  u += "ExecStart=" + unitQuote(exe, true) + " daemon --server " + unitQuote(base, true) + "\n";
  // The daemon must find the same home whose log files are named below.
  u += "Environment=" + unitQuote("KEST_HOME=" + home, false) + "\n";
  if (!claude_dir.empty()) {
    u += "Environment=" + unitQuote("KEST_CLAUDE_DIR=" + claude_dir, false) + "\n";
  }
  // A stop (exit 0 after SIGTERM) stays a stop; only a failure is restarted.
  u += "Restart=on-failure\nRestartSec=2\n";
  u += "StandardOutput=append:" + unitPathValue(home + "/daemon.out.log") + "\n";
  u += "StandardError=append:" + unitPathValue(home + "/daemon.err.log") + "\n";
  u += "\n[Install]\nWantedBy=default.target\n";
  return u;
}

Status installMac(const paths::Layout& at, const std::string& exe, const std::string& base) {
  std::string plist = macPlistPath(at);
  KEST_TRY(MkdirAll(DirName(plist), 0755));
  // The file must be in place first: load reads the job from it, and a job loaded earlier has to
  // be unloaded before the new text counts.
  KEST_TRY(WriteFileAtomic(plist, macPlist(exe, base, at.Home()), 0644));
  (void)runTool({"launchctl", "unload", plist});  // nothing may be loaded yet
  return runTool({"launchctl", "load", "-w", plist});
}

Status uninstallMac(const paths::Layout& at) {
  std::string plist = macPlistPath(at);
  (void)runTool({"launchctl", "unload", plist});
  // A file already gone counts as removed, so Uninstall can be repeated.
  if (::unlink(plist.c_str()) != 0 && errno != ENOENT)
    return SysErr("remove " + plist + ": " + ErrnoText(errno), errno);
  return Ok();
}

Status installLinux(const paths::Layout& at, const std::string& exe, const std::string& base) {
  // Checks come before the first write, so a refused install leaves an existing unit as it was.
  std::string home = at.Home();
  std::string claude_dir = at.claude_projects_set ? at.ClaudeProjects() : "";
  if (hasLineBreak(exe) || hasLineBreak(base) || hasLineBreak(home) || hasLineBreak(claude_dir))
    return Err(ErrorCode::kInvalid, "install login item: a path or URL contains a line break");
  std::string unit = linuxUnitPath(at);
  KEST_TRY(MkdirAll(DirName(unit), 0755));
  // No secret in the unit: readable like any other unit file.
  KEST_TRY(WriteFileAtomic(unit, linuxUnit(exe, base, home, claude_dir), 0644));
  std::string name = loginItemLabel() + ".service";
  // systemd keeps units in memory: without the reload, enable and restart could work with the
  // earlier text.
  KEST_TRY(runTool({"systemctl", "--user", "daemon-reload"}));
  KEST_TRY(runTool({"systemctl", "--user", "enable", name}));
  // Restart rather than start, so that a changed executable or server takes effect at once.
  return runTool({"systemctl", "--user", "restart", name});
}

Status uninstallLinux(const paths::Layout& at) {
  // disable needs the unit file, so it runs before the unlink, and --now also stops the daemon.
  // Its failure is ignored, as the item may not be installed; the reload after the unlink lets
  // systemd forget the unit.
  std::string unit = linuxUnitPath(at);
  (void)runTool({"systemctl", "--user", "disable", "--now", loginItemLabel() + ".service"});
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT)
    return SysErr("remove " + unit + ": " + ErrnoText(errno), errno);
  (void)runTool({"systemctl", "--user", "daemon-reload"});
  return Ok();
}

Status Install(const paths::Layout& at, const std::string& base) {
  // The path of the running executable goes into the item, so a program moved later needs Install
  // again.
  KEST_ASSIGN(std::string exe, ExecutablePath());
#ifdef __APPLE__
  return installMac(at, exe, base);
#else
  return installLinux(at, exe, base);
#endif
}

Status Uninstall(const paths::Layout& at) {
#ifdef __APPLE__
  return uninstallMac(at);
#else
  return uninstallLinux(at);
#endif
}

}  // namespace kest::control
