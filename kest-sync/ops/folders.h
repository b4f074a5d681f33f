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
  std::string id;
  std::string name;
  bool registered = false;  // the registry already had a project in this folder
  bool had_id = false;      // it had an id already, from the registry or its marker
};

// Links the folder (absolute) as one project: id when given, else its marker's, else a new one;
// name when given, else the folder's base name. Returns the project as registered.
Result<registry::Project> LinkProject(const context::Context& ctx, const std::string& folder,
                                      const std::string& id, const std::string& name,
                                      const registry::Transport& transport);

// Links each found working folder to transport in one registry change, keeping the id each has
// (the registry's, else its marker's) and giving the others new ones. Results in found's order.
Result<std::vector<LinkedFolder>> LinkFolders(const context::Context& ctx,
                                              const std::vector<Discovered>& found,
                                              const registry::Transport& transport);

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
