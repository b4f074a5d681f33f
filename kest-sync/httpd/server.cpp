// The socket half of the HTTP layer on Boost.Beast/Asio: the server, its accept loop and each
// connection's session. Its pieces live in internal headers (conn.h: a connection's state and
// limits; body.h: the request body and response writer; workers.h: the handlers' thread pool;
// tls.h: the TLS context), all compiled in this one translation unit: Beast is slow to compile.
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
#include "httpd/body.h"
#include "httpd/conn.h"
#include "httpd/httpd.h"
#include "httpd/tls.h"
#include "httpd/workers.h"

namespace kest::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The server's own pieces, in the internal headers above.
using namespace detail;  // NOLINT(google-build-using-namespace)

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
