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
  return j;
}

OrderedJson SessionLeaseJson(const SessionLease& s) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = s.session_id;
  j["lease"] = LeaseJson(s.lease);
  return j;
}

Result<Lease> LeaseFromJson(const Json& j) {
  if (!j.is_object()) return Err("lease: not an object");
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
  if (!j.is_object()) return Err("file entry: not an object");
  FileMeta f;
  long long size = 0, mod = 0;
  KEST_TRY(ReadString(j, "Name", f.name));
  KEST_TRY(ReadInt(j, "Size", size));
  KEST_TRY(ReadInt(j, "ModTime", mod));
  f.size = size;
  f.mod_time = mod;
  return f;
}

Result<std::vector<std::string>> Backend::ListProjects(const std::string&) {
  return Err(ErrorCode::kInvalid, "projects listing needs a folder store");
}

Result<int> Backend::DropDeviceLeases(const std::string&, const std::string&) { return 0; }

Result<int> Backend::SweepLeases(const std::string&) { return 0; }

}  // namespace kest::transport
