// A small HTTP client over libcurl: custom headers, bodies streamed from a Reader, responses
// buffered, streamed into a callback or handed out as a Reader, per-request time-outs.
//
// One Client keeps its connections open and reuses them for the requests it makes (also for
// streams it has opened). A Client, and the streams it opens, are used by one thread at a time;
// make one Client per thread. Nothing here logs, and error texts never carry header values, so a
// bearer token stays out of both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/stream.h"

namespace kest::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Initialises libcurl for the process. Clients call it themselves (once, thread-safe); programs
// that start threads may call it first.
void GlobalInit();

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; a header with an empty value removes a default one

  // The body. With body_reader set, the stream is sent as read (never held whole); body_size is
  // its length in bytes, or -1 when unknown (then sent chunked). Otherwise body is sent: always
  // for POST, PUT and PATCH (an empty one as Content-Length: 0), for other methods only when it
  // is not empty.
  std::string body;
  Reader* body_reader = nullptr;  // not owned; must outlive the call
  int64_t body_size = -1;

  // Time limits in milliseconds; -1 takes the Client's default, 0 means none.
  int64_t timeout_ms = -1;          // the whole exchange, body included
  int64_t connect_timeout_ms = -1;  // establishing the connection
  int64_t stall_timeout_ms = -1;    // no byte moved in either direction for this long

  // The body holds a credential (a pairing code): like an Authorization header, it is never sent
  // in clear text off this machine (see Options::insecure_http).
  bool body_is_secret = false;
};

// Whether url is plain http to a host other than this machine (127.0.0.0/8, ::1, localhost):
// decided from the text alone, before any name is resolved.
bool PlainHttpOffLoopback(const std::string& url);

// The kind of a refusal from an HTTP status (client side, for every server we ask): 400, 413, 422
// invalid; 401 unauthorized; 403 forbidden; 404 not found; 409, 412 conflict; 502, 503, 504
// unreachable (the server or what is behind it did not answer); anything else internal.
ErrorCode KindOfStatus(int status);

struct Response {
  int status = 0;
  std::string reason;  // as the server sent it
  Headers headers;     // of the final response, names as received
  std::string body;    // empty when the body was streamed

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  // "404 Not Found": the code and the standard reason phrase (the server's own for unknown codes).
  std::string StatusLine() const;
  bool Ok2xx() const { return status >= 200 && status < 300; }
};

struct Options {
  int64_t timeout_ms = 0;  // whole exchange; 0 = none
  int64_t connect_timeout_ms = 10000;
  int64_t stall_timeout_ms = 0;  // 0 = none
  // PEM file of the certificates that https servers are checked against, instead of the system
  // store; empty = the system store. Peer and host name are always verified.
  std::string ca_file;
  // A request carrying a credential (an Authorization header, or Request::body_is_secret) to a
  // plain http URL off loopback is refused before any connection unless this is set: anyone on
  // the path would read the credential. The sync server has the same rule for what it serves.
  bool insecure_http = false;
};

// Receives the response body piece by piece; an error stops the transfer and is returned.
using BodySink = std::function<Status(std::string_view)>;

// A response whose body is still to be read. Destroying body before its end drops the
// connection.
struct StreamResponse {
  Response head;  // status and headers; head.body is empty
  std::unique_ptr<Reader> body;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer into Response::body. Any status is a response;
  // an error means no response was had: "<METHOD> <url>: <cause>", the cause saying what to
  // check (refused, no route, name not found, certificate, TLS). A URL that is not http:// or
  // https://, and a credential in clear text off loopback (Options::insecure_http), are refused
  // with kInvalid before any connection.
  Result<Response> Do(const Request& req);
  // Same, with the body handed to sink as it arrives.
  Result<Response> Do(const Request& req, const BodySink& sink);
  // Sends the request and returns as soon as the status and headers are in.
  Result<StreamResponse> Open(const Request& req);

  struct Shared;  // connection cache and idle handles, kept alive by open streams

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kest::httpc
