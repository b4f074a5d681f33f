// Status and discovery: what this device syncs and how each project stands, and which working
// folders of the assistant lie under a parent folder.
//
// Nothing here keeps state or takes locks: every call reads the registry, the device record and the
// assistant's directories afresh and asks each project's backend directly, so callers on any
// thread may call at any time (a sync running meanwhile may be seen half done).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/version.h"
#include "context/context.h"
#include "ops/version.h"
#include "registry/registry.h"
#include "transport/backend.h"

namespace kest::ops {

// Transcripts above this size are not pushed as they are; the status counts them apart.
inline constexpr int64_t kMaxFileBytes = 26214400;

struct DaemonInfo {
  std::string version = kVersion;
  // True when the daemon itself answers; the command line sets whether a daemon runs.
  bool healthy = true;
  std::string contour = kContour;
};

struct ServerInfo {
  std::string url;
  bool reachable = false;
  // The server answers but refuses this device's token (revoked or unknown there): pairing again
  // is the way back ("refused"); omitted when false.
  bool refused = false;
};

struct LeaseInfo {
  bool held = true;
  std::string by_device;
};

struct LeasedChat {
  std::string session_id;
  std::string by_device;
};

struct ProjectStatus {
  std::string id;
  std::string name;
  std::string folder;
  std::string transport;
  std::string state;  // "synced", "syncing", "offline" or "error"
  int64_t sessions_local = 0;
  int64_t sessions_remote = 0;  // -1 when offline
  int64_t held_local = 0;       // omitted when 0
  int64_t conflicts = 0;        // conflict copies kept for it ("conflicts"); omitted when 0
  // Chats the daemon's last run left incomplete ("failedChats"); only the daemon knows it, omitted
  // when 0.
  int64_t failed_chats = 0;
  std::optional<LeaseInfo> lease;
  std::vector<LeasedChat> leased_chats;  // other devices' leases; omitted when empty
  std::string error;                     // omitted when empty
  // The listing was refused for this device's token; BuildStatus raises ServerInfo::refused from
  // it. Not in the JSON.
  bool refused = false;
};

struct FolderStatus {
  std::string path;
  std::vector<ProjectStatus> projects;
};

// The status record of the control API and of "status --json". (Named apart from kest::Status,
// the error-or-nothing result.)
struct StatusRecord {
  DaemonInfo daemon;
  bool logged_in = false;
  std::string tenant;
  std::string device;
  std::optional<bool> admin;  // only when the server said
  ServerInfo server;
  bool syncing = false;
  std::vector<FolderStatus> folders;
};

// A working folder of the assistant found by Discover.
struct Discovered {
  std::string cwd;
  int64_t sessions = 0;
};

struct SessionCounts {
  int64_t syncable = 0;
  int64_t held = 0;
};

// Fails only when the registry cannot be loaded.
Result<StatusRecord> BuildStatus(const context::Context& ctx, bool syncing);

// Never fails: failures become the record's state and error.
ProjectStatus projectStatus(const context::Context& ctx, const std::string& tenant,
                            const std::string& this_device, const registry::Project& p);

// Working folders under parent (absolute, clean, no trailing '/'), the parent itself included, in
// the order of the assistant's directory names. A missing projects directory finds nothing.
Result<std::vector<Discovered>> Discover(const context::Context& ctx, const std::string& parent);

// Non-directory entries named "*.jsonl"; 0 when the directory cannot be read.
int64_t CountSessions(const std::string& dir);
// A fingerprint of the linked projects' chats on this device (names, sizes, modification times):
// it changes when a chat was written here. Reads only local directories; 0 without a registry.
uint64_t LocalChatsFingerprint(const context::Context& ctx);
// The same entries split by size: at most limit (or any size when limit < 1) and above it.
SessionCounts countSessionsBySize(const std::string& dir, int64_t limit);

// The first top-level "cwd" in the transcript's first 300 lines; "" when none.
std::string FirstCwd(const std::string& path);

// The folder's project id: the registry's, else its marker's, else "".
std::string existingID(const registry::Registry& reg, const std::string& folder);

// GET <base>/v0/health within 3 s: true for any answer below 500.
bool probe(const std::string& base_url, const std::string& ca_file = "");
// What whoami said of the token: its "admin" flag (none when unknown), and whether the server
// refused the token.
struct AdminProbe {
  std::optional<bool> admin;
  bool refused = false;
};
// GET <base>/v0/whoami with the token within 4 s; no request without a token.
AdminProbe probeAdmin(const std::string& base_url, const std::string& token,
                      const std::string& ca_file = "");

// Top-level transcripts of a remote listing, leaving out the hidden (archived) chats: they are
// neither here nor missing.
int64_t countRemoteChats(const std::vector<transport::FileMeta>& files,
                         const std::set<std::string>& hidden = {});

OrderedJson StatusJson(const StatusRecord& s);
OrderedJson ProjectStatusJson(const ProjectStatus& p);

}  // namespace kest::ops
