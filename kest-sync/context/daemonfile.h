// The daemon file (home/daemon.json): where the running daemon of a home listens and the token its
// local clients show it. Written by the daemon, read by the command line and the desktop host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "paths/paths.h"

namespace kest::context {

struct DaemonFileRecord {
  int64_t pid = 0;  // 0 when the file names none
  int port = 0;
  std::string token;
  std::string contour;  // "" when the file names none
  std::string version;
  std::string started;  // RFC 3339, UTC, whole seconds
};

// Writes daemon.json (keys in record order, two-space indent, mode 0600) by temp file and rename.
Status WriteDaemonFile(const paths::Layout& at, const DaemonFileRecord& rec);

// The record in text; none when it is not usable (no port in 0..65535 or no token). Fields that
// are missing or of the wrong type are left empty.
std::optional<DaemonFileRecord> ParseDaemonFile(std::string_view text);
// The home's daemon file; none when it is missing or not usable.
std::optional<DaemonFileRecord> ReadDaemonFile(const paths::Layout& at);

}  // namespace kest::context
