#include "transport/backend.h"

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "paths/paths.h"
#include "identity/identity.h"
#include "transport/folder.h"
#include "transport/kesthttp.h"

namespace kest::transport {

Result<std::unique_ptr<Backend>> New(const registry::Transport& t) {
  if (t.type == "kest") {
    if (t.path.empty()) return Err("kest transport needs a base URL (path)");
    std::string base = t.path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto dev = identity::LoadDevice();
    return std::unique_ptr<Backend>(new KestHTTP(base, resolveToken(t.token),
                                                 dev.ok() ? dev->device_id : std::string()));
  }
  if (t.type == "folder") {
    if (t.path.empty()) return Err("folder transport needs a path");
    return std::unique_ptr<Backend>(new Folder(t.path));
  }
  if (t.type == "local" || t.type.empty()) {
    return std::unique_ptr<Backend>(new Folder(JoinPath(paths::Home(), "local-store")));
  }
  return Err("unknown transport type " + Quote(t.type));
}

std::string resolveToken(const std::string& token) {
  if (!token.empty()) return token;
  std::string env = GetEnv("KEST_TOKEN");
  if (!env.empty()) return env;
  auto file = ReadFile(paths::TokenFile());
  if (!file.ok()) return "";
  return TrimSpace(*file);
}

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

}  // namespace kest::transport
