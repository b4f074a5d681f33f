#include "store/records.h"

#include <algorithm>

#include "base/text.h"
#include "store/names.h"

namespace kest::store {

std::string TombstoneJson(const Tombstone& t) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = t.sid;
  j["action"] = t.action;
  j["byDevice"] = t.by_device;
  j["ts"] = t.ts;
  return WriteJson(j, JsonStyle::kCompact);
}

Result<Tombstone> ParseTombstone(std::string_view text, std::string_view what) {
  KEST_ASSIGN(Json j, ParseJsonObject(text, what));
  Tombstone t;
  long long ts = 0;
  KEST_TRY(ReadString(j, "sid", t.sid));
  KEST_TRY(ReadString(j, "action", t.action));
  KEST_TRY(ReadString(j, "byDevice", t.by_device));
  KEST_TRY(ReadInt(j, "ts", ts));
  t.ts = ts;
  return t;
}

bool IsHiddenAction(std::string_view action) { return action == "archived" || action == "deleted"; }

std::set<std::string> HiddenSids(const std::vector<std::string>& names,
                                 const std::function<std::string(const std::string&)>& lookup) {
  std::set<std::string> out;
  for (const auto& name : names) {
    if (!IsTopLevel(name) || !EndsWith(name, kTombstoneExt)) continue;
    std::string sid = name.substr(0, name.size() - kTombstoneExt.size());
    if (!ValidElement(sid)) continue;
    if (IsHiddenAction(lookup(name))) out.insert(std::move(sid));
  }
  return out;
}

OrderedJson ThreadMetaJson(const ThreadMeta& m) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = m.sid;
  j["customTitle"] = m.custom_title;
  j["aiTitle"] = m.ai_title;
  j["source"] = m.source;
  j["cwd"] = m.cwd;
  j["updatedAt"] = m.updated_at;
  return j;
}

std::string WriteThreadMeta(const ThreadMeta& m) {
  return WriteJson(ThreadMetaJson(m), JsonStyle::kCompact);
}

Result<ThreadMeta> ThreadMetaFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "thread metadata: not a JSON object");
  ThreadMeta m;
  KEST_TRY(ReadString(j, "sid", m.sid));
  KEST_TRY(ReadString(j, "customTitle", m.custom_title));
  KEST_TRY(ReadString(j, "aiTitle", m.ai_title));
  KEST_TRY(ReadString(j, "source", m.source));
  KEST_TRY(ReadString(j, "cwd", m.cwd));
  KEST_TRY(ReadString(j, "updatedAt", m.updated_at));
  return m;
}

OrderedJson ProjectDeviceJson(const ProjectDevice& d) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = d.device;
  j["device_name"] = d.device_name;
  j["name"] = d.name;
  j["folder"] = d.folder;
  j["home_folder"] = d.home_folder;
  j["git_remote"] = StripCredentials(d.git_remote);
  j["git_path"] = d.git_path;
  j["updated"] = d.updated;
  return j;
}

Result<ProjectDevice> ProjectDeviceFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "project device: not an object");
  ProjectDevice d;
  long long updated = 0;
  KEST_TRY(ReadString(j, "device_id", d.device));
  KEST_TRY(ReadString(j, "device_name", d.device_name));
  KEST_TRY(ReadString(j, "name", d.name));
  KEST_TRY(ReadString(j, "folder", d.folder));
  KEST_TRY(ReadString(j, "home_folder", d.home_folder));
  KEST_TRY(ReadString(j, "git_remote", d.git_remote));
  KEST_TRY(ReadString(j, "git_path", d.git_path));
  KEST_TRY(ReadInt(j, "updated", updated));
  d.updated = updated;
  d.git_remote = StripCredentials(d.git_remote);
  return d;
}

OrderedJson ProjectRecordJson(const ProjectRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["project_id"] = r.project_id;
  j["name"] = r.name;
  OrderedJson list = OrderedJson::array();
  for (const auto& d : r.devices) list.push_back(ProjectDeviceJson(d));
  j["devices"] = std::move(list);
  return j;
}

Result<ProjectRecord> ProjectRecordFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "project record: not an object");
  std::string id;
  KEST_TRY(ReadString(j, "project_id", id));
  std::vector<ProjectDevice> devices;
  auto it = j.find("devices");
  if (it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      KEST_ASSIGN(ProjectDevice d, ProjectDeviceFromJson(e));
      devices.push_back(std::move(d));
    }
  }
  return MakeProjectRecord(std::move(id), std::move(devices));
}

ProjectRecord MakeProjectRecord(std::string project_id, std::vector<ProjectDevice> devices) {
  ProjectRecord r;
  r.project_id = std::move(project_id);
  std::sort(devices.begin(), devices.end(),
            [](const ProjectDevice& a, const ProjectDevice& b) { return a.device < b.device; });
  int64_t newest = -1;
  for (const auto& d : devices) {
    if (!d.name.empty() && d.updated > newest) {
      newest = d.updated;
      r.name = d.name;
    }
  }
  r.devices = std::move(devices);
  return r;
}

std::string StripCredentials(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    scheme = std::string(url.substr(0, sep + 3));
    rest = url.substr(sep + 3);
  } else if (url.find('/') != std::string_view::npos && url.find('/') < url.find(':')) {
    return std::string(url);  // a local path, not "[user@]host:path"
  }
  // The authority ends at the first "/" (or, for "user@host:path", at the ":" after the "@");
  // its last "@" ends the credentials.
  size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return scheme + std::string(rest.substr(at + 1));
}

std::string RemoteKey(std::string_view url) {
  std::string s = StripCredentials(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (EndsWith(s, ".git")) s.resize(s.size() - 4);
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto sep = s.find("://");
  size_t host_from = sep == std::string::npos ? 0 : sep + 3;
  size_t host_to = s.find_first_of(sep == std::string::npos ? ":/" : "/", host_from);
  if (host_to == std::string::npos) host_to = s.size();
  for (size_t i = 0; i < host_to; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

}  // namespace kest::store
