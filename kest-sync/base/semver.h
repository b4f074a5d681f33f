// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their order: the one comparison of
// program versions, used by the update server, the update check and the desktop's updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};
// None when s is not a semantic version (a leading "v" is not accepted either).
std::optional<SemVer> ParseSemVer(std::string_view s);
// <0, 0, >0 by semantic-version precedence; the build part is ignored.
int CompareSemVer(const SemVer& a, const SemVer& b);
// Whether candidate is a newer version than current; false when either is not a version, so a
// malformed manifest never offers an update.
bool NewerVersion(std::string_view candidate, std::string_view current);

}  // namespace kest
