// A connection of the HTTP server apart from the handler: its stream types, buffer limits, the
// transfer-rate bookkeeping, the state the server's bookkeeping needs, and small framing helpers.
// Internal to the HTTP server (httpd/server.cpp).
#pragma once

#include <utility>  // before asio's awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "base/text.h"
#include "httpd/httpd.h"

namespace kest::httpd::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <typename Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

constexpr size_t kBufferLimit = 64 * 1024;    // response bytes held before they are sent
constexpr int64_t kInlineFile = 64 * 1024;    // files up to this size go out with the header
constexpr uint64_t kDrainLimit = 256 * 1024;  // unread body bytes read away to keep the connection
constexpr size_t kCopyChunk = 256 * 1024;

// A parse error in what the client sent, as against the connection ending under it.
inline bool IsFramingError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

inline bool NoBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

inline bool IEquals(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

inline std::string SimpleResponse(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + HttpStatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

inline std::string ChunkFrame(std::string_view data) {
  char hex[20];
  snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  std::string out = hex;
  out.append(data);
  out += "\r\n";
  return out;
}

using SteadyClock = std::chrono::steady_clock;

inline int64_t SteadyNanos() {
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
inline bool ChunkedEndSeen(const beast::flat_buffer& b) {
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

}  // namespace kest::httpd::detail
