// Folder and project changes of the registry.
#include "ops/folders.h"

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "identity/identity.h"
#include "ops/status.h"

namespace kest::ops {

namespace {

// The one way a project is linked: its registry entry, and the marker in its folder that carries
// its id to other devices and to a later link. The marker is best effort: the registry entry is
// what counts.
void linkOne(registry::Registry& reg, const registry::Project& p) {
  registry::Upsert(reg, p);
  identity::Project marker;
  marker.schema = identity::kProjectSchema;
  marker.project_id = p.project_id;
  marker.name = p.name;
  marker.tenant = reg.tenant;
  (void)identity::WriteProject(p.folder, marker);
}

std::vector<LinkedFolder> linkAll(registry::Registry& reg, const std::vector<Discovered>& found,
                                  const registry::Transport& transport) {
  std::vector<LinkedFolder> out;
  for (const auto& d : found) {
    LinkedFolder l;
    l.registered = registry::ByFolder(reg, d.cwd) != nullptr;
    l.id = existingID(reg, d.cwd);
    l.had_id = !l.id.empty();
    if (!l.had_id) l.id = identity::NewID();
    l.name = BaseName(d.cwd);
    linkOne(reg, {l.id, l.name, d.cwd, transport});
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

Result<InitResult> InitDevice(const context::Context& ctx, const std::string& tenant,
                              const std::string& device) {
  InitResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& r) {
    if (!tenant.empty()) r.tenant = tenant;
    if (!device.empty()) r.device = device;
    res.tenant = r.tenant;
    res.device = r.device;
    return Ok();
  }));
  std::string name = res.device.empty() ? HostName() : res.device;
  KEST_ASSIGN(identity::Device dev, identity::EnsureDevice(ctx.paths, name));
  res.device_id = dev.device_id;
  return res;
}

Result<registry::Project> LinkProject(const context::Context& ctx, const std::string& folder,
                                      const std::string& id, const std::string& name,
                                      const registry::Transport& transport) {
  registry::Project p;
  p.project_id = id;
  if (p.project_id.empty()) {
    auto marker = identity::LoadProject(folder);
    if (marker.ok() && !marker->project_id.empty()) p.project_id = marker->project_id;
  }
  if (p.project_id.empty()) p.project_id = identity::NewID();
  p.name = name.empty() ? BaseName(folder) : name;
  p.folder = folder;
  p.transport = transport;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    linkOne(reg, p);
    return Ok();
  }));
  return p;
}

Result<std::vector<LinkedFolder>> LinkFolders(const context::Context& ctx,
                                              const std::vector<Discovered>& found,
                                              const registry::Transport& transport) {
  std::vector<LinkedFolder> linked;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    linked = linkAll(reg, found, transport);
    return Ok();
  }));
  return linked;
}

Result<AddResult> AddFolder(const context::Context& ctx, const std::string& path,
                            const registry::Transport& transport) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  KEST_ASSIGN(std::vector<Discovered> found, Discover(ctx, abs));
  AddResult res;
  res.path = abs;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    // Update may in principle retry the change; start from nothing each time.
    res.added.clear();
    res.already.clear();
    res.root.reset();
    std::vector<LinkedFolder> linked = linkAll(reg, found, transport);
    for (size_t i = 0; i < found.size(); ++i) {
      const Discovered& d = found[i];
      ProjectRef ref{linked[i].id, linked[i].name, d.cwd, d.sessions};
      (linked[i].registered ? res.already : res.added).push_back(ref);
      if (d.cwd == abs) res.root = ref;
    }
    registry::AddRoot(reg, abs);
    return Ok();
  }));
  return res;
}

Result<RemoveResult> RemoveFolder(const context::Context& ctx, const std::string& path) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  RemoveResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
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

Result<RemoveResult> RemoveProject(const context::Context& ctx, const std::string& id) {
  RemoveResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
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
