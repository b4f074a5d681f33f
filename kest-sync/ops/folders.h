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

// Links every working folder of the assistant under path (absolute or relative to the current
// directory) to transport and remembers path as a root.
Result<AddResult> AddFolder(const std::string& path, const registry::Transport& transport);
// Unlinks every project in or under path and drops path from the roots. Markers and data stay.
Result<RemoveResult> RemoveFolder(const std::string& path);
// Unlinks the project with this id; an unknown id removes nothing and is no error.
Result<RemoveResult> RemoveProject(const std::string& id);

OrderedJson ProjectRefJson(const ProjectRef& r);
OrderedJson AddResultJson(const AddResult& r);
OrderedJson RemoveResultJson(const RemoveResult& r);

}  // namespace kest::ops
