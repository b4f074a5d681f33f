// What a process is handed once by its entry point (command line, daemon or server): where its
// files live, its credentials, its clock and its file system. Modules below take what they need
// from a Context instead of reading the environment, so a test can give them another home, another
// clock, other credentials or a file system that fails on purpose.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/filesystem.h"
#include "paths/paths.h"

namespace kest::context {

struct Credentials {
  std::string env_token;   // KEST_TOKEN when the process started ("" when unset)
  std::string token_file;  // the saved device token

  // The device token to send: explicit when given, else KEST_TOKEN, else the token file
  // (trimmed), else "". The one place a device token is resolved.
  std::string DeviceToken(const std::string& explicit_token = "") const;
};

struct Context {
  paths::Layout paths;
  Credentials creds;
  const Clock* clock = &SystemClock();
  FileSystem* fs = &RealFileSystem();
  std::string server;  // KEST_SERVER when the process started ("" when unset)
  // Caps every wait for another sync on the same home (KEST_SYNC_LOCK_WAIT_MS; tests shorten it).
  std::optional<std::chrono::milliseconds> sync_lock_wait;

  // From the process environment as it is now (KEST_HOME, KEST_CLAUDE_DIR, KEST_TOKEN,
  // KEST_SERVER, KEST_SYNC_LOCK_WAIT_MS).
  static Context FromEnvironment();
  // A context under home with the assistant's directory claude_projects and no KEST_TOKEN.
  static Context Under(const std::string& home, const std::string& claude_projects);
};

}  // namespace kest::context
