/*
 * Keeps the device's project list as one JSON document, turning it into a Registry and back. The
 * edit and lookup functions work only on the Registry in memory. Update wraps an edit in the full
 * cycle of lock, Load, change and Save, while Save alone takes no lock and overwrites what is
 * stored. A document with wrongly typed entries gives an error instead of a partly filled
 * registry.
 */
#include "registry/registry.h"

#include <algorithm>

#include "base/fs.h"
#include "identity/identity.h"
#include "paths/paths.h"

namespace kest::registry {

OrderedJson TransportJson(const Transport& t) {
  OrderedJson j = OrderedJson::object();
  j["type"] = t.type;
  if (!t.path.empty()) j["path"] = t.path;
  if (!t.token.empty()) j["token"] = t.token;
  return j;
}

OrderedJson ProjectJson(const Project& p) {
  OrderedJson j = OrderedJson::object();
  j["project_id"] = p.project_id;
  j["name"] = p.name;
  j["folder"] = p.folder;
  j["transport"] = TransportJson(p.transport);
  return j;
}

std::string ToJson(const Registry& reg) {
  OrderedJson j = OrderedJson::object();
  j["tenant"] = reg.tenant;
  j["device"] = reg.device;
  if (!reg.roots.empty()) j["roots"] = reg.roots;
  // A registry that never held a project gives null, and one emptied by RemoveProject gives [].
  // The second test covers projects put straight into the vector, which leave projects_set false.
  if (reg.projects_set || !reg.projects.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : reg.projects) list.push_back(ProjectJson(p));
    j["projects"] = std::move(list);
  } else {
    j["projects"] = nullptr;
  }
  return WriteJson(j, JsonStyle::kIndented);
}

namespace {

Status ReadTransport(const Json& j, Transport& t) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "json: key \"transport\" is not an object");
  KEST_TRY(ReadString(j, "type", t.type));
  KEST_TRY(ReadString(j, "path", t.path));
  KEST_TRY(ReadString(j, "token", t.token));
  return Ok();
}

}  // namespace

Result<Registry> FromJson(std::string_view text, std::string_view what) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, what));
  Registry reg;
  // Puts the source's name before ReadString's message, so an error met through Load names the
  // file's path.
  auto fail = [&](const Error& e) {
    return Err(ErrorCode::kInternal, std::string(what) + ": " + e.message);
  };
  if (auto st = ReadString(j, "tenant", reg.tenant); !st.ok()) return fail(st.error());
  if (auto st = ReadString(j, "device", reg.device); !st.ok()) return fail(st.error());
  if (auto it = j.find("roots"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return Err(ErrorCode::kInvalid, std::string(what) + ": json: key \"roots\" is not a list");
    for (const auto& r : *it) {
      if (!r.is_string())
        return Err(ErrorCode::kInvalid, std::string(what) + ": json: a root is not a string");
      reg.roots.push_back(r.get<std::string>());
    }
  }
  if (auto it = j.find("projects"); it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return Err(ErrorCode::kInvalid, std::string(what) + ": json: key \"projects\" is not a list");
    // Set even when the list is empty, so that a stored [] is not written back as null.
    reg.projects_set = true;
    for (const auto& pj : *it) {
      if (!pj.is_object())
        return Err(ErrorCode::kInvalid, std::string(what) + ": json: a project is not an object");
      Project p;
      Status st = ReadString(pj, "project_id", p.project_id);
      if (st.ok()) st = ReadString(pj, "name", p.name);
      if (st.ok()) st = ReadString(pj, "folder", p.folder);
      if (st.ok() && pj.contains("transport")) st = ReadTransport(pj["transport"], p.transport);
      if (!st.ok()) return fail(st.error());
      reg.projects.push_back(std::move(p));
    }
  }
  return reg;
}

Result<Registry> Load(const paths::Layout& at) {
  std::string path = at.RegistryFile();
  auto text = ReadFile(path);
  if (!text.ok()) {
    // Only a missing file counts as an empty registry. Treating other read errors the same way
    // would let Update save an empty list over the stored projects.
    if (IsNotFound(text.error())) return Registry{};
    return std::move(text).error();
  }
  return FromJson(*text, path);
}

Status Save(const paths::Layout& at, const Registry& reg) {
  KEST_TRY(MkdirPrivate(at.home));
  return WriteFileAtomic(at.RegistryFile(), ToJson(reg), 0600);
}

Status Update(const paths::Layout& at, const std::function<Status(Registry&)>& change) {
  // The lock file lives in the home, so the home comes first. Loading before the lock is held
  // would lose changes another process saves meanwhile; the lock lasts until return, past the end
  // of Save.
  KEST_TRY(MkdirPrivate(at.home));
  KEST_ASSIGN(FileLock lock, FileLock::Acquire(JoinPath(at.home, "registry.lock")));
  KEST_ASSIGN(Registry reg, Load(at));
  KEST_TRY(change(reg));
  return Save(at, reg);
}

template <typename R>
static auto* FindByFolder(R& reg, const std::string& abs_folder) {
  std::string want = identity::NormPath(abs_folder);
  for (auto& p : reg.projects)
    if (identity::NormPath(p.folder) == want) return &p;
  // The cast gives both returns one pointer type, as auto deduction requires. decltype does not
  // evaluate projects[0], so an empty list is no problem.
  return static_cast<decltype(&reg.projects[0])>(nullptr);
}

Project* ByFolder(Registry& reg, const std::string& f) { return FindByFolder(reg, f); }
const Project* ByFolder(const Registry& reg, const std::string& f) { return FindByFolder(reg, f); }

Project* ByID(Registry& reg, const std::string& id) {
  for (auto& p : reg.projects)
    if (p.project_id == id) return &p;
  return nullptr;
}

const Project* ByID(const Registry& reg, const std::string& id) {
  return ByID(const_cast<Registry&>(reg), id);
}

// Replaces the whole record without merging, so an empty field in p clears the stored one.
// Appending can reallocate the vector, which invalidates pointers obtained earlier from ByID or
// ByFolder.
void Upsert(Registry& reg, const Project& p) {
  reg.projects_set = true;
  if (Project* existing = ByID(reg, p.project_id)) {
    *existing = p;
    return;
  }
  reg.projects.push_back(p);
}

bool RemoveProject(Registry& reg, const std::string& id) {
  auto n = std::erase_if(reg.projects, [&](const Project& p) { return p.project_id == id; });
  return n > 0;
}

void AddRoot(Registry& reg, const std::string& path) {
  if (std::find(reg.roots.begin(), reg.roots.end(), path) == reg.roots.end())
    reg.roots.push_back(path);
}

void RemoveRoot(Registry& reg, const std::string& path) { std::erase(reg.roots, path); }

}  // namespace kest::registry
