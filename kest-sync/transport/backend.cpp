/*
 * Turns leases and file entries into JSON and back, and supplies what a Backend does when a store
 * does not override the optional operations. Listing projects and keeping project records answer
 * kInvalid by default, while dropping and sweeping leases succeed with a count of 0.
 * ProjectRecords is built on the virtual ListProjects and ProjectDevices, so a store that
 * overrides those two gets it as well.
 */
#include "transport/backend.h"

namespace kest::transport {

OrderedJson LeaseJson(const Lease& l) {
  OrderedJson j = OrderedJson::object();
  j["device"] = l.device;
  j["since"] = l.since;
  j["ttl"] = l.ttl;
  j["heartbeat"] = l.heartbeat;
  return j;
}

OrderedJson FileMetaJson(const FileMeta& f) {
  OrderedJson j = OrderedJson::object();
  j["Name"] = f.name;
  j["Size"] = f.size;
  j["ModTime"] = f.mod_time;
  // An empty tag is left out, and FileMetaFromJson reads a missing key as "", so the value
  // survives the round trip.
  if (!f.version.empty()) j["Version"] = f.version;
  return j;
}

OrderedJson SessionLeaseJson(const SessionLease& s) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = s.session_id;
  j["lease"] = LeaseJson(s.lease);
  return j;
}

Result<Lease> LeaseFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "lease: not an object");
  Lease l;
  long long since = 0, ttl = 0, hb = 0;
  KEST_TRY(ReadString(j, "device", l.device));
  KEST_TRY(ReadInt(j, "since", since));
  KEST_TRY(ReadInt(j, "ttl", ttl));
  KEST_TRY(ReadInt(j, "heartbeat", hb));
  l.since = since;
  l.ttl = ttl;
  l.heartbeat = hb;
  return l;
}

Result<FileMeta> FileMetaFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "file entry: not an object");
  FileMeta f;
  long long size = 0, mod = 0;
  KEST_TRY(ReadString(j, "Name", f.name));
  KEST_TRY(ReadInt(j, "Size", size));
  KEST_TRY(ReadInt(j, "ModTime", mod));
  f.size = size;
  f.mod_time = mod;
  // Servers before version tags send none.
  auto v = j.find("Version");
  // A Version that is not a string is passed over like a missing one, so a bad tag does not reject
  // the whole entry.
  if (v != j.end() && v->is_string()) f.version = v->get<std::string>();
  return f;
}

Result<std::vector<std::string>> Backend::ListProjects(const std::string&) {
  return Err(ErrorCode::kInvalid, "projects listing needs a folder store");
}

Result<std::string> Backend::WriteVersion(const std::string& tenant, const std::string& project_id,
                                          const std::string& name, Reader& content,
                                          int64_t mod_time) {
  KEST_TRY(WriteRemote(tenant, project_id, name, content, mod_time));
  // The write succeeded, but WriteRemote returns no tag; the empty string tells the caller the
  // version is unknown.
  return std::string();
}

Result<int> Backend::DropDeviceLeases(const std::string&, const std::string&) { return 0; }

Result<std::vector<store::ProjectDevice>> Backend::ProjectDevices(const std::string&,
                                                                  const std::string&) {
  return Err(ErrorCode::kInvalid, "project record: this store keeps none");
}

Status Backend::WriteProjectDevice(const std::string&, const std::string&,
                                   const store::ProjectDevice&) {
  return Err(ErrorCode::kInvalid, "project record: this store keeps none");
}

Result<std::vector<store::ProjectRecord>> Backend::ProjectRecords(const std::string& tenant) {
  // An error from the listing, or from any one project below, ends the call with that error rather
  // than a partial list. With the default ListProjects the answer is therefore kInvalid.
  KEST_ASSIGN(std::vector<std::string> ids, ListProjects(tenant));
  std::vector<store::ProjectRecord> out;
  for (const auto& id : ids) {
    KEST_ASSIGN(std::vector<store::ProjectDevice> devices, ProjectDevices(tenant, id));
    // Projects without a device entry are left out: with ids a, b and c and no devices in b, the
    // result holds a and c, in the order ListProjects gave.
    if (!devices.empty()) out.push_back(store::MakeProjectRecord(id, std::move(devices)));
  }
  return out;
}

Result<int> Backend::SweepLeases(const std::string&) { return 0; }

}  // namespace kest::transport
