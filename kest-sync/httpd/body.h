// What a handler holds of its exchange: the request body it reads (BodyReader) and the response it
// writes (ConnWriter), each moving bytes through the connection's I/O thread.
// Internal to the HTTP server (httpd/server.cpp).
#pragma once

#include <utility>  // before asio's awaitable.hpp with Boost 1.74 and g++ 12

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/stream.h"
#include "httpd/conn.h"

// The namespace aliases (asio, beast, http, tcp, error_code) are conn.h's.
namespace kest::httpd::detail {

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

}  // namespace kest::httpd::detail
