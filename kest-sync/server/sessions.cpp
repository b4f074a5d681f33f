// Session store routes: listing, fetching and storing session files, and the project and chat
// views built from them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include "base/crypto.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "server/server.h"
#include "store/names.h"
#include "store/records.h"
#include "transport/folder.h"

namespace kest::server {

namespace {

constexpr size_t kSmallFile = 1 << 20;  // thread files and tombstones are read whole

Result<Json> ReadJSONFile(transport::Backend& store, const std::string& tenant,
                          const std::string& pid, const std::string& name) {
  KEST_ASSIGN(auto found, store.OpenRemote(tenant, pid, name));
  if (!found) return Err(ErrorCode::kNotFound, name + ": not found");
  Reader* r = found->get();
  std::string text;
  char buf[16384];
  for (;;) {
    KEST_ASSIGN(size_t n, r->Read(buf, sizeof buf));
    if (n == 0) break;
    if (text.size() + n > kSmallFile) return Err(ErrorCode::kInvalid, name + ": too large");
    text.append(buf, n);
  }
  return ParseJsonObject(text, name);
}

// Strict base-10 signed 64-bit integer, as strconv would read it.
bool ParseInt64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  unsigned long long v = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

Status CheckNames(const std::string& pid, const std::string& name) {
  KEST_TRY(CheckProjectID(pid));
  return CheckStoredName(name);
}

}  // namespace

std::set<std::string> Server::hiddenSids(const std::string& pid,
                                         const std::vector<transport::FileMeta>& entries) {
  // The sync engine's rule over this server's store; a tombstone that cannot be read hides its
  // chat. Only the action is read, so a tombstone missing its other fields still counts.
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  return store::HiddenSids(names, [&](const std::string& name) {
    std::string action = "archived";
    auto j = ReadJSONFile(*Store, Tenant, pid, name);
    if (j.ok() && !ReadString(*j, "action", action).ok()) action = "archived";
    return action;
  });
}

std::string Server::chatTitle(const std::string& pid, const std::string& sid) {
  auto j = ReadJSONFile(*Store, Tenant, pid, store::ThreadMetaName(sid));
  if (!j.ok()) return "";
  std::string custom, ai;
  if (!ReadString(*j, "customTitle", custom).ok() || !ReadString(*j, "aiTitle", ai).ok()) return "";
  if (!TrimSpace(custom).empty()) return custom;
  return ai;
}

std::string Server::threadCWD(const std::string& pid, const std::string& name) {
  auto j = ReadJSONFile(*Store, Tenant, pid, name);
  std::string cwd;
  if (!j.ok() || !ReadString(*j, "cwd", cwd).ok()) return "";
  return cwd;
}

std::shared_ptr<std::mutex> Server::writeLock(const std::string& key) {
  std::lock_guard<std::mutex> lk(write_locks_mu_);
  auto& slot = write_locks_[key];
  if (!slot.first) slot.first = std::make_shared<std::mutex>();
  ++slot.second;
  return slot.first;
}

void Server::releaseWriteLock(const std::string& key) {
  std::lock_guard<std::mutex> lk(write_locks_mu_);
  auto it = write_locks_.find(key);
  if (it != write_locks_.end() && --it->second.second == 0) write_locks_.erase(it);
}

void Server::list(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid");
  if (auto st = CheckProjectID(pid); !st.ok()) return httpErr(w, st.error());
  auto entries = Store->RemoteList(Tenant, pid);
  if (!entries.ok()) return httpErr(w, Internal(std::move(entries).error()));
  bool nested = r.Query("nested") == "1";
  OrderedJson out = OrderedJson::array();
  for (const auto& e : *entries)
    if (nested || store::IsTopLevel(e.name)) out.push_back(transport::FileMetaJson(e));
  writeJSON(w, 200, out);
}

void Server::get(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), name = r.Param("name");
  if (auto st = CheckNames(pid, name); !st.ok()) return httpErr(w, st.error());
  const Error kNotFound = Err(ErrorCode::kNotFound, "not found");
  // Only a file the store does not have is "not found"; one it cannot read is a failure here.
  auto f = Store->OpenRemote(Tenant, pid, name);
  if (!f.ok()) return httpErr(w, Internal(std::move(f).error()));
  if (!f->has_value()) return httpErr(w, kNotFound);
  std::unique_ptr<Reader> in = std::move(**f);
  int64_t size = -1;
  if (auto* fr = dynamic_cast<FdReader*>(in.get())) {
    struct stat st;
    if (::fstat(fr->fd(), &st) != 0)
      return httpErr(w, Internal(SysErr("fstat " + name + ": " + ErrnoText(errno), errno)));
    // A directory is no session file.
    if (!S_ISREG(st.st_mode)) return httpErr(w, kNotFound);
    size = st.st_size;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  (void)w.WriteFrom(std::move(in), size);
}

namespace {
// The request body up to a limit: reading past it fails, and says so.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& in, int64_t limit) : in_(in), left_(limit) {}
  Result<size_t> Read(char* dst, size_t n) override {
    if (left_ < 0) return Err(ErrorCode::kInvalid, "upload too large");
    // One byte more than allowed tells a body at the limit from one past it.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    KEST_ASSIGN(size_t got, in_.Read(dst, want));
    left_ -= static_cast<int64_t>(got);
    if (left_ < 0) {
      exceeded = true;
      return Err(ErrorCode::kInvalid, "upload too large");
    }
    return got;
  }
  bool exceeded = false;

 private:
  Reader& in_;
  int64_t left_;
};
}  // namespace

void Server::put(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), name = r.Param("name");
  if (auto st = CheckNames(pid, name); !st.ok()) return httpErr(w, st.error());
  const std::string too_large =
      "upload larger than this server's limit of " + std::to_string(MaxUpload) + " bytes";
  if (MaxUpload > 0 && r.content_length && *r.content_length > MaxUpload)
    return httpErr(w, 413, too_large);
  int64_t mod = 0;
  if (!ParseInt64(r.Header("X-Modified-Unix"), mod) || mod == 0) mod = Now();
  LimitedReader body(*r.body, MaxUpload > 0 ? MaxUpload : std::numeric_limits<int64_t>::max() - 1);
  Result<std::string> st = std::string();
  if (Store->IndependentWrites()) {
    // Every upload has a temporary file of its own: nothing to wait for.
    st = Store->WriteVersion(Tenant, pid, name, body, mod);
  } else {
    // One writer per file: two uploads of one name must not share its temporary file. A name
    // ending in ".tmp" is another name's temporary file, so it shares that name's lock.
    std::string base = name;
    while (EndsWith(base, ".tmp")) base.resize(base.size() - 4);
    std::string key = pid + "/" + base;
    {
      auto mu = writeLock(key);
      std::lock_guard<std::mutex> lk(*mu);
      st = Store->WriteVersion(Tenant, pid, name, body, mod);
    }
    releaseWriteLock(key);
  }
  if (body.exceeded) return httpErr(w, 413, too_large);
  // A name the store cannot hold and a body that breaks its framing are the request's fault.
  if (!st.ok()) return httpErr(w, StoreFailure(std::move(st).error()));
  Json j = Json::object();
  j["modified"] = mod;
  j["name"] = name;
  if (!st->empty()) j["version"] = *st;
  writeJSON(w, 200, j);
}

void Server::projectsList(httpd::Request&, httpd::ResponseWriter& w) {
  auto ids = Store->ListProjects(Tenant);
  if (!ids.ok()) {
    // A store that keeps no projects of its own to list (a device's view of a store).
    if (ids.error().code == ErrorCode::kInvalid) return httpErr(w, 501, ids.error().message);
    return httpErr(w, Internal(std::move(ids).error()));
  }
  OrderedJson projects = OrderedJson::array();
  for (const auto& pid : *ids) {
    if (!CheckProjectID(pid).ok()) continue;  // a record directory that holds "sessions"
    auto entries = Store->RemoteList(Tenant, pid);
    if (!entries.ok()) continue;
    auto hidden = hiddenSids(pid, *entries);
    std::string thread;
    int64_t sessions = 0, latest = 0;
    for (const auto& e : *entries) {
      if (!store::IsTopLevel(e.name)) continue;
      if (thread.empty() && EndsWith(e.name, store::kThreadMetaExt)) thread = e.name;
      if (store::IsTopLevelTranscript(e.name) && !hidden.count(store::SidOf(e.name))) ++sessions;
      latest = std::max(latest, e.mod_time);
    }
    std::string folderPath, name;
    if (!thread.empty()) {
      folderPath = threadCWD(pid, thread);
      if (!folderPath.empty()) {
        std::string p = folderPath;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t k = p.rfind('/');
        name = k == std::string::npos ? p : p.substr(k + 1);
        if (name.empty()) name = p;
      }
    }
    // A project linked by a device but without a chat yet is listed by its record.
    auto devices = Store->ProjectDevices(Tenant, pid);
    std::vector<store::ProjectDevice> record;
    if (devices.ok()) record = std::move(devices).value();
    if (name.empty() && !record.empty()) name = store::MakeProjectRecord(pid, record).name;
    if (folderPath.empty() && name.empty()) continue;
    OrderedJson v = OrderedJson::object();
    v["project_id"] = pid;
    v["name"] = name;
    if (!folderPath.empty()) v["folder"] = folderPath;
    v["sessions"] = sessions;
    if (latest > 0) v["updated_at"] = FormatRfc3339(latest);
    if (!record.empty()) {
      OrderedJson list = OrderedJson::array();
      for (const auto& d : store::MakeProjectRecord(pid, std::move(record)).devices) {
        list.push_back(store::ProjectDeviceJson(d));
      }
      v["devices"] = std::move(list);
    }
    projects.push_back(std::move(v));
  }
  OrderedJson out = OrderedJson::object();
  out["projects"] = std::move(projects);
  out["tenant"] = Tenant;
  writeJSON(w, 200, out);
}

void Server::projectDevices(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid");
  if (auto st = CheckProjectID(pid); !st.ok()) return httpErr(w, st.error());
  auto devices = Store->ProjectDevices(Tenant, pid);
  if (!devices.ok()) {
    if (devices.error().code == ErrorCode::kInvalid) return httpErr(w, 501, devices.message());
    return httpErr(w, Internal(std::move(devices).error()));
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& d : store::MakeProjectRecord(pid, std::move(devices).value()).devices) {
    list.push_back(store::ProjectDeviceJson(d));
  }
  OrderedJson out = OrderedJson::object();
  out["devices"] = std::move(list);
  out["projectId"] = pid;
  writeJSON(w, 200, out);
}

void Server::projectDevicePut(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid"), device = r.Param("device");
  if (auto st = CheckProjectID(pid); !st.ok()) return httpErr(w, st.error());
  if (!store::ValidElement(device)) return httpErr(w, 400, "invalid device id");
  // A device writes its own entry only; an administrator may write any.
  const Principal* p = principalOf(r);
  if (p && !p->admin && p->id != device) {
    return httpErr(w, 403, "a device writes only its own project entry");
  }
  auto text = httpd::ReadBody(r, 64 * 1024);
  if (!text.ok()) return httpErr(w, 400, text.message());
  auto j = ParseJsonObject(*text, "project entry");
  if (!j.ok()) return httpErr(w, 400, j.message());
  auto entry = store::ProjectDeviceFromJson(*j);
  if (!entry.ok()) return httpErr(w, 400, entry.message());
  entry->device = device;
  if (entry->updated <= 0) entry->updated = Now();
  Status st = Store->WriteProjectDevice(Tenant, pid, *entry);
  if (!st.ok()) {
    if (st.error().code == ErrorCode::kInvalid) return httpErr(w, 501, st.message());
    return httpErr(w, StoreFailure(std::move(st).error()));
  }
  OrderedJson out = OrderedJson::object();
  out["device_id"] = device;
  out["projectId"] = pid;
  writeJSON(w, 200, out);
}

void Server::projectRecords(httpd::Request&, httpd::ResponseWriter& w) {
  auto records = Store->ProjectRecords(Tenant);
  if (!records.ok()) {
    if (records.error().code == ErrorCode::kInvalid) return httpErr(w, 501, records.message());
    return httpErr(w, Internal(std::move(records).error()));
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& rec : *records) {
    if (CheckProjectID(rec.project_id).ok()) list.push_back(store::ProjectRecordJson(rec));
  }
  OrderedJson out = OrderedJson::object();
  out["projects"] = std::move(list);
  out["tenant"] = Tenant;
  writeJSON(w, 200, out);
}

void Server::projectChats(httpd::Request& r, httpd::ResponseWriter& w) {
  std::string pid = r.Param("pid");
  if (auto st = CheckProjectID(pid); !st.ok()) return httpErr(w, st.error());
  auto entries = Store->RemoteList(Tenant, pid);
  if (!entries.ok()) return httpErr(w, Internal(std::move(entries).error()));
  std::map<std::string, std::string> holders;
  auto leases = Store->LeaseList(Tenant, pid);
  if (leases.ok())
    for (const auto& s : *leases) holders[s.session_id] = s.lease.device;
  auto hidden = hiddenSids(pid, *entries);
  std::map<std::string, std::string> names;  // device id -> registry name, for this request
  auto deviceName = [&](const std::string& id) {
    auto it = names.find(id);
    if (it != names.end()) return it->second;
    std::string n;
    if (Devices) {
      auto d = Devices->Get(Tenant, id);
      if (d.ok() && d->has_value()) n = (*d)->name;
    }
    names[id] = n;
    return n;
  };
  OrderedJson chats = OrderedJson::array();
  for (const auto& e : *entries) {
    if (!store::IsTopLevelTranscript(e.name)) continue;
    std::string sid = store::SidOf(e.name);
    if (hidden.count(sid)) continue;
    std::string title = chatTitle(pid, sid);
    if (title.empty()) title = sid.substr(0, std::min<size_t>(8, sid.size()));
    OrderedJson v = OrderedJson::object();
    v["sid"] = sid;
    v["title"] = title;
    auto h = holders.find(sid);
    v["held"] = h != holders.end();
    if (h != holders.end()) {
      v["byDevice"] = h->second;
      std::string dn = deviceName(h->second);
      if (!dn.empty()) v["deviceName"] = dn;
    }
    v["updatedAt"] = FormatRfc3339(e.mod_time);
    chats.push_back(std::move(v));
  }
  OrderedJson out = OrderedJson::object();
  out["chats"] = std::move(chats);
  out["projectId"] = pid;
  out["tenant"] = Tenant;
  writeJSON(w, 200, out);
}

// One hash over what every device's sync and status read of the tenant's store, so an idle
// device asks this instead of listing each project. Built from the calls the listing, lease and
// record routes use, so every store answers it alike; the order is the projects' id order and
// each store's own listing order.
void Server::changes(httpd::Request&, httpd::ResponseWriter& w) {
  auto ids = Store->ListProjects(Tenant);
  if (!ids.ok()) {
    if (ids.error().code == ErrorCode::kInvalid) return httpErr(w, 501, ids.error().message);
    return httpErr(w, Internal(std::move(ids).error()));
  }
  std::vector<std::string> pids = std::move(ids).value();
  std::sort(pids.begin(), pids.end());
  Sha256 h;
  for (const auto& pid : pids) {
    if (!CheckProjectID(pid).ok()) continue;  // a record directory
    auto entries = Store->RemoteList(Tenant, pid);
    if (!entries.ok()) return httpErr(w, Internal(std::move(entries).error()));
    // Names, sizes, times and version tags: a tombstone written (archive, restore) shows too.
    OrderedJson files = OrderedJson::array();
    for (const auto& e : *entries) files.push_back(transport::FileMetaJson(e));
    auto leases = Store->LeaseList(Tenant, pid);
    if (!leases.ok()) return httpErr(w, StoreFailure(std::move(leases).error()));
    // Live leases only: one that expires changes the mark when it drops out of the listing.
    OrderedJson held = OrderedJson::array();
    for (const auto& l : *leases)
      held.push_back(
          OrderedJson::array({l.session_id, l.lease.device, l.lease.heartbeat, l.lease.ttl}));
    OrderedJson records = OrderedJson::array();
    auto devices = Store->ProjectDevices(Tenant, pid);
    if (devices.ok()) {
      for (const auto& d : *devices) records.push_back(store::ProjectDeviceJson(d));
    } else if (devices.error().code != ErrorCode::kInvalid) {
      return httpErr(w, Internal(std::move(devices).error()));
    }
    OrderedJson one =
        OrderedJson::array({pid, std::move(files), std::move(held), std::move(records)});
    h.Update(WriteJson(one, JsonStyle::kCompact));
    h.Update("\n");
  }
  Sha256Digest d = h.Final();
  Json j = Json::object();
  j["mark"] = HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  writeJSON(w, 200, j);
}

}  // namespace kest::server
