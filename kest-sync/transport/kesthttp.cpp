/*
 * Maps Backend operations to HTTP requests under /v0/ and turns the answers back into file
 * metadata, leases, readers and project records. Most go through Do(), which sends a request and
 * leaves the status to its caller; OpenRemote and WriteVersion build theirs directly because they
 * stream file content. All requests of one object share the client that hc() creates at first use.
 * The tenant argument is not sent; the server gets the token and device instead. A 404 means
 * "nothing there" when listing files or leases, opening a file, and reading or releasing a lease,
 * but is an error for the project record.
 */
#include "transport/kesthttp.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "transport/wire.h"

namespace kest::transport {

KestHTTP::KestHTTP(std::string base_url, std::string token, std::string device)
    : BaseURL(std::move(base_url)), Token(std::move(token)), Device(std::move(device)) {}

KestHTTP::~KestHTTP() = default;

std::unique_ptr<Backend> KestHTTP::Fork() const {
  auto b = std::make_unique<KestHTTP>(BaseURL, Token, Device);
  b->connect_timeout_ms = connect_timeout_ms;
  b->stall_timeout_ms = stall_timeout_ms;
  b->ca_file = ca_file;
  return b;
}

// RemoteList appends a query to this and the file operations append "/" and a name, so it has to
// end without a slash or a query of its own.
std::string KestHTTP::sessionsPath(const std::string& project_id) {
  return "/v0/projects/" + EscapePathSegment(project_id) + "/sessions";
}

std::string KestHTTP::leasePath(const std::string& project_id, const std::string& session_id) {
  return "/v0/projects/" + EscapePathSegment(project_id) + "/leases/" +
         EscapePathSegment(session_id);
}

// The options are copied into the client once, on the first request. A limit, ca_file or
// insecure_http changed after that has no effect on this object, so set them before any request.
// The creation takes no lock, so the first request must not be made from two threads at once.
httpc::Client& KestHTTP::hc() {
  if (!client_) {
    httpc::Options o;
    o.connect_timeout_ms = connect_timeout_ms;
    o.stall_timeout_ms = stall_timeout_ms;
    o.ca_file = ca_file;
    o.insecure_http = insecure_http;
    client_ = std::make_unique<httpc::Client>(o);
  }
  return *client_;
}

httpc::Request KestHTTP::request(const std::string& method, const std::string& path,
                                 const std::string& content_type) const {
  return NewRequest(method, BaseURL + path, Token, Device, content_type);
}

// Takes the body by pointer so that null, no body at all, stays distinct from an empty one; the
// text is copied into the request. A 500 comes back as a successful Result, so each caller has to
// check resp.status before it parses the body.
Result<httpc::Response> KestHTTP::Do(const std::string& method, const std::string& path,
                                     const std::string* body, const std::string& content_type) {
  httpc::Request r = request(method, path, content_type);
  if (body) r.body = *body;
  return hc().Do(r);
}

namespace {

Result<Json> parseBody(const httpc::Response& resp, const std::string& what) {
  return ParseJson(resp.body, what);
}

// {"device": d} or {"device": d, "ttl": n}, compact, keys in this order.
std::string leaseBody(const std::string& device, const int64_t* ttl) {
  OrderedJson j = OrderedJson::object();
  j["device"] = device;
  // The pointer decides, not the value: LeaseAcquire passes a ttl of 0 and it is still sent as
  // "ttl":0, while LeaseRelease passes null and the key is left out.
  if (ttl) j["ttl"] = *ttl;
  return WriteJson(j, JsonStyle::kCompact);
}

// The length still to come from a regular file's descriptor, so the upload goes out with a
// Content-Length; -1 for any other stream (sent chunked).
int64_t remainingSize(Reader& r) {
  // Only an FdReader has a descriptor to ask; any other Reader gives -1 without being read.
  auto* fr = dynamic_cast<FdReader*>(&r);
  if (fr == nullptr) return -1;
  struct stat st {};
  // A pipe or socket has no st_size that tells how much is still to come, so only regular files
  // count.
  if (::fstat(fr->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Seeking by 0 from the current position reports the offset without moving it, so the upload
  // still starts where the reader stands. With 1000 bytes in the file and an offset of 200, the
  // result is 800; at offset 1000 it is 0, a known empty body; at offset 1200 it is -1, not a
  // negative length.
  off_t pos = ::lseek(fr->fd(), 0, SEEK_CUR);
  if (pos < 0 || pos > st.st_size) return -1;
  return static_cast<int64_t>(st.st_size - pos);
}

}  // namespace

Result<std::vector<FileMeta>> KestHTTP::RemoteList(const std::string&,
                                                   const std::string& project_id) {
  KEST_ASSIGN(auto resp, Do("GET", sessionsPath(project_id) + "?nested=1", nullptr, ""));
  // A project the server does not know lists as empty, so callers see no files rather than a
  // failure.
  if (resp.status == 404) return std::vector<FileMeta>{};
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), "list " + project_id + ": " + resp.StatusLine());
  KEST_ASSIGN(Json j, parseBody(resp, "list " + project_id));
  std::vector<FileMeta> out;
  // A JSON null stands for an empty list here, and is checked first because the array test below
  // would turn it into an error.
  if (j.is_null()) return out;
  if (!j.is_array())
    return Err(ErrorCode::kInternal, "list " + project_id + ": answer is not a list");
  for (const auto& e : j) {
    // One entry that cannot be read fails the whole listing. The caller gets either the complete
    // list or an error, not a shorter list that looks as if files were gone.
    auto f = FileMetaFromJson(e);
    if (!f.ok()) return Wrap(std::move(f).error(), "list " + project_id);
    out.push_back(std::move(f).value());
  }
  return out;
}

Result<std::optional<std::unique_ptr<Reader>>> KestHTTP::OpenRemote(const std::string&,
                                                                    const std::string& project_id,
                                                                    const std::string& name) {
  httpc::Request r = request("GET", sessionsPath(project_id) + "/" + EscapePath(name), "");
  KEST_ASSIGN(auto s, hc().Open(r));
  // The server answers 404 only for a file it does not have.
  if (s.head.status == 404) return std::optional<std::unique_ptr<Reader>>();
  // The body is still an unread stream at this point, so the error carries only the status line.
  if (s.head.status != 200)
    return Err(httpc::KindOfStatus(s.head.status), "fetch " + name + ": " + s.head.StatusLine());
  // The stream moves to the caller, who reads the file from it; a failure in mid-transfer
  // therefore shows up while reading, after this method has returned success.
  return std::optional<std::unique_ptr<Reader>>(std::move(s.body));
}

Status KestHTTP::WriteRemote(const std::string& tenant, const std::string& project_id,
                             const std::string& name, Reader& content, int64_t mod_time) {
  // The same PUT with the version dropped; a failed write is still returned through KEST_TRY.
  KEST_TRY(WriteVersion(tenant, project_id, name, content, mod_time));
  return Ok();
}

Result<std::string> KestHTTP::WriteVersion(const std::string&, const std::string& project_id,
                                           const std::string& name, Reader& content,
                                           int64_t mod_time) {
  httpc::Request r =
      request("PUT", sessionsPath(project_id) + "/" + EscapePath(name), "application/x-ndjson");
  // The body is the bare file content, so the modification time travels in a header.
  r.headers.emplace_back("X-Modified-Unix", std::to_string(mod_time));
  // The request only borrows content, which has to stay alive until hc().Do(r) returns. The size
  // is taken before sending, while the offset still marks the start of the upload.
  r.body_reader = &content;
  r.body_size = remainingSize(content);
  KEST_ASSIGN(auto resp, hc().Do(r));
  if (!resp.Ok2xx())
    return Err(httpc::KindOfStatus(resp.status), "put " + name + ": " + resp.StatusLine());
  // Servers before version tags answer without one.
  auto j = ParseJson(resp.body, "put " + name);
  // The status has already confirmed the write, so an answer without a readable version is not a
  // failure. The caller gets success with an empty string and must take that as "version unknown".
  if (!j.ok() || !j->is_object()) return std::string();
  auto v = j->find("version");
  if (v == j->end() || !v->is_string()) return std::string();
  return v->get<std::string>();
}

Result<std::vector<SessionLease>> KestHTTP::LeaseList(const std::string&,
                                                      const std::string& project_id) {
  KEST_ASSIGN(auto resp,
              Do("GET", "/v0/projects/" + EscapePathSegment(project_id) + "/leases", nullptr, ""));
  // As in RemoteList, 404 and a null body both give an empty list.
  if (resp.status == 404) return std::vector<SessionLease>{};
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), "lease list: " + resp.StatusLine());
  KEST_ASSIGN(Json j, parseBody(resp, "lease list"));
  std::vector<SessionLease> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Err(ErrorCode::kInternal, "lease list: answer is not a list");
  for (const auto& e : j) {
    if (!e.is_object()) return Err(ErrorCode::kInternal, "lease list: entry is not an object");
    SessionLease sl;
    KEST_TRY(ReadString(e, "sessionId", sl.session_id));
    // A session whose lease is missing or null stays in the list with its id and a default lease;
    // a lease that is present but unreadable fails the whole call.
    if (e.contains("lease") && !e["lease"].is_null()) {
      auto l = LeaseFromJson(e["lease"]);
      if (!l.ok()) return Wrap(std::move(l).error(), "lease list");
      sl.lease = std::move(l).value();
    }
    out.push_back(std::move(sl));
  }
  return out;
}

Result<std::optional<Lease>> KestHTTP::LeaseGet(const std::string&, const std::string& project_id,
                                                const std::string& session_id) {
  KEST_ASSIGN(auto resp, Do("GET", leasePath(project_id, session_id), nullptr, ""));
  // 204 and 404 both mean that nobody holds the lease. The test has to come before the one for
  // 200, which would report them as errors.
  if (resp.status == 204 || resp.status == 404) return std::optional<Lease>();
  if (resp.status != 200)
    return Err(httpc::KindOfStatus(resp.status), "lease get: " + resp.StatusLine());
  KEST_ASSIGN(Json j, parseBody(resp, "lease get"));
  auto l = LeaseFromJson(j);
  if (!l.ok()) return Wrap(std::move(l).error(), "lease get");
  // A lease that names no device has no holder, so it is reported like a missing one.
  if (l->device.empty()) return std::optional<Lease>();
  return std::optional<Lease>(std::move(l).value());
}

Result<AcquireResult> KestHTTP::LeaseAcquire(const std::string&, const std::string& project_id,
                                             const std::string& session_id,
                                             const std::string& device, int64_t ttl) {
  std::string body = leaseBody(device, &ttl);
  KEST_ASSIGN(auto resp, Do("POST", leasePath(project_id, session_id), &body, "application/json"));
  AcquireResult out;
  // A conflict is a normal outcome, not an error: the call succeeds with acquired false. It has to
  // be handled before the 2xx check, which would turn 409 into a failure. Callers must look at
  // acquired, since a successful Result alone does not mean the lease is theirs.
  if (resp.status == 409) {
    // The holder's lease; an answer that cannot be read leaves it empty.
    auto j = ParseJson(resp.body, "lease acquire");
    if (j.ok()) {
      auto l = LeaseFromJson(*j);
      if (l.ok()) out.lease = std::move(l).value();
    }
    out.acquired = false;
    return out;
  }
  if (!resp.Ok2xx())
    return Err(httpc::KindOfStatus(resp.status), "lease acquire: " + resp.StatusLine());
  // Here, unlike after a 409, an unreadable lease is an error, so acquired is true only together
  // with a lease that was read.
  KEST_ASSIGN(Json j, parseBody(resp, "lease acquire"));
  auto l = LeaseFromJson(j);
  if (!l.ok()) return Wrap(std::move(l).error(), "lease acquire");
  out.lease = std::move(l).value();
  out.acquired = true;
  return out;
}

Status KestHTTP::LeaseRelease(const std::string&, const std::string& project_id,
                              const std::string& session_id, const std::string& device) {
  std::string body = leaseBody(device, nullptr);
  KEST_ASSIGN(auto resp,
              Do("DELETE", leasePath(project_id, session_id), &body, "application/json"));
  // A lease that is already gone counts as released, so repeating a release is harmless.
  if (resp.Ok2xx() || resp.status == 404) return Ok();
  return Err(httpc::KindOfStatus(resp.status), "lease release: " + resp.StatusLine());
}

// ---- The project record. A server from before answers 404: it keeps no record.

namespace {
std::string devicesPath(const std::string& project_id) {
  return "/v0/projects/" + EscapePathSegment(project_id) + "/devices";
}

Error statusError(const httpc::Response& resp, const std::string& what) {
  return Err(httpc::KindOfStatus(resp.status), what + ": " + resp.StatusLine());
}
}  // namespace

Result<std::vector<store::ProjectDevice>> KestHTTP::ProjectDevices(const std::string&,
                                                                   const std::string& project_id) {
  KEST_ASSIGN(auto resp, Do("GET", devicesPath(project_id), nullptr, ""));
  // No empty list for 404 here: it becomes an error with the kind of that status, so a caller can
  // tell a server without records from a project with no devices.
  if (resp.status != 200) return statusError(resp, "project record " + project_id);
  KEST_ASSIGN(Json j, parseBody(resp, "project record " + project_id));
  std::vector<store::ProjectDevice> out;
  // The tests run left to right, so "devices" is looked up only in an object that has the key.
  if (!j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
    return Err(ErrorCode::kInternal,
               "project record " + project_id + ": answer has no device list");
  }
  for (const auto& e : j["devices"]) {
    auto d = store::ProjectDeviceFromJson(e);
    if (!d.ok()) return Wrap(std::move(d).error(), "project record " + project_id);
    out.push_back(std::move(d).value());
  }
  return out;
}

Status KestHTTP::WriteProjectDevice(const std::string&, const std::string& project_id,
                                    const store::ProjectDevice& entry) {
  std::string body = WriteJson(store::ProjectDeviceJson(entry), JsonStyle::kCompact);
  // The device id is both in the path and in the entry's JSON; both come from the same entry. Only
  // 200 counts as written, not other 2xx answers.
  KEST_ASSIGN(auto resp, Do("PUT", devicesPath(project_id) + "/" + EscapePathSegment(entry.device),
                            &body, "application/json"));
  if (resp.status != 200) return statusError(resp, "project record " + project_id);
  return Ok();
}

Result<std::vector<store::ProjectRecord>> KestHTTP::ProjectRecords(const std::string&) {
  KEST_ASSIGN(auto resp, Do("GET", "/v0/project-records", nullptr, ""));
  // As with a single record, anything but 200 is an error, 404 included.
  if (resp.status != 200) return statusError(resp, "project records");
  KEST_ASSIGN(Json j, parseBody(resp, "project records"));
  if (!j.is_object() || !j.contains("projects") || !j["projects"].is_array()) {
    return Err(ErrorCode::kInternal, "project records: answer has no project list");
  }
  std::vector<store::ProjectRecord> out;
  for (const auto& e : j["projects"]) {
    // One unreadable record fails the call, so no project drops out of the result unnoticed.
    auto r = store::ProjectRecordFromJson(e);
    if (!r.ok()) return Wrap(std::move(r).error(), "project records");
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace kest::transport
