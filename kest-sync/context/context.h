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
#include "base/result.h"
#include "paths/paths.h"

namespace kest::context {

// The server that issued the saved device token (home/server.json), and the certificate file its
// TLS certificate is checked against ("" = the system's store). The token is sent to that server
// only.
struct ServerEntry {
  std::string url;      // base URL, trailing slashes dropped
  std::string ca_file;  // "" when none was given at enrolment
};

// None when the home has no entry yet.
Result<std::optional<ServerEntry>> LoadServerEntry(const paths::Layout& at);
Status SaveServerEntry(const paths::Layout& at, const ServerEntry& entry);
// Whether two base URLs name the same server: scheme and host compared without case, trailing
// slashes ignored, the default port of the scheme equal to no port.
bool SameServer(const std::string& a, const std::string& b);

struct Credentials {
  std::string env_token;    // KEST_TOKEN when the process started ("" when unset)
  std::string token_file;   // the saved device token
  std::string server_file;  // the saved token's server entry

  // The token to send to the server at url: explicit when given, else KEST_TOKEN, else the saved
  // device token when url is the server that issued it (or no issuer is recorded), else "". The
  // one place a device token is resolved.
  std::string DeviceTokenFor(const std::string& url, const std::string& explicit_token = "") const;
  // Whether a device token is saved (whatever its server).
  bool HasSavedToken() const;
  // The CA file kept for url's server; "" when url is another server or none was kept.
  std::string CAFileFor(const std::string& url) const;
  // The server that issued the saved token; none when not recorded.
  std::optional<ServerEntry> TokenServer() const;
};

struct Context {
  paths::Layout paths;
  Credentials creds;
  const Clock* clock = &SystemClock();
  FileSystem* fs = &RealFileSystem();
  std::string server;  // KEST_SERVER when the process started ("" when unset)
  // Caps every wait for another sync on the same home (KEST_SYNC_LOCK_WAIT_MS; tests shorten it).
  std::optional<std::chrono::milliseconds> sync_lock_wait;
  // The user allowed tokens and pairing codes over plain http to a server off loopback
  // (--insecure-http); otherwise such requests are refused before they are sent.
  bool insecure_http = false;

  // From the process environment as it is now (KEST_HOME, KEST_CLAUDE_DIR, KEST_TOKEN,
  // KEST_SERVER, KEST_SYNC_LOCK_WAIT_MS).
  static Context FromEnvironment();
  // A context under home with the assistant's directory claude_projects and no KEST_TOKEN.
  static Context Under(const std::string& home, const std::string& claude_projects);
};

}  // namespace kest::context
