// Released packages served from a directory: the latest `kest-sync` version, the desktop
// updater's manifest and the package files.
//
// The directory holds one folder per platform and one per release in it:
//
//   <dir>/<target>-<arch>/<version>/manifest.json   {"version", "notes", "pub_date", "file"}
//   <dir>/<target>-<arch>/<version>/<file>          the package
//   <dir>/<target>-<arch>/<version>/<file>.minisig  its minisign signature
//
// A release counts only when all three are there and the manifest's version is its folder's
// name; the newest by semantic version wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/semver.h"

namespace kest::server {

// The platform folder's name for a request's target and arch ("linux", "x86_64" ->
// "linux-amd64"); none when either is not a plain lowercase name.
std::optional<std::string> PlatformDir(std::string_view target, std::string_view arch);

struct Release {
  std::string version, notes, pub_date, file;
  std::string signature;  // the text of <file>.minisig
};

// The newest complete release in dir/<platform>; kNotFound when there is none (or no folder).
Result<Release> NewestRelease(const std::string& dir, const std::string& platform);

}  // namespace kest::server
