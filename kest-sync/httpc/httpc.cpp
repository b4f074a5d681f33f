#include "httpc/httpc.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "base/url.h"

namespace kest::httpc {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The parts of a URL, or none of them when it does not parse (the error then names the URL).
UrlParts PartsOf(const std::string& url) { return ParseUrl(url).value_or(UrlParts{}); }

}  // namespace

bool PlainHttpOffLoopback(const std::string& url) {
  UrlParts p = PartsOf(url);
  return p.scheme == "http" && !IsLoopbackHost(p.host);
}

ErrorCode KindOfStatus(int status) {
  switch (status) {
    case 400:
    case 413:
    case 422:
      return ErrorCode::kInvalid;
    case 401:
      return ErrorCode::kUnauthorized;
    case 403:
      return ErrorCode::kForbidden;
    case 404:
      return ErrorCode::kNotFound;
    case 409:
    case 412:
      return ErrorCode::kConflict;
    case 502:
    case 503:
    case 504:
      return ErrorCode::kUnreachable;
    default:
      return ErrorCode::kInternal;
  }
}

std::string Response::Header(std::string_view name) const {
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  return "";
}

std::string Response::StatusLine() const {
  std::string text = HttpStatusText(status);
  if (text.empty()) text = reason;
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

// The connection cache lives in a share object so that every handle of one Client, blocking or
// streaming, reuses the same open connections.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::vector<CURL*> idle;

  Shared() {
    share = curl_share_init();
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (share) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
  CURL* Take() {
    if (!idle.empty()) {
      CURL* h = idle.back();
      idle.pop_back();
      curl_easy_reset(h);
      return h;
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    // Drops the pointers into the finished exchange (callbacks, error buffer, header list).
    curl_easy_reset(h);
    if (idle.size() < 2) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

namespace {

bool MethodAlwaysHasBody(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// One exchange: the request's body source and what has come back so far. Callbacks get a pointer
// to it, so it stays at one address (held by unique_ptr).
struct Transfer {
  std::string method;
  std::string url;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Reader* reader = nullptr;
  Status read_error;

  Response resp;
  bool headers_done = false;

  enum class Mode { kBuffer, kSink, kStream } mode = Mode::kBuffer;
  const BodySink* sink = nullptr;
  Status sink_error;
  std::string stream_buf;
  size_t stream_pos = 0;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  // The message of a failed exchange, naming the request but never its headers, and saying what
  // to look at: libcurl's own words tell what failed, not what the user can do about it.
  Error Fail(CURLcode code) {
    if (!read_error.ok())
      return Err(ErrorCode::kInternal, method + " " + url + ": " + read_error.message());
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    long os_errno = 0;
    if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    UrlParts at = PartsOf(url);
    std::string where = at.port.empty() ? at.host : at.host + ":" + at.port;
    switch (code) {
      case CURLE_PEER_FAILED_VERIFICATION:
        cause = "certificate not trusted (" + cause +
                "); trust this server's own certificate with --ca-file <file>, or set "
                "KEST_FINGERPRINT (or KEST_CA_FILE) for scripts/start.sh";
        break;
      case CURLE_SSL_CACERT_BADFILE:
        cause = "CA file not usable (" + cause + ")";
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        cause = "host name " + at.host + " not found (" + cause + "); check the server address";
        break;
      case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED) {
          cause = "connection refused by " + where + " (" + cause +
                  "); is the server running and listening on that port?";
        } else if (os_errno == EHOSTUNREACH || os_errno == ENETUNREACH) {
          cause = "no route to " + at.host + " (" + cause + "); check the address and the network";
        } else {
          cause = "cannot connect to " + where + " (" + cause + ")";
        }
        break;
      case CURLE_OPERATION_TIMEDOUT:
        cause = "no answer from " + where + " in time (" + cause +
                "); is the address right and the server up?";
        break;
      case CURLE_SSL_CONNECT_ERROR:
        cause = "TLS handshake with " + where + " failed (" + cause +
                "); does the server speak https on that port?";
        break;
      case CURLE_GOT_NOTHING:
        cause = "empty reply from " + where + " (" + cause + ")" +
                (at.scheme == "http" ? "; does the server expect https?" : "");
        break;
      default:
        break;
    }
    return Err(ErrorCode::kUnreachable, method + " " + url + ": " + cause);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    // A new status line: an interim 1xx answer or the final one. Keep only the last.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->headers_done = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int status = 0;
      // A status line without a number leaves status 0, which no caller takes for success.
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      t->resp.status = (ec == std::errc() && end == code.data() + code.size()) ? status : 0;
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 200) t->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                 TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headers_done = true;
  switch (t->mode) {
    case Transfer::Mode::kBuffer:
      t->resp.body.append(data, len);
      break;
    case Transfer::Mode::kSink: {
      Status s = (*t->sink)(std::string_view(data, len));
      if (!s.ok()) {
        t->sink_error = std::move(s);
        return 0;  // aborts the transfer
      }
      break;
    }
    case Transfer::Mode::kStream:
      if (t->stream_pos == t->stream_buf.size()) {
        t->stream_buf.clear();
        t->stream_pos = 0;
      }
      t->stream_buf.append(data, len);
      break;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  Result<size_t> got = t->reader->Read(buf, size * n);
  if (!got.ok()) {
    t->read_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int64_t Pick(int64_t req, int64_t def) { return req >= 0 ? req : def; }

// Sets every option of the exchange on a fresh (or reset) handle.
Status Setup(Transfer& t, const Request& req, const Options& opts, CURLSH* share) {
  CURL* h = t.easy;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Verification stays on whatever the store: an https peer is checked or not talked to.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    // Only that file: the built-in certificate directory would trust the system store again.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    // A line break would smuggle extra headers into the request. The value is not shown: it may
    // be a credential.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return Err(ErrorCode::kInvalid,
                 t.method + " " + t.url + ": invalid value for header " + Quote(name));
    std::string lower = ToLower(name);
    if (lower == "content-type") has_content_type = true;
    if (lower == "expect") has_expect = true;
    // "Name:" removes a default header; "Name: value" sets it.
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // Waiting for "100 Continue" stalls every upload to a server that does not send it.
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");

  const std::string& m = req.method;
  if (req.body_reader != nullptr) {
    t.reader = req.body_reader;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (req.body_size >= 0) {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    }
    if (m != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (!req.body.empty() || MethodAlwaysHasBody(m)) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    // A body without a type must not go out as a form.
    if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);

  int64_t total = Pick(req.timeout_ms, opts.timeout_ms);
  int64_t connect = Pick(req.connect_timeout_ms, opts.connect_timeout_ms);
  int64_t stall = Pick(req.stall_timeout_ms, opts.stall_timeout_ms);
  if (total > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total));
  if (connect > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect));
  if (stall > 0) {
    // libcurl measures stalls in whole seconds: round up so the limit is never shorter.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((stall + 999) / 1000));
  }
  return Ok();
}

// The body stream of an opened response: drives the transfer only as far as the reader asks.
class StreamReader : public Reader {
 public:
  StreamReader(std::shared_ptr<Client::Shared> shared, std::unique_ptr<Transfer> t, CURLM* multi)
      : shared_(std::move(shared)), t_(std::move(t)), multi_(multi) {}
  ~StreamReader() override { Close(); }

  // Drives the transfer until ready() holds or the exchange ended.
  template <typename Ready>
  Status PumpUntil(Ready ready) {
    while (!ready() && !done_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK)
        return Err(ErrorCode::kInternal,
                   t_->method + " " + t_->url + ": " + curl_multi_strerror(mc));
      if (running == 0) {
        done_ = true;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
        }
        break;
      }
      if (ready()) break;
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return Ok();
  }

  // Runs until body bytes are waiting (or the exchange ended).
  Status Pump() {
    return PumpUntil([this] { return t_->stream_pos < t_->stream_buf.size(); });
  }

  // Runs until the status and headers are in (or the exchange ended).
  Status PumpHead() {
    KEST_TRY(PumpUntil([this] { return t_->headers_done; }));
    // With the head in, a failure later in the body is reported by Read, after the bytes
    // that did arrive.
    if (done_ && result_ != CURLE_OK && !t_->headers_done) return t_->Fail(result_);
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (t_ == nullptr) return size_t{0};
    KEST_TRY(Pump());
    size_t avail = t_->stream_buf.size() - t_->stream_pos;
    if (avail == 0) {
      if (result_ != CURLE_OK) return t_->Fail(result_);
      return size_t{0};
    }
    size_t k = std::min(n, avail);
    std::memcpy(buf, t_->stream_buf.data() + t_->stream_pos, k);
    t_->stream_pos += k;
    return k;
  }

  Response& head() { return t_->resp; }

 private:
  void Close() {
    if (t_ == nullptr) return;
    // Removing an unfinished transfer closes its connection instead of returning it for reuse.
    curl_multi_remove_handle(multi_, t_->easy);
    curl_multi_cleanup(multi_);
    shared_->Give(t_->easy);
    t_.reset();
  }

  std::shared_ptr<Client::Shared> shared_;
  std::unique_ptr<Transfer> t_;
  CURLM* multi_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
  GlobalInit();
  shared_ = std::make_shared<Shared>();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

// What is decided from the request alone, before any connection: a URL that is not http(s), and a
// credential about to cross the network in clear text.
Status Preflight(const Request& req, const Options& opts) {
  UrlParts p = PartsOf(req.url);
  if (p.scheme != "http" && p.scheme != "https") {
    return Err(ErrorCode::kInvalid, req.method + " " + req.url +
                                        ": not an http:// or https:// URL (write the scheme, "
                                        "e.g. https://" +
                                        (p.scheme.empty() ? req.url : p.host) + ")");
  }
  if (opts.insecure_http || !PlainHttpOffLoopback(req.url)) return Ok();
  bool secret = req.body_is_secret;
  for (const auto& [name, value] : req.headers) {
    if (ToLower(name) == "authorization" && !value.empty()) secret = true;
  }
  if (!secret) return Ok();
  return Err(ErrorCode::kInvalid,
             req.method + " " + req.url +
                 ": refusing to send a token or pairing code over plain http to " + p.host +
                 ", which is not this machine; use the server's https:// address, or pass "
                 "--insecure-http if this network is trusted");
}

Result<Response> Perform(Client::Shared& shared, const Options& opts, const Request& req,
                         const BodySink* sink) {
  KEST_TRY(Preflight(req, opts));
  auto t = std::make_unique<Transfer>();
  t->method = req.method;
  t->url = req.url;
  t->easy = shared.Take();
  if (t->easy == nullptr)
    return Err(ErrorCode::kInternal, req.method + " " + req.url + ": cannot make a curl handle");
  if (sink) {
    t->mode = Transfer::Mode::kSink;
    t->sink = sink;
  }
  Status s = Setup(*t, req, opts, shared.share);
  CURLcode rc = s.ok() ? curl_easy_perform(t->easy) : CURLE_OK;
  CURL* easy = t->easy;
  Result<Response> out = [&]() -> Result<Response> {
    if (!s.ok()) return std::move(s).error();
    if (!t->sink_error.ok()) return std::move(t->sink_error).error();
    if (rc != CURLE_OK) return t->Fail(rc);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) t->resp.status = static_cast<int>(code);
    return std::move(t->resp);
  }();
  // The header list must stay alive until the handle no longer refers to it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  t.reset();
  shared.Give(easy);
  return out;
}

}  // namespace

Result<Response> Client::Do(const Request& req) {
  return Perform(*shared_, options_, req, nullptr);
}

Result<Response> Client::Do(const Request& req, const BodySink& sink) {
  return Perform(*shared_, options_, req, &sink);
}

Result<StreamResponse> Client::Open(const Request& req) {
  KEST_TRY(Preflight(req, options_));
  auto t = std::make_unique<Transfer>();
  t->method = req.method;
  t->url = req.url;
  t->mode = Transfer::Mode::kStream;
  t->easy = shared_->Take();
  if (t->easy == nullptr)
    return Err(ErrorCode::kInternal, req.method + " " + req.url + ": cannot make a curl handle");
  Status setup = Setup(*t, req, options_, shared_->share);
  if (!setup.ok()) {
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, nullptr);
    shared_->Give(t->easy);
    return std::move(setup).error();
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    shared_->Give(t->easy);
    return Err(ErrorCode::kInternal,
               req.method + " " + req.url + ": cannot make a curl multi handle");
  }
  curl_multi_add_handle(multi, t->easy);
  CURL* easy = t->easy;
  auto reader = std::make_unique<StreamReader>(shared_, std::move(t), multi);
  KEST_TRY(reader->PumpHead());
  StreamResponse out;
  out.head = reader->head();
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) out.head.status = static_cast<int>(code);
  out.body = std::move(reader);
  return out;
}

}  // namespace kest::httpc
