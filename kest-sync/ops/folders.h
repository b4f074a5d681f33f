// Adding and removing folders and projects: what this device syncs.
//
// Each change runs as one load-change-save of the registry under its lock (registry::Update), so
// the command line, hooks and the daemon changing it at the same time never lose each other's
// change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/context.h"
#include "ops/status.h"
#include "registry/registry.h"

namespace kest::ops {

struct ProjectRef {
  std::string id;
  std::string name;
  std::string folder;
  int64_t sessions = 0;
};

struct AddResult {
  bool ok = true;
  std::string path;
  std::vector<ProjectRef> added;    // null in JSON when empty
  std::vector<ProjectRef> already;  // null in JSON when empty
  std::optional<ProjectRef> root;   // the folder itself, when it is a working folder
};

struct RemoveResult {
  bool ok = true;
  std::vector<std::string> removed;  // null in JSON when empty
};

struct InitResult {
  std::string tenant;  // the registry's, after the change
  std::string device;  // the registry's device name, after the change
  std::string device_id;
};

// Sets the registry's tenant and device name where given (non-empty) and makes sure this device
// has its record, named after the device name or else the host.
Result<InitResult> InitDevice(const context::Context& ctx, const std::string& tenant,
                              const std::string& device);

// A working folder linked by LinkFolders, and how it stood before.
struct LinkedFolder {
  std::string folder;
  std::string id;
  std::string name;
  bool registered = false;  // the registry already had a project in this folder
  bool had_id = false;      // it had an id already, from the registry or its marker
  bool joined = false;      // it joined a project of the store (see ops/projects.h)
  std::string replaced;     // the id of the project this folder held before, when another
  bool skipped = false;     // not linked (LinkNewFolders only); message says why
  std::string message;
};

// Every change below links a folder that has no id yet to the project of the store that the
// matching of ops/projects.h names, and writes this device's entry to the store afterwards. A
// folder that several store projects match fails the change with kConflict, nothing linked.
// A folder holds one project: linking it under another id replaces its entry.

// Links the folder (absolute) as one project: id when given, else its marker's or registry's,
// else the matching store project's, else a new one; name when given, else the folder's base
// name. Returns the project as registered; *replaced gets the id it replaced, if any.
Result<registry::Project> LinkProject(const context::Context& ctx, const std::string& folder,
                                      const std::string& id, const std::string& name,
                                      const registry::Transport& transport,
                                      std::string* replaced = nullptr);

// Links each found working folder to transport in one registry change, keeping the id each has
// (the registry's, else its marker's) and choosing the others'. Results in found's order.
Result<std::vector<LinkedFolder>> LinkFolders(const context::Context& ctx,
                                              const std::vector<Discovered>& found,
                                              const registry::Transport& transport);

// As LinkFolders for folders found without the user (the daemon's rescan, the session hook): a
// folder several projects match, or that needs the store while it cannot be asked, is skipped
// with a message instead of failing the others.
Result<std::vector<LinkedFolder>> LinkNewFolders(const context::Context& ctx,
                                                 const std::vector<std::string>& folders,
                                                 const registry::Transport& transport);

// Working folders under the registry's roots that are not linked yet, each linked by
// LinkNewFolders with the transport of the projects already under its root (else fallback).
Result<std::vector<LinkedFolder>> RescanRoots(const context::Context& ctx,
                                              const registry::Transport& fallback);
// The folder (absolute) when it lies under a root and is not linked: linked as RescanRoots
// would. None when it is linked already or under no root.
Result<std::optional<LinkedFolder>> LinkUnderRoot(const context::Context& ctx,
                                                  const std::string& folder,
                                                  const registry::Transport& fallback);

// Links folder (absolute) to the store project named by project (an id, else a unique name).
struct JoinResult {
  registry::Project project;
  std::string replaced;
};
Result<JoinResult> Join(const context::Context& ctx, const std::string& project,
                        const std::string& folder, const registry::Transport& transport);

// Links every working folder of the assistant under path (absolute or relative to the current
// directory) to transport and remembers path as a root.
Result<AddResult> AddFolder(const context::Context& ctx, const std::string& path,
                            const registry::Transport& transport);
// Unlinks every project in or under path and drops path from the roots. Markers and data stay.
Result<RemoveResult> RemoveFolder(const context::Context& ctx, const std::string& path);
// Unlinks the project with this id; an unknown id removes nothing and is no error.
Result<RemoveResult> RemoveProject(const context::Context& ctx, const std::string& id);

OrderedJson ProjectRefJson(const ProjectRef& r);
OrderedJson AddResultJson(const AddResult& r);
OrderedJson RemoveResultJson(const RemoveResult& r);

}  // namespace kest::ops
