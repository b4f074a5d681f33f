#include "objstore/objstore.h"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "httpc/httpc.h"
#include "objstore/xml.h"

namespace kest::objstore {

namespace {

// The store's limits on multipart uploads: every part but the last at least 5 MiB, at most
// 10,000 parts of at most 5 GiB.
constexpr int64_t kMinPart = 5 << 20;
constexpr int64_t kMaxPart = int64_t{5} << 30;
constexpr int kMaxParts = 10000;
// An object's key is at most 1,024 bytes.
constexpr size_t kMaxKey = 1024;
// A GET's reader holds at most this much of the body the reader has not taken yet.
constexpr size_t kGetBuffer = 1 << 20;
// Error answers are short XML; more is not kept.
constexpr size_t kMaxErrorBody = 64 << 10;
// A handle this many seconds without a byte gives up (curl counts whole seconds).
constexpr long kStallSeconds = 60;
constexpr long kConnectTimeoutMs = 10000;
constexpr size_t kMaxIdleHandles = 8;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encoding as the signature's canonical form has it: every byte but the unreserved ones
// (and "/" in a key's path), upper-case hex. Sending exactly that form means the URL signed is
// the URL the store checks.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A query string in canonical form: parameters sorted by name, each with "=" even when empty.
std::string Query(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return q;
}

// The key becomes a URL path: segments "." and ".." would be folded away by the HTTP layer and
// an empty segment is easy to mistype, so they are refused along with control bytes.
Status CheckKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKey)
    return Err(ErrorCode::kInvalid, "s3: invalid object key (empty or longer than 1024 bytes)");
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F)
      return Err(ErrorCode::kInvalid, "s3: invalid object key " + Quote(key));
  }
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view seg = std::string_view(key).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..")
      return Err(ErrorCode::kInvalid, "s3: invalid object key " + Quote(key));
    if (slash == std::string::npos) return Ok();
    start = slash + 1;
  }
}

// "2026-12-17T01:30:00.000Z" -> Unix seconds; 0 when it does not parse.
int64_t ParseIsoTime(std::string_view s) {
  // Fixed positions: YYYY-MM-DDTHH:MM:SS.
  static constexpr struct {
    size_t at, len;
  } kFields[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  static constexpr char kSeparators[] = "--T::";
  if (s.size() < 19) return 0;
  for (size_t i = 0; i < 5; ++i)
    if (s[kFields[i].at + kFields[i].len] != kSeparators[i]) return 0;
  int v[6] = {};
  for (size_t i = 0; i < 6; ++i) {
    auto f = s.substr(kFields[i].at, kFields[i].len);
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v[i]);
    if (ec != std::errc() || end != f.data() + f.size()) return 0;
  }
  tm t{};
  t.tm_year = v[0] - 1900;
  t.tm_mon = v[1] - 1;
  t.tm_mday = v[2];
  t.tm_hour = v[3];
  t.tm_min = v[4];
  t.tm_sec = v[5];
  return static_cast<int64_t>(timegm(&t));
}

// An HTTP date ("Thu, 17 Dec 2026 01:30:00 GMT") -> Unix seconds; 0 when absent or malformed.
int64_t ParseHttpTime(const std::string& s) {
  if (s.empty()) return 0;
  time_t t = curl_getdate(s.c_str(), nullptr);
  return t < 0 ? 0 : static_cast<int64_t>(t);
}

std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : -1;
}

}  // namespace

// Easy handles kept between calls, so connections to the store stay open and are reused.
struct S3Client::Impl {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  // A handle whose transfer ended normally goes back; one cut short is dropped with its
  // connection.
  void Give(CURL* h, bool reusable) {
    if (h == nullptr) return;
    if (reusable) {
      curl_easy_reset(h);
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

namespace {

// One request's state, seen by the curl callbacks.
struct Exchange {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::map<std::string, std::string> resp_headers;  // lower-case names; the last answer's
  std::string body;
  // The request body when it is in memory.
  const char* up = nullptr;
  size_t up_len = 0;
  size_t up_pos = 0;

  ~Exchange() {
    if (headers) curl_slist_free_all(headers);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A new status line (after "100 Continue" or a redirect) starts a new set of headers.
  if (line.starts_with("HTTP/")) x->resp_headers.clear();
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = ToLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    x->resp_headers[name] = std::string(value);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // Only short answers (listings, errors) are kept whole; a listing page is far below this.
  if (x->body.size() + size * n > (16u << 20)) return 0;
  x->body.append(data, size * n);
  return size * n;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t k = std::min(size * n, x->up_len - x->up_pos);
  std::memcpy(buf, x->up + x->up_pos, k);
  x->up_pos += k;
  return k;
}

bool UnreachableCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The error of a transfer that got no complete answer. The text is curl's, which names the host
// and the cause but never the credentials.
Error TransportError(const std::string& what, CURLcode rc, const char* errbuf) {
  std::string cause = errbuf != nullptr && errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
  return Err(UnreachableCode(rc) ? ErrorCode::kUnreachable : ErrorCode::kInternal,
             what + ": " + cause);
}

// The error of an answer with a failing status: the status and the store's error code, never
// the rest of the body (a signature mismatch answer repeats what was signed).
Error StatusError(const std::string& what, long status, std::string_view body) {
  std::string text = what + ": HTTP " + std::to_string(status);
  auto code = xml::Text(body, "Code");
  if (code && !code->empty() && code->size() < 100) text += " " + *code;
  ErrorCode ec = ErrorCode::kInternal;
  if (status == 403) ec = ErrorCode::kUnauthorized;
  return Err(ec, text);
}

struct Req {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string key;     // "" for the bucket itself
  std::map<std::string, std::string> query;
  const char* body = nullptr;  // PUT and POST bodies, held by the caller
  size_t body_len = 0;
  std::vector<std::string> headers;
};

}  // namespace

// Sets up a handle for the request; the caller performs it.
static void Prepare(const S3Config& c, Exchange& x, const Req& r) {
  CURL* h = x.easy;
  std::string url = c.endpoint + "/" + UriEncode(c.bucket, false);
  if (!r.key.empty()) url += "/" + UriEncode(r.key, true);
  if (!r.query.empty()) url += "?" + Query(r.query);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signed path must reach the store as it is.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, c.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // A store that ignores "Expect: 100-continue" costs this much per upload.
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 500L);

  std::string sigv4 = "aws:amz:" + c.region + ":s3";
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, c.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.secret_key.c_str());

  // The body is not part of the signature: the content is streamed, and hashing it first would
  // mean reading it twice.
  x.headers = curl_slist_append(x.headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  // No "Name:" lines to drop curl's defaults: curl would sign the emptied header. An upload is
  // sent with CURLOPT_UPLOAD, which adds no form type, and the gateway answers "100 Continue".
  for (const auto& line : r.headers) x.headers = curl_slist_append(x.headers, line.c_str());
  if (r.method == "PUT" || r.method == "POST") {
    x.up = r.body;
    x.up_len = r.body_len;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_len));
    if (r.method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.headers);
}

namespace {

// The answer of one whole exchange.
struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

}  // namespace

static Result<Answer> PerformOnce(S3Client::Impl& impl, const S3Config& c, const Req& r,
                                  const std::string& what) {
  Exchange x;
  x.easy = impl.Take();
  if (x.easy == nullptr) return Err(ErrorCode::kInternal, what + ": cannot start a transfer");
  Prepare(c, x, r);
  CURLcode rc = curl_easy_perform(x.easy);
  if (rc != CURLE_OK) {
    impl.Give(x.easy, false);
    return TransportError(what, rc, x.errbuf);
  }
  Answer a;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &a.status);
  impl.Give(x.easy, true);
  a.headers = std::move(x.resp_headers);
  a.body = std::move(x.body);
  return a;
}

// Runs one request to the end; the body is kept in memory (only short answers use this). A
// request that may be repeated (every method but POST: their bodies are in memory) is tried
// again after a dropped connection or a busy store (5xx), as stores ask clients to.
static Result<Answer> Perform(S3Client::Impl& impl, const S3Config& c, const Req& r,
                              const std::string& what) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    Result<Answer> a = PerformOnce(impl, c, r, what);
    bool again =
        a.ok() ? (a->status >= 500 && a->status <= 504) : a.error().Is(ErrorCode::kUnreachable);
    if (!again || r.method == "POST" || attempt == kAttempts) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << (2 * (attempt - 1))));
  }
}

static bool Success(long status) { return status >= 200 && status < 300; }

Result<S3Config> ConfigFromEnv(std::string endpoint, std::string bucket, std::string region) {
  S3Config c;
  c.endpoint = std::move(endpoint);
  c.bucket = std::move(bucket);
  if (!region.empty()) c.region = std::move(region);
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  if (ak == nullptr || *ak == 0) return Err(ErrorCode::kInvalid, "AWS_ACCESS_KEY_ID is not set");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (sk == nullptr || *sk == 0)
    return Err(ErrorCode::kInvalid, "AWS_SECRET_ACCESS_KEY is not set");
  c.access_key = ak;
  c.secret_key = sk;
  return c;
}

S3Client::S3Client(S3Config c) : c_(std::move(c)), impl_(std::make_shared<Impl>()) {}
S3Client::~S3Client() = default;

Result<std::shared_ptr<S3Client>> S3Client::Open(S3Config c) {
  httpc::GlobalInit();  // libcurl's one global set-up, shared with every other client
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  if (!c.endpoint.starts_with("http://") && !c.endpoint.starts_with("https://"))
    return Err(ErrorCode::kInvalid, "s3: the endpoint must be an http:// or https:// URL");
  if (c.endpoint.find_first_of("?#", 8) != std::string::npos)
    return Err(ErrorCode::kInvalid, "s3: the endpoint may not have a query");
  // Bucket names are DNS labels; anything else would not survive the URL path.
  if (c.bucket.size() < 3 || c.bucket.size() > 63 ||
      c.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return Err(ErrorCode::kInvalid, "s3: invalid bucket name " + Quote(c.bucket));
  if (c.region.empty() ||
      c.region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
    return Err(ErrorCode::kInvalid, "s3: invalid region " + Quote(c.region));
  if (c.access_key.empty() || c.secret_key.empty())
    return Err(ErrorCode::kInvalid, "s3: the access key and the secret key are required");
  if (c.part_bytes < kMinPart || c.part_bytes > kMaxPart)
    return Err(ErrorCode::kInvalid, "s3: the part size must be between 5 MiB and 5 GiB");
  return std::shared_ptr<S3Client>(new S3Client(std::move(c)));
}

Status S3Client::Ping() {
  std::string what = "s3 HEAD bucket " + c_.bucket;
  KEST_ASSIGN(Answer a, Perform(*impl_, c_, Req{.method = "HEAD"}, what));
  if (a.status == 404) return Err(ErrorCode::kNotFound, what + ": no such bucket");
  if (!Success(a.status)) return StatusError(what, a.status, a.body);
  return Ok();
}

Status S3Client::EnsureBucket() {
  Status ping = Ping();
  if (ping.ok() || !ping.error().Is(ErrorCode::kNotFound)) return ping;
  std::string what = "s3 create bucket " + c_.bucket;
  KEST_ASSIGN(Answer a, Perform(*impl_, c_, Req{.method = "PUT"}, what));
  // Another replica may have created it in between.
  if (Success(a.status)) return Ok();
  if (a.status == 409 && xml::Text(a.body, "Code").value_or("") == "BucketAlreadyOwnedByYou")
    return Ok();
  return StatusError(what, a.status, a.body);
}

Result<std::optional<ObjectInfo>> S3Client::Head(const std::string& key) {
  KEST_TRY(CheckKey(key));
  std::string what = "s3 HEAD " + key;
  KEST_ASSIGN(Answer a, Perform(*impl_, c_, Req{.method = "HEAD", .key = key}, what));
  if (a.status == 404) return std::optional<ObjectInfo>();
  if (!Success(a.status)) return StatusError(what, a.status, a.body);
  ObjectInfo info;
  info.key = key;
  info.size = ToInt(a.Header("content-length"));
  if (info.size < 0) return Err(ErrorCode::kInternal, what + ": answer without a length");
  info.etag = Unquote(a.Header("etag"));
  info.last_modified = ParseHttpTime(a.Header("last-modified"));
  return std::optional<ObjectInfo>(std::move(info));
}

Status S3Client::Delete(const std::string& key) {
  KEST_TRY(CheckKey(key));
  std::string what = "s3 DELETE " + key;
  KEST_ASSIGN(Answer a, Perform(*impl_, c_, Req{.method = "DELETE", .key = key}, what));
  if (Success(a.status) || a.status == 404) return Ok();
  return StatusError(what, a.status, a.body);
}

Result<std::vector<ObjectInfo>> S3Client::List(const std::string& prefix, int max_keys) {
  if (max_keys < 1 || max_keys > 1000)
    return Err(ErrorCode::kInvalid, "s3: max_keys must be between 1 and 1000");
  std::vector<ObjectInfo> out;
  std::string token;
  std::string what = "s3 list " + Quote(prefix);
  for (;;) {
    Req r{.method = "GET"};
    r.query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", prefix}};
    if (!token.empty()) r.query["continuation-token"] = token;
    KEST_ASSIGN(Answer a, Perform(*impl_, c_, r, what));
    if (!Success(a.status)) return StatusError(what, a.status, a.body);
    for (std::string_view item : xml::Elements(a.body, "Contents")) {
      ObjectInfo o;
      o.key = xml::Text(item, "Key").value_or("");
      o.size = ToInt(xml::Text(item, "Size").value_or(""));
      o.etag = Unquote(xml::Text(item, "ETag").value_or(""));
      o.last_modified = ParseIsoTime(xml::Text(item, "LastModified").value_or(""));
      if (o.key.empty() || o.size < 0)
        return Err(ErrorCode::kInternal, what + ": malformed listing");
      out.push_back(std::move(o));
    }
    if (xml::Text(a.body, "IsTruncated").value_or("false") != "true") return out;
    std::string next = xml::Text(a.body, "NextContinuationToken").value_or("");
    // A truncated page without a way on would loop for ever.
    if (next.empty() || next == token)
      return Err(ErrorCode::kInternal, what + ": truncated listing without a continuation");
    token = std::move(next);
  }
}

namespace {

// Abandons a multipart upload; its parts are dropped by the store.
Status AbortUpload(S3Client::Impl& impl, const S3Config& c, const std::string& key,
                   const std::string& upload_id) {
  std::string what = "s3 abort upload of " + key;
  Req r{.method = "DELETE", .key = key};
  r.query = {{"uploadId", upload_id}};
  KEST_ASSIGN(Answer a, Perform(impl, c, r, what));
  if (Success(a.status) || a.status == 404) return Ok();
  return StatusError(what, a.status, a.body);
}

// Fills buf from r until it is full or the stream ends; answers how much it holds.
Result<size_t> Fill(Reader& r, std::string& buf, size_t have) {
  while (have < buf.size()) {
    KEST_ASSIGN(size_t n, r.Read(buf.data() + have, buf.size() - have));
    if (n == 0) break;
    have += n;
  }
  return have;
}

}  // namespace

Result<ObjectInfo> S3Client::Put(const std::string& key, Reader& content) {
  KEST_TRY(CheckKey(key));
  std::string what = "s3 PUT " + key;
  std::string buf(static_cast<size_t>(c_.part_bytes), '\0');
  KEST_ASSIGN(size_t have, Fill(content, buf, 0));
  // One byte more tells a stream of exactly one part from a longer one.
  char extra = 0;
  size_t more = 0;
  if (have == buf.size()) {
    KEST_ASSIGN(more, content.Read(&extra, 1));
  }
  if (more == 0) {
    Req r{.method = "PUT", .key = key, .body = buf.data(), .body_len = have};
    KEST_ASSIGN(Answer a, Perform(*impl_, c_, r, what));
    if (!Success(a.status)) return StatusError(what, a.status, a.body);
    return ObjectInfo{key, static_cast<int64_t>(have), Unquote(a.Header("etag")),
                      ParseHttpTime(a.Header("date"))};
  }

  Req init{.method = "POST", .key = key};
  init.query = {{"uploads", ""}};
  KEST_ASSIGN(Answer started, Perform(*impl_, c_, init, what + " (start)"));
  if (!Success(started.status)) return StatusError(what + " (start)", started.status, started.body);
  std::string upload_id = xml::Text(started.body, "UploadId").value_or("");
  if (upload_id.empty()) return Err(ErrorCode::kInternal, what + ": answer without an upload id");

  // Everything after this point aborts the upload on failure, so no parts linger.
  auto upload = [&]() -> Result<ObjectInfo> {
    std::string parts_xml;
    int64_t total = 0;
    for (int part = 1;; ++part) {
      if (part > kMaxParts)
        return Err(ErrorCode::kInvalid, what + ": more than 10000 parts; raise the part size");
      Req r{.method = "PUT", .key = key, .body = buf.data(), .body_len = have};
      r.query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
      std::string part_what = what + " (part " + std::to_string(part) + ")";
      KEST_ASSIGN(Answer a, Perform(*impl_, c_, r, part_what));
      if (!Success(a.status)) return StatusError(part_what, a.status, a.body);
      std::string etag = a.Header("etag");
      if (etag.empty()) return Err(ErrorCode::kInternal, part_what + ": answer without an ETag");
      parts_xml += "<Part><PartNumber>" + std::to_string(part) + "</PartNumber><ETag>" +
                   xml::Escape(etag) + "</ETag></Part>";
      total += static_cast<int64_t>(have);
      if (more == 0) break;
      buf[0] = extra;
      KEST_ASSIGN(have, Fill(content, buf, 1));
      more = 0;
      if (have == buf.size()) {
        KEST_ASSIGN(more, content.Read(&extra, 1));
      }
    }
    std::string body = "<CompleteMultipartUpload>" + parts_xml + "</CompleteMultipartUpload>";
    Req done{.method = "POST", .key = key, .body = body.data(), .body_len = body.size()};
    done.query = {{"uploadId", upload_id}};
    done.headers = {"Content-Type: application/xml"};
    std::string done_what = what + " (complete)";
    KEST_ASSIGN(Answer a, Perform(*impl_, c_, done, done_what));
    if (!Success(a.status)) return StatusError(done_what, a.status, a.body);
    // The completion can fail after its status line went out as 200: the body tells.
    if (!xml::Elements(a.body, "Error").empty()) return StatusError(done_what, 500, a.body);
    ObjectInfo info{key, total, Unquote(xml::Text(a.body, "ETag").value_or("")),
                    ParseHttpTime(a.Header("date"))};
    if (info.etag.empty()) {
      // Some gateways leave the completion's ETag empty; the object's own head has it.
      KEST_ASSIGN(auto head, Head(key));
      if (head && head->size == total) {
        info.etag = head->etag;
        info.last_modified = head->last_modified;
      }
    }
    return info;
  };
  Result<ObjectInfo> res = upload();
  if (!res.ok()) {
    // Best effort: when the store is gone this fails too, and AbortStale clears it later.
    (void)AbortUpload(*impl_, c_, key, upload_id);
  }
  return res;
}

Result<int> S3Client::AbortStale(const std::string& prefix, int64_t older_than) {
  std::string what = "s3 list uploads " + Quote(prefix);
  struct Pending {
    std::string key, id;
  };
  std::vector<Pending> stale;
  std::string key_marker, id_marker;
  for (;;) {
    Req r{.method = "GET"};
    r.query = {{"uploads", ""}, {"prefix", prefix}};
    if (!key_marker.empty()) r.query["key-marker"] = key_marker;
    if (!id_marker.empty()) r.query["upload-id-marker"] = id_marker;
    KEST_ASSIGN(Answer a, Perform(*impl_, c_, r, what));
    if (!Success(a.status)) return StatusError(what, a.status, a.body);
    for (std::string_view u : xml::Elements(a.body, "Upload")) {
      Pending p{xml::Text(u, "Key").value_or(""), xml::Text(u, "UploadId").value_or("")};
      int64_t started = ParseIsoTime(xml::Text(u, "Initiated").value_or(""));
      if (!p.key.empty() && !p.id.empty() && started < older_than) stale.push_back(std::move(p));
    }
    if (xml::Text(a.body, "IsTruncated").value_or("false") != "true") break;
    std::string nk = xml::Text(a.body, "NextKeyMarker").value_or("");
    std::string ni = xml::Text(a.body, "NextUploadIdMarker").value_or("");
    if ((nk.empty() && ni.empty()) || (nk == key_marker && ni == id_marker))
      return Err(ErrorCode::kInternal, what + ": truncated listing without a continuation");
    key_marker = std::move(nk);
    id_marker = std::move(ni);
  }
  int n = 0;
  for (const auto& p : stale) {
    if (CheckKey(p.key).ok()) {
      KEST_TRY(AbortUpload(*impl_, c_, p.key, p.id));
      ++n;
    }
  }
  return n;
}

// ---- Streaming GET ----

namespace {

// A GET whose transfer runs on its own thread, handing the body over through a bounded buffer:
// the reader holds at most kGetBuffer bytes it has not taken, whatever the object's size.
class GetStream : public Reader {
 public:
  GetStream(std::shared_ptr<S3Client::Impl> impl, std::string what)
      : impl_(std::move(impl)), what_(std::move(what)) {}
  ~GetStream() override {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (x_.easy) impl_->Give(x_.easy, clean_end_);
  }

  // Starts the transfer and waits for the status line.
  Status Start(const S3Config& c, const std::string& key) {
    x_.easy = impl_->Take();
    if (x_.easy == nullptr) return Err(ErrorCode::kInternal, what_ + ": cannot start a transfer");
    Prepare(c, x_, Req{.method = "GET", .key = key});
    curl_easy_setopt(x_.easy, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(x_.easy, CURLOPT_WRITEDATA, this);
    worker_ = std::thread([this] {
      CURLcode rc = curl_easy_perform(x_.easy);
      long status = 0;
      curl_easy_getinfo(x_.easy, CURLINFO_RESPONSE_CODE, &status);
      std::lock_guard lock(mu_);
      rc_ = rc;
      if (!started_) status_ = status;
      started_ = true;
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    return Ok();
  }

  // 0 while the transfer failed before an answer came.
  long status() {
    std::unique_lock lock(mu_);
    if (status_ != 200) cv_.wait(lock, [&] { return done_; });
    return status_;
  }
  // The error of a failed transfer or a failing status; call when status() is not 200.
  Error Failure() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (rc_ != CURLE_OK && status_ == 0) return TransportError(what_, rc_, x_.errbuf);
    return StatusError(what_, status_, error_body_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (rc_ != CURLE_OK) return TransportError(what_, rc_, x_.errbuf);
      clean_end_ = true;
      return size_t{0};
    }
    size_t k = 0;
    while (k < n && !chunks_.empty()) {
      std::string& front = chunks_.front();
      size_t take = std::min(n - k, front.size() - front_pos_);
      std::memcpy(buf + k, front.data() + front_pos_, take);
      k += take;
      front_pos_ += take;
      buffered_ -= take;
      if (front_pos_ == front.size()) {
        chunks_.pop_front();
        front_pos_ = 0;
      }
    }
    cv_.notify_all();
    return k;
  }

 private:
  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<GetStream*>(user);
    size_t len = size * n;
    std::unique_lock lock(self->mu_);
    if (!self->started_) {
      curl_easy_getinfo(self->x_.easy, CURLINFO_RESPONSE_CODE, &self->status_);
      self->started_ = true;
      self->cv_.notify_all();
    }
    if (self->status_ != 200) {
      if (self->error_body_.size() + len <= kMaxErrorBody) self->error_body_.append(data, len);
      return len;
    }
    self->cv_.wait(lock, [&] { return self->buffered_ < kGetBuffer || self->cancelled_; });
    if (self->cancelled_) return 0;
    self->chunks_.emplace_back(data, len);
    self->buffered_ += len;
    self->cv_.notify_all();
    return len;
  }

  std::shared_ptr<S3Client::Impl> impl_;
  std::string what_;
  Exchange x_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t front_pos_ = 0;
  size_t buffered_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool clean_end_ = false;
  long status_ = 0;
  CURLcode rc_ = CURLE_OK;
  std::string error_body_;
};

}  // namespace

Result<std::optional<std::unique_ptr<Reader>>> S3Client::Get(const std::string& key) {
  using Out = std::optional<std::unique_ptr<Reader>>;
  KEST_TRY(CheckKey(key));
  auto s = std::make_unique<GetStream>(impl_, "s3 GET " + key);
  KEST_TRY(s->Start(c_, key));
  long status = s->status();
  if (status == 200) return Out(std::unique_ptr<Reader>(std::move(s)));
  if (status == 404) return Out();
  return s->Failure();
}

}  // namespace kest::objstore
