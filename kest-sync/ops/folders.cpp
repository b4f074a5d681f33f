// Folder and project changes of the registry.
#include "ops/folders.h"

#include "base/fs.h"
#include "base/text.h"
#include "identity/identity.h"
#include "ops/status.h"

namespace kest::ops {

Result<AddResult> AddFolder(const std::string& path, const registry::Transport& transport) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  KEST_ASSIGN(std::vector<Discovered> found, Discover(abs));
  AddResult res;
  res.path = abs;
  KEST_TRY(registry::Update([&](registry::Registry& reg) {
    // Update may in principle retry the change; start from nothing each time.
    res.added.clear();
    res.already.clear();
    res.root.reset();
    for (const auto& d : found) {
      bool known = registry::ByFolder(reg, d.cwd) != nullptr;
      std::string id = existingID(reg, d.cwd);
      if (id.empty()) id = identity::NewID();
      registry::Project p{id, BaseName(d.cwd), d.cwd, transport};
      registry::Upsert(reg, p);
      identity::Project marker;
      marker.schema = identity::kProjectSchema;
      marker.project_id = id;
      marker.name = p.name;
      marker.tenant = reg.tenant;
      (void)identity::WriteProject(d.cwd, marker);  // the registry entry is what counts
      ProjectRef ref{id, p.name, d.cwd, d.sessions};
      (known ? res.already : res.added).push_back(ref);
      if (d.cwd == abs) res.root = ref;
    }
    registry::AddRoot(reg, abs);
    return Ok();
  }));
  return res;
}

Result<RemoveResult> RemoveFolder(const std::string& path) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  RemoveResult res;
  KEST_TRY(registry::Update([&](registry::Registry& reg) {
    res.removed.clear();
    std::string want = identity::NormPath(abs);
    std::vector<registry::Project> keep;
    for (auto& p : reg.projects) {
      std::string f = identity::NormPath(p.folder);
      if (f == want || StartsWith(f, want + "/")) {
        res.removed.push_back(p.project_id);
      } else {
        keep.push_back(std::move(p));
      }
    }
    reg.projects = std::move(keep);
    registry::RemoveRoot(reg, abs);
    return Ok();
  }));
  return res;
}

Result<RemoveResult> RemoveProject(const std::string& id) {
  RemoveResult res;
  KEST_TRY(registry::Update([&](registry::Registry& reg) {
    res.removed.clear();
    if (registry::RemoveProject(reg, id)) res.removed.push_back(id);
    return Ok();
  }));
  return res;
}

OrderedJson ProjectRefJson(const ProjectRef& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["folder"] = r.folder;
  j["sessions"] = r.sessions;
  return j;
}

static OrderedJson refsOrNull(const std::vector<ProjectRef>& refs) {
  if (refs.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : refs) list.push_back(ProjectRefJson(r));
  return list;
}

OrderedJson AddResultJson(const AddResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["path"] = r.path;
  j["added"] = refsOrNull(r.added);
  j["already"] = refsOrNull(r.already);
  if (r.root) j["root"] = ProjectRefJson(*r.root);
  return j;
}

OrderedJson RemoveResultJson(const RemoveResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  if (r.removed.empty()) {
    j["removed"] = nullptr;
  } else {
    j["removed"] = r.removed;
  }
  return j;
}

}  // namespace kest::ops
