// The login item: registers the daemon with the operating system so that it starts at every login
// and is restarted when it ends. macOS: a per-user launchd agent. Linux: a systemd user unit.
#pragma once

#include <string>

#include "base/result.h"
#include "paths/paths.h"

namespace kest::control {

// Registers "<this executable> daemon --server <base>" with at's home and (re)starts it at once.
Status Install(const paths::Layout& at, const std::string& base);
// Stops the job and removes its file; nothing installed is not an error.
Status Uninstall(const paths::Layout& at);

// The launchd job's label and the systemd unit's name stem (a build setting).
std::string loginItemLabel();
// ~/Library/LaunchAgents/<label>.plist
std::string macPlistPath(const paths::Layout& at);
// at.config_home ($XDG_CONFIG_HOME, or ~/.config) /systemd/user/<label>.service
std::string linuxUnitPath(const paths::Layout& at);

// The property list and unit texts, given the executable path, server base URL and sync home.
std::string macPlist(const std::string& exe, const std::string& base, const std::string& home);
// claude_dir, when not empty, is passed on as KEST_CLAUDE_DIR.
std::string linuxUnit(const std::string& exe, const std::string& base, const std::string& home,
                      const std::string& claude_dir = "");

Status installMac(const paths::Layout& at, const std::string& exe, const std::string& base);
Status uninstallMac(const paths::Layout& at);
Status installLinux(const paths::Layout& at, const std::string& exe, const std::string& base);
Status uninstallLinux(const paths::Layout& at);

// '&', '<' and '>' as XML entities, in one pass; quotes unchanged.
std::string xmlEsc(const std::string& s);

}  // namespace kest::control
