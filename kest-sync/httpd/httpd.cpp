// The socket-free half of the HTTP layer: headers, routing, recorder, body and JSON helpers.
#include "httpd/httpd.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/url.h"

namespace kest::httpd {

namespace {

// Resolves a request to a handler by method and path, and gives handlers their helpers for
// headers, queries, bodies and cancellation. A path is split at its slashes, percent-decoded
// segment by segment and tried against the routes in registration order; the first route that fits
// both path and method runs inside the middleware chain. Handlers see only Request and
// ResponseWriter, so NewRequest and ResponseRecorder can drive the same code from memory. Only
// CancelState takes a lock here; the router reads its routes without one, so they must not change
// while requests are being dispatched.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Yields one segment more than there are slashes, empty ones included: "" gives one empty segment
// and "a/" gives "a" and "". A trailing slash therefore counts when routes are matched.
std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = p.find('/', start);
    if (k == std::string_view::npos) {
      out.emplace_back(p.substr(start));
      return out;
    }
    out.emplace_back(p.substr(start, k - start));
    start = k + 1;
  }
}

bool IsParam(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}
bool IsRest(const std::string& seg) { return IsParam(seg) && EndsWith(seg, "...}"); }
// Needs a segment that passed IsParam, since the two braces are cut off unchecked: "{pid}" gives
// "pid" and "{path...}" gives "path".
std::string ParamName(const std::string& seg) {
  std::string n = seg.substr(1, seg.size() - 2);
  if (EndsWith(n, "...")) n.resize(n.size() - 3);
  return n;
}

}  // namespace

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

// The new field goes to the end, so replacing a field also changes its place in the order.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- CancelState

int CancelState::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The check and the insertion share the lock Cancel takes, so a callback is either stored
    // before Cancel collects them or sees the flag and runs below; none is lost in between.
    if (!cancelled_.load()) {
      int id = ++next_id_;
      callbacks_[id] = std::move(fn);
      return id;
    }
  }
  // Runs on the caller's thread with the mutex released. Stored ids start at 1, so the 0 returned
  // here matches nothing in RemoveOnCancel.
  fn();
  return 0;
}

void CancelState::RemoveOnCancel(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

void CancelState::Cancel() {
  std::map<int, std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first call gets past this, so the callbacks run once however often Cancel is
    // called.
    if (cancelled_.exchange(true)) return;
    fns.swap(callbacks_);
  }
  // The callbacks were swapped out and run without the lock, so one may call OnCancel or
  // RemoveOnCancel on this object without deadlocking. They run in the order of registration, as
  // the map is sorted by rising id.
  for (auto& [id, fn] : fns) fn();
}

// ---- Request

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

namespace {
// Calls fn(key, value) for each "k=v" pair of a query, both decoded; stops when fn returns true.
template <typename Fn>
void EachQuery(std::string_view q, Fn fn) {
  size_t start = 0;
  // An amp at the end of the text sets start to size + 1, which ends the loop after the last pair.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the key, with an empty value:
    // "a&b=1" gives ("a", "") and ("b", "1").
    auto k = PercentDecode(pair.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A pair with a malformed escape is skipped as if absent; the others still count.
    if (!k.ok() || !v.ok()) continue;
    if (fn(*k, *v)) return;
  }
}
}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachQuery(query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // Assigns and returns the same value: the walk stops at the first match, so found cannot be
  // reset by a later key.
  EachQuery(query, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

// ---- Helpers

namespace {
template <typename J>
void WriteJSONImpl(ResponseWriter& w, int status, const J& value) {
  // Serialized before the writer is touched; the header must be set before WriteHeader, after
  // which it can no longer change.
  std::string text = WriteJson(value, JsonStyle::kCompact);
  text.push_back('\n');
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}
}  // namespace

void WriteJSON(ResponseWriter& w, int status, const Json& value) {
  WriteJSONImpl(w, status, value);
}
void WriteJSON(ResponseWriter& w, int status, const OrderedJson& value) {
  WriteJSONImpl(w, status, value);
}

int StatusFor(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalid:
      return 400;
    case ErrorCode::kUnauthorized:
      return 401;
    case ErrorCode::kForbidden:
      return 403;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kConflict:
      return 409;
    case ErrorCode::kUnreachable:
      return 502;
    // Leaves the switch for the 500 below, which also answers any value not listed.
    case ErrorCode::kInternal:
      break;
  }
  return 500;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(text);
}

std::string BearerToken(const Request& r) {
  static constexpr std::string_view kPrefix = "Bearer ";
  std::string h = r.Header("Authorization");
  if (h.size() > kPrefix.size() && StartsWith(h, kPrefix)) return h.substr(kPrefix.size());
  return "";
}

Result<std::string> ReadBody(Request& r, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    KEST_ASSIGN(size_t n, r.body->Read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so out never grows past limit; a body of exactly limit bytes is
    // accepted.
    if (out.size() + n > limit) return Err(ErrorCode::kInvalid, "request body too large");
    out.append(buf, n);
  }
}

Result<Json> ReadJSONBody(Request& r, size_t limit) {
  KEST_ASSIGN(std::string text, ReadBody(r, limit));
  return ParseJson(text, "request body");
}

// ---- Router

void Router::Handle(const std::string& method, const std::string& pattern, Handler h) {
  // One leading slash is dropped so that pattern and request path split alike: "/v0/x" and "v0/x"
  // both become "v0", "x", and the stored pattern has the slash either way.
  std::string p = pattern;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  routes_.push_back(Route{method, "/" + p, SplitSlash(p), std::move(h)});
}

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

bool Router::Match(const Route& rt, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>& params) const {
  // segs are already percent-decoded.
  params.clear();
  const auto& pat = rt.segments;
  size_t i = 0;
  for (; i < pat.size(); ++i) {
    // Matches the rest even when it is one empty segment: "/files/{p...}" takes "/files/" with p
    // empty, but not "/files", which has no second segment.
    if (IsRest(pat[i])) {
      // The rest of the path (possibly empty), decoded segment by segment.
      if (i >= segs.size()) return false;
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += segs[j];
      }
      params[ParamName(pat[i])] = std::move(rest);
      return true;
    }
    if (i >= segs.size()) return false;
    if (IsParam(pat[i])) {
      params[ParamName(pat[i])] = segs[i];
    } else if (segs[i] != pat[i]) {
      return false;
    }
  }
  // Segments left over in the request mean the pattern was too short.
  return i == segs.size();
}

Handler Router::AsHandler() const {
  // Captures this and reads routes_ on each request, whereas the middleware is applied once, when
  // the handler is built; a later Use has no effect on a handler already returned.
  Handler h = [this](Request& r, ResponseWriter& w) {
    std::string_view path = r.path;
    if (path.empty() || path.front() != '/') {
      WriteText(w, 400, "400 bad request: invalid path\n");
      return;
    }
    path.remove_prefix(1);
    // Splitting comes before decoding so that an escaped slash stays inside its segment:
    // "/a%2Fb/c" gives "a/b" and "c", not three segments.
    auto segs = SplitSlash(path);
    for (auto& s : segs) {
      if (s.find('%') == std::string::npos) continue;
      auto d = PercentDecode(s);
      if (!d.ok()) {
        WriteText(w, 400, "400 bad request: invalid URL escape\n");
        return;
      }
      s = std::move(d).value();
    }
    bool head = r.method == "HEAD";
    std::vector<std::string> allowed;
    std::map<std::string, std::string> params;
    for (const auto& rt : routes_) {
      if (!Match(rt, segs, params)) continue;
      // A GET route registered before a HEAD route for the same path also takes the HEAD requests.
      if (rt.method == r.method || (head && rt.method == "GET")) {
        r.params = std::move(params);
        r.route = rt.pattern;
        rt.handler(r, w);
        return;
      }
      // Reached when the path fits but the method doesn't; each method is collected once, and any
      // entry here turns the final 404 into a 405.
      if (std::find(allowed.begin(), allowed.end(), rt.method) == allowed.end())
        allowed.push_back(rt.method);
      if (rt.method == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
        allowed.push_back("HEAD");
    }
    if (allowed.empty()) {
      WriteText(w, 404, "404 page not found\n");
      return;
    }
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    WriteText(w, 405, "Method Not Allowed\n");
  };
  // Wrapping from last to first leaves the first added outermost: A then B gives A(B(dispatch)).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Rebuilds the middleware chain on every call; AsHandler's result can be kept and reused instead.
void Router::Serve(Request& r, ResponseWriter& w) const { AsHandler()(r, w); }

// ---- Recorder

void ResponseRecorder::WriteHeader(int status) {
  if (sent_) return;
  status_ = status;
  sent_ = true;
}

Status ResponseRecorder::Write(std::string_view data) {
  // Fixes the status at its current value, 200 by default; does nothing once the header counts as
  // sent.
  WriteHeader(status_);
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  WriteHeader(status_);
  ++flushes_;
  return Ok();
}

Status ResponseRecorder::WriteFrom(std::unique_ptr<Reader> r, int64_t) {
  // Comes before the read, so the header counts as sent even if reading fails. The size argument
  // is ignored.
  WriteHeader(status_);
  KEST_ASSIGN(std::string all, ReadToString(*r));
  body_ += all;
  return Ok();
}

std::unique_ptr<TestRequest> NewRequest(const std::string& method, const std::string& target,
                                        std::string body, const Headers& headers) {
  auto t = std::make_unique<TestRequest>();
  t->req.method = method;
  t->req.target = target;
  size_t q = target.find('?');
  t->req.path = target.substr(0, q);
  if (q != std::string::npos) t->req.query = target.substr(q + 1);
  t->req.headers = headers;
  // Taken before body is moved into the reader on the next line.
  t->req.content_length = static_cast<int64_t>(body.size());
  t->body_reader = std::make_unique<StringReader>(std::move(body));
  // Points into the object that t owns, so the request's body is valid only as long as the
  // TestRequest lives.
  t->req.body = t->body_reader.get();
  t->req.remote_addr = "127.0.0.1:1";
  return t;
}

Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80", and the brackets are removed below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return Err(ErrorCode::kInvalid, "address " + Quote(addr) + ": missing port");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']')
      return Err(ErrorCode::kInvalid, "address " + Quote(addr) + ": bad IPv6 host");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An unbracketed "::1:80" ends here, because its host part "::1" still holds a colon.
    return Err(ErrorCode::kInvalid, "address " + Quote(addr) + ": too many colons");
  }
  // At most five digits, so stoi sees no more than 99999 and cannot throw; the range check after
  // it rejects 65536 and up.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Err(ErrorCode::kInvalid, "address " + Quote(addr) + ": invalid port");
  int p = std::stoi(port);
  if (p > 65535) return Err(ErrorCode::kInvalid, "address " + Quote(addr) + ": invalid port");
  return std::make_pair(host, p);
}

}  // namespace kest::httpd
