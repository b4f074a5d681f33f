/*
 * Drives the HTTP client against a local FakeServer and checks both ends: what the server recorded
 * and what the caller got back. A typical test gives the server a handler, points a Client at its
 * Base() URL, sends with Do for a whole response or Open for a streamed one, then looks at
 * Requests() or Connections(). The small Reader classes supply upload bodies, and Pattern builds
 * the same bytes in memory for comparison. Broken connections, time limits, rejected URLs and
 * credentials over plain http are covered too, with the error text as part of the contract.
 */
#include "httpc/httpc.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/crypto.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::httpc {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

FakeReply Echo(const FakeRequest& r) { return FakeReply::Json(200, "OK", r.body); }

// Produces n bytes of a repeating pattern without holding them, so an upload is proven streamed.
class PatternReader : public Reader {
 public:
  explicit PatternReader(size_t n) : left_(n) {}
  // Returns 0 once left_ runs out, which ends the body. sent_ carries the position in the alphabet
  // across calls, so the bytes do not depend on how the reads are split: after 20 bytes, a read of
  // 10 gives "uvwxyzabcd".
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left_);
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += k;
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
  size_t sent_ = 0;
};

// Must stay byte for byte equal to what PatternReader yields for the same n, since the upload test
// compares hashes of the two.
std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class FailingReader : public Reader {
 public:
  // Fails on the first call without touching the buffer, so an upload using it breaks on the
  // reading side while the server is healthy.
  Result<size_t> Read(char*, size_t) override {
    return Err(ErrorCode::kInternal, "disk went away");
  }
};

TEST(Httpc, RequestShapes) {
  FakeServer srv(Echo);
  Client c;
  StringReader known("hello");
  PatternReader unknown(10);
  struct Case {
    const char* what;
    Request req;
    std::string want_method, want_body, want_length;
    bool want_chunked;
  };
  // The defaults describe a request without a reader. With a reader, a size of -1 means the length
  // is unknown, and the last case expects that to go out chunked.
  auto mk = [&](std::string m, std::string body, Reader* r = nullptr, int64_t size = -1) {
    Request q;
    q.method = m;
    q.url = srv.Base() + "/p?x=1";
    q.body = body;
    q.body_reader = r;
    q.body_size = size;
    return q;
  };
  // A POST with no body must still say "0", while GET and DELETE without one send no length,
  // written here as an empty want_length. A reader is used up by its upload, so known and unknown
  // each serve a single case.
  std::vector<Case> cases = {
      {"get", mk("GET", ""), "GET", "", "", false},
      {"post empty", mk("POST", ""), "POST", "", "0", false},
      {"post json", mk("POST", "{\"a\":1}"), "POST", "{\"a\":1}", "7", false},
      {"delete with body", mk("DELETE", "{}"), "DELETE", "{}", "2", false},
      {"delete no body", mk("DELETE", ""), "DELETE", "", "", false},
      {"put reader sized", mk("PUT", "", &known, 5), "PUT", "hello", "5", false},
      {"put reader unsized", mk("PUT", "", &unknown), "PUT", "abcdefghij", "", true},
  };
  for (auto& tc : cases) {
    auto res = c.Do(tc.req);
    ASSERT_TRUE(res.ok()) << tc.what << ": " << res.message();
    EXPECT_EQ(res->status, 200) << tc.what;
    // Do returns only after the exchange is over and nothing else talks to this server, so the
    // last recorded request is the one just made.
    auto got = srv.Requests().back();
    EXPECT_EQ(got.method, tc.want_method) << tc.what;
    EXPECT_EQ(got.target, "/p?x=1") << tc.what;
    EXPECT_EQ(got.body, tc.want_body) << tc.what;
    EXPECT_EQ(got.Get("content-length"), tc.want_length) << tc.what;
    EXPECT_EQ(got.chunked, tc.want_chunked) << tc.what;
    EXPECT_FALSE(got.Has("expect")) << tc.what;
    // A body without a type is not passed off as a form.
    EXPECT_FALSE(got.Has("content-type")) << tc.what;
    EXPECT_EQ(res->body, tc.want_body) << tc.what;
  }
}

TEST(Httpc, HeadersAndStatusLine) {
  FakeServer srv([](const FakeRequest& r) {
    FakeReply rep;
    if (r.target == "/teapot") {
      rep.status = 599;
      rep.reason = "Odd Thing";
    } else {
      rep.status = 404;
      rep.reason = "Nope";  // the standard phrase wins over the server's
    }
    // The padding around 42 is deliberate input: the value must come back trimmed, and be found
    // under a lower-case name.
    rep.headers.emplace_back("X-Answer", " 42 ");
    return rep;
  });
  Client c;
  Request q;
  q.url = srv.Base() + "/x";
  // The empty Accept is the odd one out: a header given with an empty value must be left off the
  // wire altogether, as the Has("accept") check below confirms.
  q.headers = {{"Authorization", "Bearer abc"},
               {"X-Device", "dev-1"},
               {"Content-Type", "application/json"},
               {"Accept", ""}};
  auto res = c.Do(q);
  ASSERT_TRUE(res.ok()) << res.message();
  // StatusLine and reason differ on purpose here: the first uses the standard phrase for 404, the
  // second keeps the server's own wording.
  EXPECT_EQ(res->StatusLine(), "404 Not Found");
  EXPECT_EQ(res->reason, "Nope");
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_FALSE(res->Ok2xx());
  auto got = srv.Requests().back();
  EXPECT_EQ(got.Get("authorization"), "Bearer abc");
  EXPECT_EQ(got.Get("x-device"), "dev-1");
  EXPECT_EQ(got.Get("content-type"), "application/json");
  EXPECT_FALSE(got.Has("accept"));

  q.url = srv.Base() + "/teapot";
  auto odd = c.Do(q);
  ASSERT_TRUE(odd.ok());
  // 599 has no standard phrase, so StatusLine falls back to the one the server sent.
  EXPECT_EQ(odd->StatusLine(), "599 Odd Thing");
}

TEST(Httpc, ReusesOneConnection) {
  FakeServer srv([](const FakeRequest&) { return FakeReply::Json(200, "OK", Pattern(100000)); });
  Client c;
  Request q;
  q.url = srv.Base() + "/a";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Do(q).ok());
  // A stream read to its end hands its connection back too.
  auto s = c.Open(q);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(ReadToString(*s->body).ok());
  // The body reader is destroyed before the next request, so by the time the PUT starts the stream
  // is both drained and gone.
  s->body.reset();
  StringReader up("data");
  Request put;
  put.method = "PUT";
  put.url = srv.Base() + "/b";
  put.body_reader = &up;
  ASSERT_TRUE(c.Do(put).ok());
  // Three buffered GETs, one streamed GET and one PUT make five requests. All of them must share
  // one connection, so a path that fails to return it shows up as a higher count.
  EXPECT_EQ(srv.Requests().size(), 5u);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Httpc, StreamsBothWays) {
  // 5 MiB plus 7 is 5242887 bytes, a multiple of neither the 1000-byte read buffer below nor any
  // power-of-two block, so a lost or repeated tail changes the total or the hash.
  const size_t kSize = 5 * 1024 * 1024 + 7;
  std::string want_hash = Sha256Hex(Pattern(kSize));
  FakeServer srv([&](const FakeRequest& r) {
    // The server answers an upload with the hash of what it received, which lets the client side
    // check 5 MiB through a short reply.
    if (r.method == "PUT") return FakeReply::Json(200, "OK", Sha256Hex(r.body));
    return FakeReply::Json(200, "OK", Pattern(kSize));
  });
  Client c;
  PatternReader up(kSize);
  Request put;
  put.method = "PUT";
  put.url = srv.Base() + "/up";
  put.body_reader = &up;
  put.body_size = static_cast<int64_t>(kSize);
  auto res = c.Do(put);
  ASSERT_TRUE(res.ok()) << res.message();
  EXPECT_EQ(res->body, want_hash);

  Request get;
  get.url = srv.Base() + "/down";
  auto s = c.Open(get);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->head.status, 200);
  EXPECT_EQ(s->head.Header("Content-Type"), "application/json");
  Sha256 h;
  char buf[1000];
  size_t total = 0;
  for (;;) {
    auto n = s->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.message();
    // Zero bytes without an error is the end of the body. A failure arrives through n.ok()
    // instead, so the two cannot be confused.
    if (*n == 0) break;
    total += *n;
    h.Update(std::string_view(buf, *n));
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(h.Final().data()), 32)),
            want_hash);

  size_t sunk = 0;
  // With a sink, the pieces go to the callback and the response's own body stays empty.
  auto r2 = c.Do(get, [&](std::string_view piece) {
    sunk += piece.size();
    return Ok();
  });
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(sunk, kSize);
  EXPECT_TRUE(r2->body.empty());

  // A sink that fails stops the transfer with its own error.
  auto r3 =
      c.Do(get, [&](std::string_view) -> Status { return Err(ErrorCode::kInternal, "disk full"); });
  ASSERT_FALSE(r3.ok());
  // The sink's message comes back unchanged, with no method or URL in front, unlike the error of a
  // failing upload reader.
  EXPECT_EQ(r3.message(), "disk full");
}

TEST(Httpc, BrokenExchangesAreErrors) {
  FakeServer srv([](const FakeRequest& r) {
    FakeReply rep = FakeReply::Json(200, "OK", Pattern(200000));
    if (r.target == "/mid") rep.act = FakeReply::Act::kCloseMidBody;
    if (r.target == "/hang") rep.act = FakeReply::Act::kHang;
    if (r.target == "/close") rep.act = FakeReply::Act::kCloseNow;
    return rep;
  });
  Client c;
  auto req = [&](const std::string& path) {
    Request q;
    q.url = srv.Base() + path;
    q.headers = {{"Authorization", "Bearer s3cr3t-token"}};
    return q;
  };
  for (const char* path : {"/mid", "/close"}) {
    auto res = c.Do(req(path));
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_TRUE(StartsWith(res.message(), "GET " + srv.Base() + path + ": ")) << res.message();
    EXPECT_EQ(res.message().find("s3cr3t"), std::string::npos) << res.message();
  }
  // A stream cut short fails on read instead of ending quietly.
  auto s = c.Open(req("/mid"));
  // Open succeeds because the head arrived intact; the cut can only surface while the body is
  // read.
  ASSERT_TRUE(s.ok()) << s.message();
  auto all = ReadToString(*s->body);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(StartsWith(all.message(), "GET ")) << all.message();

  // A server that never answers is given up on by the stall limit and the total limit.
  for (auto [stall, total] : {std::pair<int64_t, int64_t>{1000, 0}, {0, 400}}) {
    Request q = req("/hang");
    // Each round gives one limit a positive value and the other zero, so the two are exercised
    // separately.
    q.stall_timeout_ms = stall;
    q.timeout_ms = total;
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Do(q);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(res.ok()) << "stall " << stall << " total " << total;
    // The bound is loose compared with 1000 ms and 400 ms, leaving room for a slow machine while
    // still catching a request that hangs.
    EXPECT_LT(secs, 4.0) << "stall " << stall << " total " << total;
  }

  // The upload's own read error names the request and the cause.
  FailingReader bad;
  Request put = req("/up");
  put.method = "PUT";
  put.body_reader = &bad;
  auto res = c.Do(put);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.message(), "PUT " + srv.Base() + "/up: disk went away");
}

TEST(Httpc, UnreachableAndRefusedSchemes) {
  int port;
  {
    // The server exists only to obtain a port number. Once the block ends it is destroyed, so a
    // connection to that port should be refused.
    FakeServer gone(Echo);
    port = gone.port();
  }
  Client c;
  Request q;
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/v0/health";
  q.headers = {{"Authorization", "Bearer s3cr3t-token"}};
  auto res = c.Do(q);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(StartsWith(res.message(), "GET " + q.url + ": ")) << res.message();
  EXPECT_EQ(res.message().find("s3cr3t"), std::string::npos);

  // A line break in a header value is refused before anything is sent, without the value.
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  q.headers = {{"Authorization", "Bearer s3cr3t\r\nX-Evil: 1"}};
  auto inj = c.Do(q);
  ASSERT_FALSE(inj.ok());
  // Compared in full, so the message has to name the header and cannot carry any part of its
  // value.
  EXPECT_EQ(inj.message(), "GET " + q.url + ": invalid value for header \"Authorization\"");
  EXPECT_FALSE(c.Open(q).ok());
  q.headers.clear();

  q.url = "file:///etc/hostname";
  EXPECT_FALSE(c.Do(q).ok());
}

}  // namespace
}  // namespace kest::httpc

namespace kest::httpc {
namespace {

TEST(Httpc, PlainHttpOffLoopbackIsDecidedFromTheUrl) {
  struct Case {
    const char* url;
    bool off;
  } cases[] = {
      {"http://10.255.255.1:8470/v0/devices", true},
      {"http://first-host:8470", true},
      {"HTTP://Example.org/x", true},
      {"http://127.0.0.1.example.com/", true},  // a name, not an address
      {"http://localhost.example.com/", true},
      {"http://user@10.0.0.1:80/", true},
      {"http://127.0.0.1:8470/v0/devices", false},
      {"http://127.1.2.3:9", false},
      {"http://localhost:8470", false},
      {"http://LOCALHOST/", false},
      {"http://[::1]:8470/", false},
      {"http://10.0.0.1@127.0.0.1:1/", false},  // the host is what follows the '@'
      {"https://10.255.255.1:8470/", false},    // TLS carries it
  };
  for (const auto& c : cases) EXPECT_EQ(PlainHttpOffLoopback(c.url), c.off) << c.url;
}

// A credential bound for another machine over plain http is refused before any connection; the
// listener here is the proxy every plain http request of this process goes through, so any
// attempt to send would reach it (and nothing leaves loopback).
TEST(Httpc, CredentialsNeverGoInClearTextOffLoopback) {
  FakeServer proxy([](const FakeRequest&) { return FakeReply::Json(200, "OK", "{}"); });
  // Set before either Client is built, so the proxy settings are in place whenever a client reads
  // them.
  kest::testing::ScopedEnv via("http_proxy", proxy.Base());
  kest::testing::ScopedEnv none("no_proxy", "");
  const std::string remote = "http://10.255.255.1:8470/v0/devices";

  Request bearer;
  bearer.method = "POST";
  bearer.url = remote;
  bearer.headers = {{"Authorization", "Bearer s3cr3t-token"}};
  Request code;
  code.method = "POST";
  code.url = remote;
  code.body = R"({"code":"ABCD-EFGH"})";
  // The code sits in the body, where this flag is what marks it as a credential. The bearer
  // request needs no flag, as its Authorization header gives it away.
  code.body_is_secret = true;
  Client strict;
  for (const Request* q : {&bearer, &code}) {
    auto res = strict.Do(*q);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code, ErrorCode::kInvalid);
    EXPECT_NE(res.message().find("refusing to send a token or pairing code over plain http to "
                                 "10.255.255.1"),
              std::string::npos)
        << res.message();
    EXPECT_NE(res.message().find("--insecure-http"), std::string::npos) << res.message();
    EXPECT_EQ(res.message().find("s3cr3t"), std::string::npos) << res.message();
    EXPECT_FALSE(strict.Open(*q).ok());
  }
  // Do and Open were each tried with both requests, so none of four attempts may have reached the
  // listener.
  EXPECT_EQ(proxy.Connections(), 0);

  // Without a credential the same address is asked (through the proxy): the rule is about the
  // credential, not the host.
  Request health;
  health.url = "http://10.255.255.1:8470/v0/health";
  auto plain = strict.Do(health);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // The user's --insecure-http lets both through.
  Options o;
  o.insecure_http = true;
  Client lax(o);
  for (const Request* q : {&bearer, &code}) {
    auto res = lax.Do(*q);
    ASSERT_TRUE(res.ok()) << res.message();
  }
  auto seen = proxy.Requests();
  // The health request is seen[0], followed by bearer and code in loop order. The size is asserted
  // first because the lines below index into the list. A proxied request carries the full URL as
  // its target, hence the comparison with remote.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, remote);
  EXPECT_EQ(seen[1].Get("authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(seen[2].body, R"({"code":"ABCD-EFGH"})");
}

TEST(Httpc, FailuresSayWhatToCheck) {
  int port;
  {
    FakeServer gone(Echo);
    port = gone.port();
  }
  Client c;
  // has is a fragment, not the whole message: in the refused case it stops at the opening bracket,
  // and what follows is left unchecked. The codes separate a URL the client rejects (kInvalid)
  // from a server it cannot reach (kUnreachable).
  struct Case {
    std::string url;
    ErrorCode code;
    std::string has;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port) + "/v0/devices", ErrorCode::kInvalid,
       "not an http:// or https:// URL (write the scheme, e.g. https://127.0.0.1:"},
      {"ftp://127.0.0.1/x", ErrorCode::kInvalid, "not an http:// or https:// URL"},
      {"http://127.0.0.1:" + std::to_string(port) + "/x", ErrorCode::kUnreachable,
       "connection refused by 127.0.0.1:" + std::to_string(port) + " ("},
  };
  for (const auto& k : cases) {
    Request q;
    q.url = k.url;
    auto res = c.Do(q);
    ASSERT_FALSE(res.ok()) << k.url;
    EXPECT_EQ(res.error().code, k.code) << k.url;
    EXPECT_NE(res.message().find(k.has), std::string::npos) << res.message();
  }
}

}  // namespace
}  // namespace kest::httpc
