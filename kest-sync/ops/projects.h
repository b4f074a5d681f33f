// One project on every computer: what a device tells its store about the folders it linked, and
// how a working folder here finds the project another device made for its own copy of it.
//
// Matching order for a folder that has no project here: its project marker; the same git remote
// and path inside the repository; the same path relative to the home; else a new project. A
// folder that more than one project matches is joined to none of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/context.h"
#include "registry/registry.h"
#include "store/records.h"

namespace kest::ops {

// The folder's "origin" remote (credentials removed; "" when it has none) and the folder's path
// inside the repository ("." at its top). Read from the repository's own files, never by running
// a program; none when the folder is in no repository.
struct GitOrigin {
  std::string remote;
  std::string path;
};
std::optional<GitOrigin> ReadGitOrigin(const std::string& folder);
// The url of [remote "origin"] in the text of a git config file, "" when there is none.
std::string OriginURL(std::string_view config);

// What identifies an absolute folder across computers.
struct FolderFacts {
  std::string folder;
  std::string home_folder;  // relative to the user's home; "" outside it or at the home itself
  std::string git_remote;
  std::string git_path;
};
FolderFacts DescribeFolder(const context::Context& ctx, const std::string& folder);

struct FolderMatch {
  std::string id;    // the project to join; "" for a new one (or none when ambiguous)
  std::string name;  // its name on the store
  std::string rule;  // "git", "home" or "" (no match)
  std::vector<store::ProjectRecord> candidates;  // the projects matched when several did
  bool Ambiguous() const { return candidates.size() > 1; }
};
// The store project that facts names, by git remote and path, then by home-relative path. A bare
// folder name never matches. An entry whose known remote differs from the folder's is not matched
// by its home path: two repositories are two projects.
FolderMatch MatchFolder(const FolderFacts& facts, const std::vector<store::ProjectRecord>& records);
// "<folder>: matches N projects of the store: ...; choose one: kest-sync join <id> <folder>".
std::string AmbiguousText(const std::string& folder,
                          const std::vector<store::ProjectRecord>& candidates);

// The store's project records; empty when the store keeps none (a server from before).
Result<std::vector<store::ProjectRecord>> StoreRecords(const context::Context& ctx,
                                                       const std::string& tenant,
                                                       const registry::Transport& transport);

// Writes this device's entry of each project to its store. Best effort: a store out of reach
// gets the entry with the next link or push. Returns the first failure.
Status PublishLinks(const context::Context& ctx, const std::string& tenant,
                    const std::vector<registry::Project>& projects);
// This device's entry for a project linked here; its device is "" when the home has no device
// record yet (then nothing is written).
store::ProjectDevice DeviceEntry(const context::Context& ctx, const registry::Project& p);

// One project of the store as `kest-sync projects` shows it.
struct StoreProject {
  store::ProjectRecord record;
  std::string linked_folder;     // where this device linked it; "" when it has not
  std::string suggested_folder;  // not linked: a folder here that the matching gives it
};
Result<std::vector<StoreProject>> ListStoreProjects(const context::Context& ctx,
                                                    const registry::Transport& transport);
OrderedJson StoreProjectsJson(const std::vector<StoreProject>& list);

// The transport a command without one uses for the store: the first linked project's, else the
// given server.
registry::Transport DefaultTransport(const registry::Registry& reg, const std::string& server);

}  // namespace kest::ops
