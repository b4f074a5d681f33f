// The socket half of the HTTP layer on Boost.Beast/Asio. Kept in this one translation unit: Beast
// is slow to compile.
//
// Each I/O thread runs an io_context of its own and accepted connections are dealt out to them in
// turn: a connection's coroutine then never needs a strand, and the threads do not wake each other
// for every completion (a shared io_context costs a futex round trip per request under load).
// A connection's coroutine parses request headers and writes responses; over TLS it first does the
// handshake. The connection code is one template over the stream (plain TCP or TLS on TCP).
// Handlers run on worker threads (a pool that grows to the number of handlers running at once), so
// a handler may block on files, locks or its own client without holding up an I/O thread. The
// request body and flushed response pieces travel between the worker and the connection's I/O
// thread.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <utility>  // before asio's awaitable.hpp with Boost 1.74 and g++ 12

#include <openssl/err.h>
#include <openssl/x509.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <type_traits>

#include "base/log.h"
#include "base/sys.h"
#include "base/text.h"
#include "httpd/httpd.h"

namespace kest::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <typename Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

constexpr size_t kBufferLimit = 64 * 1024;    // response bytes held before they are sent
constexpr int64_t kInlineFile = 64 * 1024;    // files up to this size go out with the header
constexpr uint64_t kDrainLimit = 256 * 1024;  // unread body bytes read away to keep the connection
constexpr size_t kCopyChunk = 256 * 1024;

// ---- Worker pool: a thread per running handler up to a limit; idle threads are reused, and end
// after a while without work so a burst's threads and their memory do not stay.

class WorkerPool {
 public:
  using Task = std::function<void()>;
  ~WorkerPool() { Stop(); }
  // 0 = no limit. Set before the first Post.
  void SetMax(int n) { max_ = n; }
  void Post(Task t) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ended = ReapLocked();
      q_.push_back(std::move(t));
      if (q_.size() > static_cast<size_t>(idle_) && (max_ <= 0 || live_ < max_)) {
        int id = next_id_++;
        ++live_;
        threads_.emplace(id, std::thread([this, id] { Loop(id); }));
      } else {
        cv_.notify_one();
      }
    }
    for (auto& th : ended) th.join();
  }
  void Stop() {
    std::map<int, std::thread> ts;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      ts.swap(threads_);
      done_.clear();
    }
    cv_.notify_all();
    for (auto& [id, t] : ts) t.join();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(5);
  static constexpr int kKeep = 4;  // threads that stay however long they idle

  // Takes the threads that ended out of the table; they are joined without the lock.
  std::vector<std::thread> ReapLocked() {
    std::vector<std::thread> out;
    for (int id : done_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    done_.clear();
    return out;
  }

  void Loop(int id) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kIdleEnd, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (!woke) {
        if (live_ <= kKeep) continue;
        --live_;
        done_.push_back(id);
        lk.unlock();
        TrimMemory();
        return;
      }
      if (q_.empty()) return;  // stopping
      Task t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      t();
      t = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> q_;
  std::map<int, std::thread> threads_;
  std::vector<int> done_;  // threads that ended on their own, to be joined
  int next_id_ = 0;
  int live_ = 0;
  int idle_ = 0;
  int max_ = 0;
  bool stop_ = false;
};

// Runs fn on the pool; the awaiting coroutine resumes on its own executor afterwards.
template <typename Token>
auto AsyncOnPool(WorkerPool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::function<void()> f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        pool.Post([h, f = std::move(f), work]() mutable {
          f();
          asio::post(work.get_executor(), [h]() mutable { std::move (*h)(); });
        });
      },
      token, std::move(fn));
}

// A parse error in what the client sent, as against the connection ending under it.
bool IsFramingError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool NoBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

bool IEquals(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string SimpleResponse(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + HttpStatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

std::string ChunkFrame(std::string_view data) {
  char hex[20];
  snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  std::string out = hex;
  out.append(data);
  out += "\r\n";
  return out;
}

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// One direction of a request's transfer: the bytes moved and the seconds spent waiting for the
// client to move them. Time the handler spends elsewhere is not the client's.
struct Pace {
  uint64_t bytes = 0;
  double waited = 0;
};

// How long the connection's timers allow: the idle timeout, and the minimum transfer rate.
struct Limits {
  int idle = 0;          // seconds; 0 = none
  int header = 0;        // seconds; 0 = none
  int64_t min_rate = 0;  // bytes per second; 0 = none
  int grace = 0;         // seconds
};

// Whether a chunked body's last chunk has arrived: the buffer ends with the zero-size chunk and
// the empty trailer. (A chunk whose data ends so only makes the handler start sooner.)
bool ChunkedEndSeen(const beast::flat_buffer& b) {
  static constexpr std::string_view kEnd = "0\r\n\r\n";
  auto d = b.data();
  std::string_view v(static_cast<const char*>(d.data()), d.size());
  return v.size() >= kEnd.size() && v.substr(v.size() - kEnd.size()) == kEnd;
}

// A connection apart from its stream: what the server's bookkeeping and Stop need.
struct ConnBase {
  explicit ConnBase(const Limits& l) : limits(l), idle(l.idle) {}
  virtual ~ConnBase() = default;
  // Closes the socket on the connection's I/O thread; its pending operations fail.
  virtual void PostClose() = 0;

  // Whether the current request's body has been read to its end.
  bool BodyDone() const {
    return chunked ? parser && parser->is_done() : body_left == 0 && !need_continue;
  }

  // The time the next transfer may take, pending bytes of it included: the idle timeout, and
  // what is left of the rate's allowance. Zero when the client is already too slow.
  SteadyClock::duration Budget(const Pace& p, uint64_t pending) const {
    auto d = SteadyClock::duration::max();
    if (idle > 0) d = std::chrono::seconds(idle);
    if (limits.min_rate > 0) {
      double left = limits.grace +
                    static_cast<double>(p.bytes + pending) / static_cast<double>(limits.min_rate) -
                    p.waited;
      auto b = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(std::max(0.0, left)));
      d = std::min(d, b);
    }
    return d;
  }

  Limits limits;
  int idle;
  // Steady nanoseconds since the connection began waiting for its next request with nothing of
  // it read; 0 while it is busy. The longest waiting gives way when the server is full.
  std::atomic<int64_t> waiting_since{0};
  Pace rx, tx;  // the current request's body and response
  // Set when a response was cut off for a client too slow to take it: the connection is then
  // reset, so the kernel drops what it still holds for that client instead of trickling it out.
  bool cut = false;
  SteadyClock::time_point op_start;
  uint64_t bytes_in = 0;  // body bytes of the current request read
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  // The current request.
  bool chunked = false;
  uint64_t body_left = 0;
  bool need_continue = false;  // "Expect: 100-continue" not answered yet
  bool http10 = false;
  bool keep_alive = true;
  bool is_head = false;
  std::shared_ptr<CancelState> cancel;
  std::string remote;     // "ip:port" of the client
  bool watching = false;  // a read for a disconnect is pending (see WatchDisconnect)
};

template <typename Stream>
struct Conn : ConnBase, std::enable_shared_from_this<Conn<Stream>> {
  Conn(tcp::socket s, const Limits& l) : ConnBase(l), stream(std::move(s)) {}
  Conn(tcp::socket s, asio::ssl::context& ctx, const Limits& l)
      : ConnBase(l), stream(std::move(s), ctx) {}

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
  // Arms the stream's timer for the next operation: d from now, never for the largest duration.
  void ArmFor(SteadyClock::duration d) {
    op_start = SteadyClock::now();
    if (d == SteadyClock::duration::max())
      lowest().expires_never();
    else
      lowest().expires_after(d);
  }
  // For the wait before a request: the header timeout (a new connection) or the idle one.
  void ArmWait(bool first) {
    int s = idle;
    if (first && limits.header > 0) s = idle > 0 ? std::min(idle, limits.header) : limits.header;
    ArmFor(s > 0 ? std::chrono::seconds(s) : SteadyClock::duration::max());
  }
  // For a transfer of the body (rx) or the response (tx); pending: the bytes this one moves.
  void ArmRx() { ArmFor(Budget(rx, 0)); }
  void ArmTx(uint64_t pending) { ArmFor(Budget(tx, pending)); }
  void DoneRx(size_t n) { Done(rx, n); }
  void DoneTx(size_t n) { Done(tx, n); }
  void Disarm() { lowest().expires_never(); }

  void PostClose() override {
    auto self = this->shared_from_this();
    asio::post(stream.get_executor(), [self] {
      error_code ec;
      self->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->lowest().close();
    });
  }

  Stream stream;

 private:
  void Done(Pace& p, size_t n) {
    Disarm();
    p.bytes += n;
    p.waited += std::chrono::duration<double>(SteadyClock::now() - op_start).count();
  }
};

// Runs op(finish) on the connection's I/O thread and waits, on the calling worker, for
// finish(result).
template <typename T, typename C, typename Op>
Result<T> OnStrand(C* c, Op op) {
  auto prom = std::make_shared<std::promise<Result<T>>>();
  auto fut = prom->get_future();
  asio::post(c->stream.get_executor(), [prom, op = std::move(op)]() mutable {
    op([prom](Result<T> r) { prom->set_value(std::move(r)); });
  });
  try {
    return fut.get();
  } catch (...) {
    return Err(ErrorCode::kUnreachable, "connection closed");
  }
}

// The request body as the handler reads it, pulled from the socket on the connection's I/O thread.
template <typename Stream>
class BodyReader : public Reader {
 public:
  explicit BodyReader(Conn<Stream>* c) : c_(c) { done_ = !c->chunked && c->body_left == 0; }
  Result<size_t> Read(char* dst, size_t n) override {
    if (done_ || n == 0) return size_t{0};
    if (failed_) return Err(ErrorCode::kUnreachable, "request body: connection failed");
    Conn<Stream>* c = c_;
    auto r = OnStrand<size_t>(c, [c, dst, n](auto finish) { Start(c, dst, n, std::move(finish)); });
    if (!r.ok()) {
      failed_ = true;
      c->keep_alive = false;
      return Wrap(std::move(r).error(), "request body");
    }
    c->bytes_in += *r;
    done_ = c->chunked ? c->parser->is_done() : c->body_left == 0;
    return r;
  }
  bool done() const { return done_; }

 private:
  template <typename Finish>
  static void Start(Conn<Stream>* c, char* dst, size_t n, Finish finish) {
    if (c->need_continue) {
      c->need_continue = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c->ArmTx(kContinue.size());
      asio::async_write(c->stream, asio::buffer(kContinue),
                        [c, dst, n, finish](error_code ec, size_t) mutable {
                          c->Disarm();
                          if (ec) return finish(Err(ErrorCode::kInternal, ec.message()));
                          Start(c, dst, n, std::move(finish));
                        });
      return;
    }
    if (!c->chunked) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, c->body_left));
      if (c->buffer.size() > 0) {
        size_t k = std::min(want, c->buffer.size());
        asio::buffer_copy(asio::buffer(dst, k), c->buffer.data());
        c->buffer.consume(k);
        c->body_left -= k;
        return finish(k);
      }
      c->ArmRx();
      c->stream.async_read_some(
          asio::buffer(dst, want), [c, dst, want, finish](error_code ec, size_t k) mutable {
            c->DoneRx(k);
            if (ec && k == 0) return finish(Err(ErrorCode::kInternal, ec.message()));
            // Take what else has already arrived: every read is a round trip between the
            // handler's thread and this one, so fewer and fuller reads make a large upload cheaper.
            // (Over TLS the socket holds records, not body bytes.)
            if constexpr (!kTls<Stream>) {
              while (!ec && k < want) {
                ssize_t more =
                    ::recv(c->lowest().socket().native_handle(), dst + k, want - k, MSG_DONTWAIT);
                if (more <= 0) break;
                k += static_cast<size_t>(more);
              }
            } else {
              (void)dst;
              (void)want;
            }
            c->body_left -= k;
            finish(k);
          });
      return;
    }
    // Chunked: the parser strips the framing and fills dst.
    auto& p = *c->parser;
    p.get().body().data = dst;
    p.get().body().size = n;
    p.get().body().more = true;
    c->ArmRx();
    http::async_read_some(c->stream, c->buffer, p,
                          [c, dst, n, finish](error_code ec, size_t) mutable {
                            auto& p = *c->parser;
                            c->DoneRx(n - p.get().body().size);
                            if (ec == http::error::need_buffer) ec = {};
                            // Broken framing (a chunk size that overflows, a bad line) is the
                            // client's fault; a connection that ends is not.
                            if (ec && IsFramingError(ec))
                              return finish(Err(ErrorCode::kInvalid, ec.message()));
                            if (ec) return finish(Err(ErrorCode::kInternal, ec.message()));
                            size_t k = n - p.get().body().size;
                            if (k == 0 && !p.is_done()) return Start(c, dst, n, std::move(finish));
                            finish(k);
                          });
  }

  Conn<Stream>* c_;
  bool done_ = false;
  bool failed_ = false;
};

// A response written from the handler's worker thread; finished on its I/O thread afterwards.
template <typename Stream>
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Conn<Stream>* c) : c_(c) {}

  void WriteHeader(int status) override {
    if (status_set_) return;
    status_ = status;
    status_set_ = true;
  }

  Status Write(std::string_view data) override {
    WriteHeader(status_);
    if (failed_) return Err(ErrorCode::kUnreachable, "response: connection failed");
    if (file_) return Err(ErrorCode::kInternal, "response: body already set");
    if (c_->is_head || NoBodyStatus(status_)) {
      dropped_ += data.size();
      return Ok();
    }
    buf_.append(data);
    body_bytes_ += data.size();
    if (buf_.size() >= kBufferLimit) return Send(false);
    return Ok();
  }

  Status Flush() override {
    WriteHeader(status_);
    if (failed_) return Err(ErrorCode::kUnreachable, "response: connection failed");
    return Send(true);
  }

  Status WriteFrom(std::unique_ptr<Reader> r, int64_t size) override {
    WriteHeader(status_);
    if (failed_) return Err(ErrorCode::kUnreachable, "response: connection failed");
    if (file_) return Err(ErrorCode::kInternal, "response: body already set");
    if (!head_sent_ && buf_.empty() && size >= 0 && dynamic_cast<FdReader*>(r.get())) {
      file_ = std::move(r);
      file_size_ = size;
      if (!c_->is_head && !NoBodyStatus(status_)) body_bytes_ += static_cast<uint64_t>(size);
      return Ok();
    }
    if (!head_sent_ && buf_.empty() && size >= 0 && !header_.Has("Content-Length"))
      header_.Set("Content-Length", std::to_string(size));
    std::string chunk(kCopyChunk, '\0');
    for (;;) {
      KEST_ASSIGN(size_t n, r->Read(chunk.data(), chunk.size()));
      if (n == 0) return Ok();
      KEST_TRY(Write(std::string_view(chunk.data(), n)));
    }
  }

  int status() const override { return status_; }
  bool HeaderSent() const override { return head_sent_; }

  // The status line and header block. length: the body's size when known.
  std::string Head(bool chunked, std::optional<int64_t> length) {
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + HttpStatusText(status_) + "\r\n";
    bool no_body = NoBodyStatus(status_);
    if (!no_body && !header_.Has("Content-Type") && (chunked || (length && *length > 0)))
      header_.Set("Content-Type", "text/plain; charset=utf-8");
    for (const auto& [k, v] : header_.All()) {
      if ((chunked || no_body) && IEquals(k, "Content-Length")) continue;
      if (IEquals(k, "Connection") || IEquals(k, "Transfer-Encoding")) continue;
      h += k + ": " + v + "\r\n";
    }
    if (!no_body) {
      if (chunked)
        h += "Transfer-Encoding: chunked\r\n";
      else if (length && !header_.Has("Content-Length"))
        h += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    if (!c_->keep_alive)
      h += "Connection: close\r\n";
    else if (c_->http10)
      h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
  }

  // Sends the head (first time) and what is buffered, from the worker.
  Status Send(bool explicit_flush) {
    if (inline_) return Ok();  // on the I/O thread: everything goes out when the handler returns
    std::string out;
    if (!head_sent_) {
      head_sent_ = true;
      std::string cl = header_.Get("Content-Length");
      bool body = !c_->is_head && !NoBodyStatus(status_);
      if (!cl.empty()) {
        fixed_length_ = true;
        length_left_ = std::strtoll(cl.c_str(), nullptr, 10);
        out = Head(false, std::nullopt);
      } else if (c_->http10 || !body) {
        if (body) c_->keep_alive = false;  // the body ends when the connection does
        out = Head(false, std::nullopt);
      } else {
        chunked_ = true;
        out = Head(true, std::nullopt);
      }
    }
    if (!buf_.empty()) {
      if (chunked_) {
        out += ChunkFrame(buf_);
      } else {
        length_left_ -= static_cast<int64_t>(buf_.size());
        out += buf_;
      }
      buf_.clear();
    }
    if (explicit_flush && !watching_) {
      watching_ = true;
      WatchDisconnect();
    }
    if (out.empty()) return Ok();
    auto data = std::make_shared<std::string>(std::move(out));
    Conn<Stream>* c = c_;
    auto r = OnStrand<bool>(c, [c, data](auto finish) {
      c->ArmTx(data->size());
      asio::async_write(c->stream, asio::buffer(*data),
                        [c, data, finish](error_code ec, size_t k) mutable {
                          c->DoneTx(k);
                          if (ec == beast::error::timeout) c->cut = true;
                          if (ec) return finish(Err(ErrorCode::kInternal, ec.message()));
                          finish(true);
                        });
    });
    if (!r.ok()) {
      failed_ = true;
      c_->keep_alive = false;
      if (c_->cancel) c_->cancel->Cancel();
      return Wrap(std::move(r).error(), "response");
    }
    return Ok();
  }

  // A stream notices a client that hangs up at once: wait for the socket to turn readable and
  // peek. The connection is not reused afterwards (the wait may still be pending).
  void WatchDisconnect() {
    c_->keep_alive = false;
    auto self = c_->shared_from_this();
    auto cancel = c_->cancel;
    if constexpr (kTls<Stream>) {
      // Encrypted bytes cannot be peeked at: read through TLS instead, which must not take the
      // request body from the handler.
      if (!c_->BodyDone()) return;
      c_->watching = true;
      asio::post(self->stream.get_executor(), [self, cancel]() { ReadUntilGone(self, cancel); });
    } else {
      asio::post(self->stream.get_executor(), [self, cancel]() {
        auto& sock = self->lowest().socket();
        sock.async_wait(tcp::socket::wait_read, [self, cancel](error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          char b;
          ssize_t n =
              ::recv(self->lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel->Cancel();
        });
      });
    }
  }

  // Reads and drops what the client sends until it goes away; bytes after its request do not
  // matter, the connection ends with this response.
  static void ReadUntilGone(std::shared_ptr<Conn<Stream>> self,
                            std::shared_ptr<CancelState> cancel) {
    auto buf = std::make_shared<std::array<char, 512>>();
    self->stream.async_read_some(asio::buffer(*buf), [self, cancel, buf](error_code ec, size_t) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) return cancel->Cancel();
      ReadUntilGone(self, cancel);
    });
  }

  Conn<Stream>* c_;
  bool inline_ = false;
  int status_ = 200;
  bool status_set_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool fixed_length_ = false;
  int64_t length_left_ = 0;
  std::string buf_;
  size_t dropped_ = 0;  // body bytes of a HEAD request or a body-less status, counted only
  bool watching_ = false;
  bool failed_ = false;
  std::unique_ptr<Reader> file_;
  int64_t file_size_ = -1;
  uint64_t body_bytes_ = 0;  // body bytes the handler produced, for the access log
};

// The reason of a failed OpenSSL call in words; the thread's error queue is emptied after.
std::string OpenSslReason(const error_code& ec) {
  std::string reason;
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    // "error:0A080009:SSL routines::PEM lib": the last field is the reason.
    reason = buf;
    size_t colon = reason.rfind(':');
    if (colon != std::string::npos) reason = reason.substr(colon + 1);
  }
  if (reason.empty()) reason = ec.message();
  ERR_clear_error();
  return reason;
}

// A file that cannot be opened gets the system's reason; OpenSSL's would only say "system lib".
Status Readable(const std::string& what, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return SysErr("tls: " + what + " " + path + ": " + std::strerror(errno), errno);
  std::fclose(f);
  return Ok();
}

Result<asio::ssl::context> TlsContext(const std::string& cert, const std::string& key) {
  if (cert.empty() || key.empty())
    return Err(ErrorCode::kInvalid, "tls: a certificate file and a key file are both needed");
  KEST_TRY(Readable("certificate file", cert));
  KEST_TRY(Readable("key file", key));
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec)
    return Err(ErrorCode::kInvalid, "tls: certificate file " + cert +
                                        ": not a usable PEM certificate (" + OpenSslReason(ec) +
                                        ")");
  // Also checks that the key belongs to the certificate.
  ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return Err(ErrorCode::kInvalid,
               "tls: key file " + key + ": not the key of the certificate in " + cert);
  }
  if (ec)
    return Err(ErrorCode::kInvalid, "tls: key file " + key + ": not a usable PEM private key (" +
                                        OpenSslReason(ec) + ")");
  return ctx;
}

}  // namespace

// ---- Server

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  // iocs[0] also runs the acceptor. Each is run by exactly one thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t next_ioc = 0;  // used by the accept loop only
  std::optional<tcp::acceptor> acceptor;
  // Set when serving TLS: every connection does the handshake first.
  std::optional<asio::ssl::context> tls;
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  int port = 0;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::optional<Error> listen_error;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  size_t max_conns = 0;   // set by Listen
  size_t conns_peak = 0;  // the most connections since memory was last handed back

  // Makes room for one more connection when the server is full: closes the one that has waited
  // for a request the longest. False when every connection is busy.
  bool MakeRoom();
  Limits ConnLimits() const {
    return Limits{opts.idle_timeout_seconds, opts.header_timeout_seconds, opts.min_rate,
                  opts.rate_grace_seconds};
  }

  asio::awaitable<void> Accept();
  template <typename Stream>
  void Spawn(std::shared_ptr<Conn<Stream>> c);
  template <typename Stream>
  asio::awaitable<void> Session(std::shared_ptr<Conn<Stream>> c);
  template <typename Stream>
  asio::awaitable<bool> Finish(std::shared_ptr<Conn<Stream>> c, ConnWriter<Stream>& w);
};

namespace {
template <typename Stream>
asio::awaitable<bool> WriteAll(Conn<Stream>* c, std::string_view data) {
  error_code ec;
  c->ArmTx(data.size());
  size_t n = co_await asio::async_write(c->stream, asio::buffer(data.data(), data.size()),
                                        asio::redirect_error(asio::use_awaitable, ec));
  c->DoneTx(n);
  if (ec == beast::error::timeout) c->cut = true;
  co_return !ec;
}

template <typename Stream>
asio::awaitable<bool> SendFile(Conn<Stream>* c, int fd, int64_t size) {
  if constexpr (kTls<Stream>) {
    // The kernel cannot encrypt: the file goes through memory in pieces.
    std::string chunk(static_cast<size_t>(std::min<int64_t>(size, kCopyChunk)), '\0');
    off_t off = 0;
    while (off < size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(size - off, kCopyChunk));
      ssize_t n = ::pread(fd, chunk.data(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;  // the file shrank under us
      if (!co_await WriteAll(c, std::string_view(chunk.data(), static_cast<size_t>(n))))
        co_return false;
      off += n;
    }
    co_return true;
  }
  auto& sock = c->lowest().socket();
  error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t off = 0;
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off,
                           static_cast<size_t>(std::min<int64_t>(left, 1 << 22)));
    if (n > 0) {
      left -= n;
      c->tx.bytes += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // The socket's own wait has no deadline: a timer cancels it when the client is too slow.
    auto budget = c->Budget(c->tx, 0);
    if (budget <= SteadyClock::duration::zero()) {
      c->cut = true;
      co_return false;
    }
    auto self = c->shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(sock.get_executor());
    if (budget != SteadyClock::duration::max()) {
      timer->expires_after(budget);
      timer->async_wait([self](error_code tec) {
        if (!tec) {
          error_code ignored;
          self->lowest().socket().cancel(ignored);
        }
      });
    }
    auto waited_from = SteadyClock::now();
    co_await sock.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
    c->tx.waited += std::chrono::duration<double>(SteadyClock::now() - waited_from).count();
    if (ec == asio::error::operation_aborted) c->cut = true;
    if (ec) co_return false;
  }
  co_return left == 0;
}
}  // namespace

// Sends what the handler left: the whole response when nothing went out yet, else the rest of the
// body and its end. False when the connection cannot be used again.
template <typename Stream>
asio::awaitable<bool> Server::Impl::Finish(std::shared_ptr<Conn<Stream>> c, ConnWriter<Stream>& w) {
  if (w.failed_) co_return false;
  bool body = !c->is_head && !NoBodyStatus(w.status_);
  if (!w.head_sent_) {
    if (w.file_) {
      int64_t size = w.file_size_;
      if (!body || size <= kInlineFile) {
        std::string data;
        if (body) {
          data.resize(static_cast<size_t>(size));
          size_t got = 0;
          while (got < data.size()) {
            auto n = w.file_->Read(data.data() + got, data.size() - got);
            if (!n.ok() || *n == 0) break;
            got += *n;
          }
          if (got != data.size()) {
            c->keep_alive = false;
            data.resize(got);
          }
        }
        std::string out = w.Head(false, size) + data;
        co_return co_await WriteAll(c.get(), out) && c->keep_alive;
      }
      std::string head = w.Head(false, size);
      if (!co_await WriteAll(c.get(), head)) co_return false;
      int fd = dynamic_cast<FdReader*>(w.file_.get())->fd();
      bool ok = co_await SendFile(c.get(), fd, size);
      co_return ok && c->keep_alive;
    }
    int64_t len = static_cast<int64_t>(w.buf_.size() + w.dropped_);
    std::string out = w.Head(false, len);
    if (body) out += w.buf_;
    co_return co_await WriteAll(c.get(), out) && c->keep_alive;
  }
  std::string out;
  if (w.chunked_) {
    if (!w.buf_.empty()) out = ChunkFrame(w.buf_);
    out += "0\r\n\r\n";
  } else {
    w.length_left_ -= static_cast<int64_t>(w.buf_.size());
    out = std::move(w.buf_);
    if (w.fixed_length_ && w.length_left_ != 0 && body) c->keep_alive = false;
  }
  if (!out.empty() && !co_await WriteAll(c.get(), out)) co_return false;
  co_return c->keep_alive;
}

template <typename Stream>
asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn<Stream>> c) {
  if constexpr (kTls<Stream>) {
    // A failed handshake (a client speaking plain HTTP, an untrusting client) ends the
    // connection: there is no channel to answer on.
    error_code ec;
    c->ArmWait(true);
    co_await c->stream.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
    c->Disarm();
    if (ec) {
      c->lowest().close();
      co_return;
    }
  }
  for (bool first = true;; first = false) {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(opts.header_limit));
    // Unlimited bodies: streamed to the handler. (Boost 1.74 compares an empty limit as smaller
    // than any length, so the largest value stands for "none".)
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (c->buffer.size() == 0) {
      // Waiting for a request: the idle timeout (the header one on a new connection), and the
      // first to give way when the server is full.
      c->waiting_since = SteadyNanos();
      c->ArmWait(first);
      size_t n = co_await c->stream.async_read_some(c->buffer.prepare(4096),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      c->Disarm();
      bool evicted = c->waiting_since.exchange(0) == 0;
      if (ec || evicted) break;
      c->buffer.commit(n);
    }
    // From its first byte on, the header block has its own deadline (slow senders).
    if (opts.header_timeout_seconds > 0)
      c->ArmFor(std::chrono::seconds(opts.header_timeout_seconds));
    else
      c->ArmWait(false);
    co_await http::async_read_header(c->stream, c->buffer, *c->parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    c->Disarm();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await WriteAll(c.get(), SimpleResponse(431, "431 request header fields too large\n"));
      } else if (IsFramingError(ec)) {
        co_await WriteAll(c.get(), SimpleResponse(400, "400 bad request\n"));
      }
      break;
    }
    auto& msg = c->parser->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (c->remote.empty()) {
      error_code rec;
      auto ep = c->lowest().socket().remote_endpoint(rec);
      if (!rec) c->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    req.remote_addr = c->remote;

    c->http10 = msg.version() < 11;
    c->keep_alive = msg.keep_alive();
    c->is_head = msg.method() == http::verb::head;
    c->chunked = c->parser->chunked();
    c->body_left = c->chunked ? 0 : c->parser->content_length().value_or(0);
    if (!c->chunked && c->parser->content_length())
      req.content_length = static_cast<int64_t>(*c->parser->content_length());
    c->need_continue = !c->http10 && (c->chunked || c->body_left > 0) &&
                       IEquals(req.headers.Get("Expect"), "100-continue");
    c->rx = Pace{};
    c->tx = Pace{};
    c->bytes_in = 0;
    auto started = SteadyClock::now();
    // Some of the body before a thread is taken: a trickling upload waits here, on the I/O
    // thread, where it costs no thread; the rate limits cut off one that is too slow.
    if (opts.prebuffer_bytes > 0 && !c->need_continue && (c->chunked || c->body_left > 0)) {
      uint64_t want = c->chunked ? opts.prebuffer_bytes
                                 : std::min<uint64_t>(c->body_left, opts.prebuffer_bytes);
      bool failed = false;
      while (c->buffer.size() < want && !(c->chunked && ChunkedEndSeen(c->buffer))) {
        c->ArmRx();
        size_t n = co_await c->stream.async_read_some(
            c->buffer.prepare(static_cast<size_t>(want - c->buffer.size())),
            asio::redirect_error(asio::use_awaitable, ec));
        c->DoneRx(n);
        c->buffer.commit(n);
        if (ec) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    c->cancel = std::make_shared<CancelState>();
    req.cancel = c->cancel;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) c->cancel->Cancel();
    }

    BodyReader<Stream> body(c.get());
    req.body = &body;
    ConnWriter<Stream> w(c.get());
    auto run = [&] {
      try {
        handler(req, w);
      } catch (const std::exception& e) {
        Logf("http: handler for %s %s failed: %s", req.method.c_str(), req.path.c_str(), e.what());
        if (!w.head_sent_) {
          w.header() = Headers();
          w.status_set_ = false;
          w.buf_.clear();
          w.file_.reset();
          WriteText(w, 500, "500 internal server error\n");
        } else {
          c->keep_alive = false;
        }
      }
    };
    if (body.done() && opts.run_inline && opts.run_inline(req)) {
      w.inline_ = true;
      run();
    } else {
      co_await AsyncOnPool(pool, run, asio::use_awaitable);
    }

    // A body the handler left unread: small ones are read away, otherwise the connection ends.
    if (!body.done() && (c->chunked || c->need_continue || c->body_left > kDrainLimit))
      c->keep_alive = false;
    bool reuse = co_await Finish(c, w);
    if (opts.access_log) {
      AccessEntry e;
      e.method = req.method;
      e.route = req.route;
      e.status = w.status_;
      e.bytes_in = c->bytes_in;
      e.bytes_out = w.body_bytes_;
      e.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
      e.remote = c->remote.substr(0, c->remote.rfind(':'));
      if (req.principal) e.device = req.principal->admin ? "admin" : req.principal->id;
      opts.access_log(e);
    }
    if (!reuse) break;
    if (!body.done()) {
      std::string sink(16384, '\0');
      bool ok = true;
      while (c->body_left > 0 && ok) {
        size_t k = std::min<uint64_t>(c->body_left, c->buffer.size());
        if (k > 0) {
          c->buffer.consume(k);
          c->body_left -= k;
          continue;
        }
        c->ArmRx();
        size_t n = co_await c->stream.async_read_some(
            asio::buffer(sink.data(), std::min<uint64_t>(sink.size(), c->body_left)),
            asio::redirect_error(asio::use_awaitable, ec));
        c->DoneRx(n);
        if (ec) ok = false;
        c->body_left -= n;
      }
      if (!ok) break;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopping) break;
    }
  }
  if constexpr (kTls<Stream>) {
    // Tell the client the response ended here and was not cut off; a client that does not
    // answer in a moment is not waited for. Not while a read is pending (WatchDisconnect).
    if (!c->watching) {
      error_code ec;
      c->lowest().expires_after(std::chrono::seconds(1));
      co_await c->stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      c->Disarm();
    }
  }
  error_code ignored;
  if (c->cut)
    c->lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
  else
    c->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
  c->lowest().close();
}

template <typename Stream>
void Server::Impl::Spawn(std::shared_ptr<Conn<Stream>> c) {
  {
    std::lock_guard<std::mutex> lk(mu);
    conns[c.get()] = c;
    conns_peak = std::max(conns_peak, conns.size());
  }
  asio::co_spawn(c->stream.get_executor(), Session(c), [this, c](const std::exception_ptr&) {
    bool trim = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      conns.erase(c.get());
      cv.notify_all();
      // A burst is over once half its connections are gone: hand its memory back.
      if (conns_peak >= 64 && conns.size() <= conns_peak / 2) {
        conns_peak = conns.size();
        trim = true;
      }
    }
    if (trim) TrimMemory();
  });
}

bool Server::Impl::MakeRoom() {
  // A connection that has just arrived may not have had its request read yet: it is not idle.
  constexpr int64_t kIdleAtLeast = 1'000'000'000;  // ns
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (conns.size() < max_conns) return true;
    int64_t oldest = 0, now = SteadyNanos();
    for (auto& [p, wk] : conns) {
      int64_t since = p->waiting_since.load();
      if (since == 0 || now - since < kIdleAtLeast || (oldest != 0 && since >= oldest)) continue;
      if (auto c = wk.lock()) {
        victim = std::move(c);
        oldest = since;
      }
    }
    // Taken out of the waiting state here, so no other accept picks it again.
    if (!victim || victim->waiting_since.exchange(0) == 0) return false;
  }
  victim->PostClose();
  return true;
}

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    error_code ec;
    asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
    tcp::socket s =
        co_await acceptor->async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) co_return;
      }
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        asio::steady_timer t(*iocs[0], std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::lock_guard<std::mutex> lk(mu);
      listen_error = Err(ErrorCode::kInternal, "accept: " + ec.message());
      cv.notify_all();
      co_return;
    }
    if (!MakeRoom()) {
      // Every connection is busy: say so rather than queue without end. Over TLS there is no
      // channel to say it on before the handshake.
      if (!tls) {
        static const std::string k503 =
            SimpleResponse(503, "503 service unavailable: too many connections\n");
        (void)::send(s.native_handle(), k503.data(), k503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      s.close(ec);
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (tls)
      Spawn(std::make_shared<Conn<TlsStream>>(std::move(s), *tls, ConnLimits()));
    else
      Spawn(std::make_shared<Conn<PlainStream>>(std::move(s), ConnLimits()));
  }
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  int n = opts.io_threads;
  impl_->opts = std::move(opts);
  if (n <= 0) n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() { Stop(); }

Status Server::Listen(const std::string& addr) {
  const auto& o = impl_->opts;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    KEST_ASSIGN(auto ctx, TlsContext(o.tls_cert_file, o.tls_key_file));
    impl_->tls.emplace(std::move(ctx));
  }
  KEST_ASSIGN(auto hp, SplitHostPort(addr));
  auto [host, port] = hp;
  error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(*impl_->iocs[0]);
      auto results = res.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Err(ErrorCode::kInternal,
                   "listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
      ip = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor.emplace(*impl_->iocs[0]);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.reset();
    return Err(ErrorCode::kInternal, "listen tcp " + addr + ": " + ec.message());
  }
  impl_->max_conns = o.max_connections;
  if (impl_->max_conns == 0)
    impl_->max_conns = static_cast<size_t>(std::clamp<uint64_t>(FileLimit() / 4 * 3, 16, 10000));
  impl_->pool.SetMax(o.max_workers);
  auto local = acc.local_endpoint(ec);
  impl_->port = local.port();
  std::string h = local.address().to_string();
  impl_->addr = local.address().is_v6() ? "[" + h + "]:" + std::to_string(impl_->port)
                                        : h + ":" + std::to_string(impl_->port);
  return Ok();
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }

Status Server::Start() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->acceptor) return Err(ErrorCode::kInternal, "serve: not listening");
  if (impl_->started) return Err(ErrorCode::kInternal, "serve: already started");
  // A stop that came first (a signal during start-up) wins: no thread is started that nobody
  // would join.
  if (impl_->stopped) return Ok();
  impl_->started = true;
  asio::co_spawn(*impl_->iocs[0], impl_->Accept(), [](const std::exception_ptr&) {});
  for (auto& ioc : impl_->iocs) {
    // Idle contexts keep running until Stop.
    impl_->io_threads.emplace_back([c = ioc.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
  return Ok();
}

Status Server::Run() {
  KEST_TRY(Start());
  std::optional<Error> err;
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->stopping || impl_->listen_error.has_value(); });
    err = impl_->listen_error;
  }
  Stop();
  if (err) return *err;
  return Ok();
}

void Server::Stop() {
  auto& im = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (im.stopped) return;
    im.stopping = true;
    im.stopped = true;
    im.cv.notify_all();
    for (auto& [p, wk] : im.conns)
      if (auto c = wk.lock()) live.push_back(c);
  }
  if (im.acceptor) {
    asio::post(*im.iocs[0], [&im] {
      error_code ec;
      im.acceptor->close(ec);
    });
  }
  for (auto& c : live) {
    if (c->cancel) c->cancel->Cancel();
    c->PostClose();
  }
  live.clear();
  if (!im.io_threads.empty()) {
    std::unique_lock<std::mutex> lk(im.mu);
    im.cv.wait_for(lk, std::chrono::seconds(10), [&] { return im.conns.empty(); });
  }
  for (auto& ioc : im.iocs) ioc->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  im.pool.Stop();
}

}  // namespace kest::httpd
