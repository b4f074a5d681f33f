// Where the sync tool keeps its files. Every function reads the environment afresh: nothing is
// cached, so tests and child processes may move the home at any time.
#pragma once

#include <string>

namespace kest::paths {

std::string Home();            // KEST_HOME, else ~/.kest
std::string ClaudeProjects();  // KEST_CLAUDE_DIR, else ~/.claude/projects
std::string RegistryFile();    // home/registry.json
std::string TokenFile();       // home/token
std::string DeviceFile();      // home/device.json
std::string DaemonFile();      // home/daemon.json
std::string BlobsDir();        // home/blobs
std::string CacheDir();        // home/cache
std::string RustDeskFile();    // home/rustdesk.json
std::string TenantKeyFile();   // home/tenant.key
std::string ArchiveDir();      // home/archive

}  // namespace kest::paths
