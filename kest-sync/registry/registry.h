// The project registry: registry.json in the home, the list of what this device syncs.
//
// Commands, hooks and the daemon each load it, change it and save it whole. Update() runs that
// cycle under a lock file so that two processes changing it at once do not lose a change.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "paths/paths.h"

namespace kest::registry {

struct Transport {
  std::string type;   // "kest", "folder", "local" or "" (local)
  std::string path;   // server base URL or shared folder; omitted when empty
  std::string token;  // kest only; omitted when empty
};

struct Project {
  std::string project_id;
  std::string name;
  std::string folder;
  Transport transport;
};

struct Registry {
  std::string tenant;
  std::string device;
  std::vector<std::string> roots;
  std::vector<Project> projects;
  // "projects" is written as null until the registry has held a project, then as a list.
  bool projects_set = false;
};

// The registry of the home in at.
Result<Registry> Load(const paths::Layout& at);
Status Save(const paths::Layout& at, const Registry& reg);
// Loads the registry, applies change and saves it, holding the registry lock throughout. The
// change's error aborts without saving.
Status Update(const paths::Layout& at, const std::function<Status(Registry&)>& change);

std::string ToJson(const Registry& reg);
Result<Registry> FromJson(std::string_view text, std::string_view what);

// Matches after NFC normalisation of both sides and nothing else.
Project* ByFolder(Registry& reg, const std::string& abs_folder);
const Project* ByFolder(const Registry& reg, const std::string& abs_folder);
Project* ByID(Registry& reg, const std::string& id);
const Project* ByID(const Registry& reg, const std::string& id);
void Upsert(Registry& reg, const Project& p);
bool RemoveProject(Registry& reg, const std::string& id);
void AddRoot(Registry& reg, const std::string& path);
void RemoveRoot(Registry& reg, const std::string& path);

OrderedJson TransportJson(const Transport& t);
OrderedJson ProjectJson(const Project& p);

}  // namespace kest::registry
