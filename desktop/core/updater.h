// The application updater: asks the update endpoint whether a newer build exists, downloads its
// package, and installs it only when its minisign signature verifies against the built-in public
// key. On Linux a package is a gzip tar of the per-user install (bin/kest-desktop and what lies
// beside it under the prefix); nothing installed is touched until the whole package checked out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace kest::desktop {

struct UpdaterConfig {
  std::string endpoint;    // with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey_b64;  // Base64 of the minisign public key file
  std::string current_version;
  std::string os;              // "linux"
  std::string arch;            // "amd64"
  std::string install_prefix;  // where bin/kest-desktop lives, e.g. ~/.local
};

// The default configuration of this build, installing into prefix.
UpdaterConfig DefaultUpdaterConfig(const std::string& install_prefix);

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
  std::string notes;
  std::string pub_date;
};

// Nothing when the endpoint answers 204 or offers a version not newer than the current one.
// The endpoint answers {"version","url","signature"[,"notes","pub_date"]}; "signature" is the
// signature file's text or its Base64.
Result<std::optional<UpdateInfo>> CheckForUpdate(const UpdaterConfig& cfg);

// Progress of a download: bytes so far and the total (-1 when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

Result<std::string> DownloadUpdate(const UpdateInfo& info, const Progress& progress);

// Verifies data against a minisign signature (both the signature and the trusted comment's).
Status VerifyMinisign(const std::string& pubkey_b64, const std::string& data,
                      const std::string& signature_text);

// Verifies, unpacks beside the install, checks the program is for this machine, then moves the
// files into place.
Status InstallUpdate(const UpdaterConfig& cfg, const std::string& package,
                     const std::string& signature_text);

}  // namespace kest::desktop
