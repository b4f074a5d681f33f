// HTTP serving: requests, response writers, a router by method and path pattern, and a server on
// Boost.Beast/Asio.
//
// Handlers are plain functions of a Request and a ResponseWriter, so they can be called in tests
// without sockets (NewRequest + ResponseRecorder). The server runs socket I/O on a few I/O threads
// (one coroutine per connection) and each handler on a worker thread of its own, where blocking is
// fine: a handler that reads a request body or streams a response waits for its own client only.
// Nothing here throws across this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/stream.h"

namespace kest::httpd {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Set when the client went away (or the server stops) while its handler still runs. Long-running
// handlers (event streams) poll Cancelled() or register a callback with OnCancel.
class CancelState {
 public:
  bool Cancelled() const { return cancelled_.load(); }
  // Runs fn at once when already cancelled, else once on cancellation (from another thread).
  // Returns an id for RemoveOnCancel.
  int OnCancel(std::function<void()> fn);
  void RemoveOnCancel(int id);
  void Cancel();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  int next_id_ = 0;
  std::map<int, std::function<void()>> callbacks_;
};

// An authenticated caller: the tenant it belongs to and, unless it is an administrator, the id of
// the party (a device) it stands for. Servers decide what the id means.
struct Principal {
  std::string tenant;
  std::string id;  // empty for an administrator
  bool admin = false;
};

struct Request {
  std::string method;  // "GET", "PUT"... as sent (HEAD is kept as HEAD)
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the text after "?", still percent-encoded
  Headers headers;
  // Path parameters of the matched route, percent-decoded.
  std::map<std::string, std::string> params;
  // The request body, streamed from the client; never null (empty body: reads 0 at once).
  Reader* body = nullptr;
  // Content-Length when the client sent one; none for chunked bodies or no length.
  std::optional<int64_t> content_length;
  std::string remote_addr;  // "ip:port" of the client
  // The pattern of the route that matched ("/v0/projects/{pid}/leases"), set by the router; ""
  // when none did. Logs name requests by it: it never holds a name or a token.
  std::string route;
  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
  // Who the request acts for, set by the authenticating middleware for the handler; none on
  // routes without authentication or before it ran.
  std::optional<Principal> principal;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  std::string Param(const std::string& name) const;
  // The first value of a query parameter, percent-decoded ("+" as a blank); "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// Writes one response. Bodies are buffered until the handler returns, Flush is called or the
// buffer grows past a limit: a response that ends within the buffer goes out with Content-Length
// in one write; otherwise the body is sent chunked as it comes. After WriteHeader the status and
// headers cannot change. Errors mean the client is gone; a handler may ignore them.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  Headers& header() { return header_; }
  // Sets the status (200 when never called). Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Sends what is buffered now (status and headers first). Streams (server-sent events) flush
  // after every event.
  virtual Status Flush() = 0;
  // Sends the rest of r as the body; size is its length when known (-1 otherwise). A file
  // descriptor reader of known size goes out with sendfile, never through memory.
  virtual Status WriteFrom(std::unique_ptr<Reader> r, int64_t size) = 0;
  // Whether the response can be flushed piecewise (true on the server and in the recorder).
  virtual bool CanFlush() const { return true; }
  virtual int status() const = 0;
  virtual bool HeaderSent() const = 0;

 protected:
  Headers header_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Writes value compactly with the system's escaping and a newline, Content-Type
// "application/json".
void WriteJSON(ResponseWriter& w, int status, const Json& value);
void WriteJSON(ResponseWriter& w, int status, const OrderedJson& value);
// Writes a short plain-text body ("text/plain; charset=utf-8").
void WriteText(ResponseWriter& w, int status, std::string_view text);

// The one table from an error's kind to the HTTP status that answers it, for the sync server and
// the daemon's own routes: invalid 400, unauthorized 401, forbidden 403, not found 404, conflict
// 409, unreachable 502 (a peer behind this server did not answer), internal 500.
int StatusFor(ErrorCode code);

// The token of "Authorization: Bearer <token>", "" otherwise (the scheme word is case-sensitive
// and a header without text after "Bearer " carries no token).
std::string BearerToken(const Request& r);

// Reads the whole request body when it holds at most limit bytes.
Result<std::string> ReadBody(Request& r, size_t limit = 1 << 20);
// The body parsed as JSON (an object or anything else); an error when it is not JSON.
Result<Json> ReadJSONBody(Request& r, size_t limit = 1 << 20);

// Routing by method and path pattern. A pattern is a path of literal segments, "{name}" segments
// that match exactly one segment (possibly empty) and a final "{name...}" that matches the rest of
// the path, slashes included; parameters are percent-decoded segment by segment. A path that
// matches no pattern gets 404, one that matches under other methods 405 with "Allow"; routes for
// GET also answer HEAD (the body is left out).
class Router {
 public:
  void Handle(const std::string& method, const std::string& pattern, Handler h);
  // Wraps every route's handler (first added = outermost), also the 404 and 405 answers.
  void Use(Middleware m);
  // Dispatches a request; usable directly in tests.
  void Serve(Request& r, ResponseWriter& w) const;
  // The router as a handler (it copies nothing: the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" and "{name...}" kept as written
    Handler handler;
  };
  bool Match(const Route& rt, const std::vector<std::string>& segs,
             std::map<std::string, std::string>& params) const;
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
};

// A ResponseWriter that keeps everything in memory, for tests and in-process calls.
class ResponseRecorder : public ResponseWriter {
 public:
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFrom(std::unique_ptr<Reader> r, int64_t size) override;
  int status() const override { return status_; }
  bool HeaderSent() const override { return sent_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  int status_ = 200;
  bool sent_ = false;
  std::string body_;
  int flushes_ = 0;
};

// A request for tests: target may carry a query; body is streamed from memory.
struct TestRequest {
  Request req;
  std::unique_ptr<Reader> body_reader;
};
std::unique_ptr<TestRequest> NewRequest(const std::string& method, const std::string& target,
                                        std::string body = "", const Headers& headers = {});

// One request as the access log sees it.
struct AccessEntry {
  std::string method;
  std::string route;       // the matched route's pattern, "" when none matched
  int status = 0;          // 0: the connection failed before a response went out
  uint64_t bytes_in = 0;   // request body bytes read
  uint64_t bytes_out = 0;  // response body bytes sent
  double seconds = 0;      // from the end of the header block to the end of the response
  std::string remote;      // the client's address without its port
  std::string device;      // the principal's id; "admin" for an administrator; "" for none
};

struct ServerOptions {
  // I/O threads; 0 = one per CPU (at least 2).
  int io_threads = 0;
  // Requests without a body for which this answers true run their handler on the I/O thread
  // itself, saving two thread switches. Only for handlers that never wait long (a file read is
  // fine, a lock held by others or an event stream is not); their response is sent whole when
  // they return, Flush included.
  std::function<bool(const Request&)> run_inline;
  // Largest request header block; larger requests get 431 and the connection is closed.
  size_t header_limit = 64 * 1024;
  // Seconds a kept-alive connection may wait for the start of its next request, or a body read or
  // write may stall, before the connection is closed. 0 = never.
  int idle_timeout_seconds = 120;
  // Seconds a request's header block may take from its first byte, and a new connection (its TLS
  // handshake included) may take to send its first byte. 0 = only the idle timeout applies.
  int header_timeout_seconds = 10;
  // The slowest a request body or a response may move, in bytes per second averaged over the
  // time spent waiting for the client, after a grace of rate_grace_seconds; a client slower than
  // that is cut off. 0 = no minimum.
  int64_t min_rate = 1024;
  int rate_grace_seconds = 10;
  // Body bytes read before a handler's thread is taken (all of a smaller body), so a client that
  // trickles its upload holds a connection, not a thread. Not for "Expect: 100-continue", whose
  // client waits for the handler's go-ahead.
  size_t prebuffer_bytes = 64 * 1024;
  // Connections served at once; 0 = three quarters of the descriptor limit, at most 10,000. When
  // full, the connection idle the longest (a second or more) is closed to make room, and with
  // none idle the new one gets 503.
  size_t max_connections = 0;
  // Handler threads at most (more handlers wait their turn); 0 = no limit. Threads idle for a
  // while end and their memory goes back to the system.
  int max_workers = 0;
  // Called after each response with what an access log records.
  std::function<void(const AccessEntry&)> access_log;
  // Serving HTTPS: the certificate chain (server certificate first) and its private key, both
  // PEM files. Both or neither; read by Listen. Every connection then starts with the TLS
  // handshake, and one that fails it (a client speaking plain HTTP, say) is closed.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// An HTTP/1.1 server with keep-alive, 100-continue, streamed request and response bodies, over
// TCP or TLS.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr: "host:port" (IPv4 or "[v6]:port"), port 0 = ephemeral; an empty
  // host or ":port" listens on every address. With TLS options, the certificate and key are
  // loaded first: a file that cannot be read or used fails here, naming it.
  Status Listen(const std::string& addr);
  // The bound port and "host:port" (valid after Listen).
  int Port() const;
  std::string Addr() const;
  // Serves in background threads and returns at once.
  Status Start();
  // Serves until Stop() or a failing listener; the listener's error is returned.
  Status Run();
  // Stops accepting, cancels running handlers and closes every connection. Safe from any thread,
  // also from a signal-free handler; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" (host may be empty or "[v6]"); port must be 0 to 65535.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr);

}  // namespace kest::httpd
