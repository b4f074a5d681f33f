// HTTPS end to end on loopback: the HTTP server over TLS, the client's certificate checks, and
// the flags of `kest-sync serve`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/stream.h"
#include "httpc/httpc.h"
#include "httpd/httpd.h"
#include "testing/live_server.h"
#include "testing/testing.h"
#include "testing/tlscert.h"
#include "transport/serverclient.h"

namespace kest::server {
namespace {

// Deterministic bytes of a given length, handed out in uneven pieces.
class PatternReader : public Reader {
 public:
  explicit PatternReader(size_t size) : size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Each read gives the smallest of the caller's space, the bytes left and 7777. A size of 20000
    // read with a large buffer comes out as 7777, 7777, 4446 and then 0, which marks the end.
    size_t k = std::min({n, size_ - pos_, size_t{7777}});
    // The value depends only on the absolute position, so the content is the same however the
    // reads are split. Position 2 gives 262 % 251 = 11.
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos_ + i) * 131 % 251);
    pos_ += k;
    return k;
  }

 private:
  size_t size_;
  size_t pos_ = 0;
};

// Collects a whole PatternReader into memory, giving the expected bytes for any reader of the same
// size. The loop ends because Read returns at least one byte while some are left; size 0 skips it.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  PatternReader r(size);
  size_t got = 0;
  while (got < size) got += *r.Read(s.data() + got, size - got);
  return s;
}

// SetUp prepares the certificate, the big file and the routes, but starts no server. Each test
// calls Serve itself, so it can choose the certificate files and the idle time.
class Tls : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto c = testing::MakeSelfSignedCert(dir_.path(), "server");
    ASSERT_TRUE(c.ok()) << c.message();
    cert_ = *c;
    // 1 MiB, kept both in memory and on disk, so the body served from the file can be compared
    // with the original.
    big_ = Pattern(1 << 20);
    testing::WriteAll(dir_.Sub("big.bin"), big_);

    router_.Handle("GET", "/hello", [](httpd::Request&, httpd::ResponseWriter& w) {
      httpd::WriteText(w, 200, "hello over tls\n");
    });
    // Large enough to leave the header's buffer and go out in pieces from the file.
    router_.Handle("GET", "/big", [this](httpd::Request&, httpd::ResponseWriter& w) {
      // Opened anew for each request, so every response starts at the beginning of the file.
      auto r = FdReader::Open(dir_.Sub("big.bin"));
      if (!r.ok()) return httpd::WriteText(w, 500, r.message());
      (void)w.WriteFrom(std::move(*r), static_cast<int64_t>(big_.size()));
    });
    // Flushed pieces, as an event stream sends them.
    router_.Handle("GET", "/events", [](httpd::Request&, httpd::ResponseWriter& w) {
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("event " + std::to_string(i) + "\n");
        (void)w.Flush();
      }
    });
    // Streams until its client goes away.
    router_.Handle("GET", "/stream", [this](httpd::Request& r, httpd::ResponseWriter& w) {
      (void)w.Write("first\n");
      (void)w.Flush();
      // Gives up after 200 waits of 50 ms, about 10 seconds, so the handler ends even if the
      // cancellation never arrives.
      for (int i = 0; i < 200 && !r.cancel->Cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Stored before stream_done_, so a test that sees stream_done_ set reads the final value
      // here.
      stream_cancelled_ = r.cancel->Cancelled();
      stream_done_ = true;
    });
    router_.Handle("PUT", "/upload", [](httpd::Request& r, httpd::ResponseWriter& w) {
      // 16 << 20 is 16 MiB, well above the 3 MiB the test uploads. The reply carries only the size
      // and hash, which is enough to show that the body arrived whole and in order.
      auto body = httpd::ReadBody(r, 16 << 20);
      if (!body.ok()) return httpd::WriteText(w, 400, body.message());
      httpd::WriteText(w, 200, std::to_string(body->size()) + " " + Sha256Hex(*body));
    });
  }

  // Serves router_ over TLS with the given files on an ephemeral loopback port.
  Status Serve(const std::string& cert, const std::string& key, int idle_seconds = 120) {
    httpd::ServerOptions o;
    o.io_threads = 2;
    o.idle_timeout_seconds = idle_seconds;
    o.tls_cert_file = cert;
    o.tls_key_file = key;
    // Assigning a new server destroys the one from an earlier call, so a test can call Serve
    // repeatedly with different files.
    server_ = std::make_unique<httpd::Server>(router_.AsHandler(), o);
    // Port 0 lets the system pick a free port. The number is known only after listening, which is
    // why base_ is built last; a failure here or in Start returns early and leaves base_
    // unchanged.
    KEST_TRY(server_->Listen("127.0.0.1:0"));
    KEST_TRY(server_->Start());
    base_ = "https://127.0.0.1:" + std::to_string(server_->Port());
    return Ok();
  }

  // A self-signed certificate is its own issuer, so passing the server's certificate file as
  // ca_file is enough to make the client accept it.
  static httpc::Client Trusting(const std::string& ca_file) {
    httpc::Options o;
    o.ca_file = ca_file;
    o.timeout_ms = 20000;
    return httpc::Client(o);
  }

  testing::TlsCert cert_;
  std::string big_;
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
  std::string base_;
  // Both flags are written on the server's side by the /stream handler and polled by the test
  // thread, hence atomic.
  std::atomic<bool> stream_cancelled_{false};
  std::atomic<bool> stream_done_{false};
};

TEST_F(Tls, TrustedClientGetsAndStreamsOverOneServer) {
  ASSERT_TRUE(Serve(cert_.cert_file, cert_.key_file).ok());
  auto c = Trusting(cert_.cert_file);

  auto hello = c.Do({.method = "GET", .url = base_ + "/hello"});
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello over tls\n");

  auto big = c.Do({.method = "GET", .url = base_ + "/big"});
  ASSERT_TRUE(big.ok()) << big.message();
  EXPECT_EQ(big->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the received size instead of two 1 MiB
  // strings.
  EXPECT_TRUE(big->body == big_) << big->body.size();

  auto events = c.Do({.method = "GET", .url = base_ + "/events"});
  ASSERT_TRUE(events.ok()) << events.message();
  EXPECT_EQ(events->body, "event 0\nevent 1\nevent 2\n");

  // A streamed upload of known length and a chunked one of unknown length.
  const size_t kSize = 3 << 20;
  // The exact reply expected from /upload: "3145728 ", then the hash of the same bytes the reader
  // will send.
  const std::string want = std::to_string(kSize) + " " + Sha256Hex(Pattern(kSize));
  for (int64_t declared : {static_cast<int64_t>(kSize), int64_t{-1}}) {
    // One upload uses the reader up, so each pass needs a fresh one. The request holds only a
    // pointer to it, so it must outlive the call to Do.
    PatternReader body(kSize);
    httpc::Request put{.method = "PUT", .url = base_ + "/upload"};
    put.body_reader = &body;
    put.body_size = declared;
    auto r = c.Do(put);
    ASSERT_TRUE(r.ok()) << declared << ": " << r.message();
    EXPECT_EQ(r->status, 200) << declared;
    EXPECT_EQ(r->body, want) << declared;
  }

  // The connection survives all of that for one more request.
  hello = c.Do({.method = "GET", .url = base_ + "/hello"});
  ASSERT_TRUE(hello.ok()) << hello.message();
  EXPECT_EQ(hello->body, "hello over tls\n");
}

TEST_F(Tls, UnverifiedServerIsAnErrorWithItsCause) {
  ASSERT_TRUE(Serve(cert_.cert_file, cert_.key_file).ok());
  // A valid certificate made the same way, but not the one being served, so trusting it must not
  // help.
  auto other = testing::MakeSelfSignedCert(dir_.path(), "other");
  ASSERT_TRUE(other.ok()) << other.message();
  // Each cause stops at the opening parenthesis, leaving the detail after it free to vary. The
  // first two cases fail on the server's certificate, the third on the client's own CA file.
  struct Case {
    const char* name;
    std::string ca_file;
    std::string cause;
  } cases[] = {
      {"system store", "", "certificate not trusted ("},
      {"another certificate", other->cert_file, "certificate not trusted ("},
      {"missing CA file", dir_.Sub("none.pem"), "CA file not usable ("},
  };
  for (const auto& tc : cases) {
    auto c = Trusting(tc.ca_file);
    auto r = c.Do({.method = "GET", .url = base_ + "/hello", .headers = {{"X-Secret", "s3cr3t"}}});
    ASSERT_FALSE(r.ok()) << tc.name;
    std::string prefix = "GET " + base_ + "/hello: " + tc.cause;
    // rfind with position 0 can match only at the start, so this is a "starts with" check that
    // yields 0 or npos.
    EXPECT_EQ(r.message().rfind(prefix, 0), 0u) << tc.name << ": " << r.message();
    // The error text names the method and URL, but must not repeat the values of request headers.
    EXPECT_EQ(r.message().find("s3cr3t"), std::string::npos) << tc.name;
  }
  // The refused handshakes leave the server serving.
  auto r = Trusting(cert_.cert_file).Do({.method = "GET", .url = base_ + "/hello"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(Tls, PlainHttpToTheTlsPortIsClosed) {
  ASSERT_TRUE(Serve(cert_.cert_file, cert_.key_file).ok());
  std::string plain = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/hello";
  auto c = Trusting("");
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do({.method = "GET", .url = plain, .timeout_ms = 5000});
    EXPECT_FALSE(r.ok()) << (r.ok() ? r->StatusLine() : "");
  }
  // After three plain requests, a proper TLS client must still get its answer from the same
  // server.
  auto r = Trusting(cert_.cert_file).Do({.method = "GET", .url = base_ + "/hello"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->body, "hello over tls\n");
}

TEST_F(Tls, StreamNoticesItsClientLeaving) {
  ASSERT_TRUE(Serve(cert_.cert_file, cert_.key_file).ok());
  {
    auto c = Trusting(cert_.cert_file);
    // Open hands back a body to read piece by piece, whereas Do would gather the whole stream
    // before returning.
    auto s = c.Open({.method = "GET", .url = base_ + "/stream"});
    ASSERT_TRUE(s.ok()) << s.message();
    char buf[6];
    size_t got = 0;
    // A read may return fewer than the 6 bytes of "first\n", so it loops. A read of 0 means an
    // early end and fails the test instead of looping forever.
    while (got < sizeof buf) {
      auto n = s->body->Read(buf + got, sizeof buf - got);
      ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(buf, got), "first\n");
  }  // the client hangs up here
  // Waits at most about 5 seconds, half of the handler's own 10 second limit, so a handler that
  // merely ran out of turns is not taken for one that noticed the hang-up.
  for (int i = 0; i < 100 && !stream_done_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stream_done_);
  EXPECT_TRUE(stream_cancelled_);
}

TEST_F(Tls, SilentConnectionIsClosedAfterTheIdleTime) {
  ASSERT_TRUE(Serve(cert_.cert_file, cert_.key_file, 1).ok());
  // A raw socket, because an HTTPS client would start the handshake on its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No handshake is ever started: the server must not wait for one forever.
  pollfd p{fd, POLLIN, 0};
  // A close by the server makes the socket readable, so poll returns 1. It returns 0 if nothing
  // happens in 10 seconds, ten times the idle time set above.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  char b;
  // 0 is an orderly close and -1 a reset; either will do. A positive count would mean the server
  // had sent data.
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

TEST_F(Tls, UnusableFilesFailListenNamingTheFile) {
  auto other = testing::MakeSelfSignedCert(dir_.path(), "other");
  ASSERT_TRUE(other.ok()) << other.message();
  std::string garbage = dir_.Sub("garbage.pem");
  testing::WriteAll(garbage, "not a certificate\n");
  std::string missing = dir_.Sub("missing.pem");
  // The field named holds the text the error must contain. A mismatched pair is blamed on the key
  // file; with an empty key there is no path to name, so the message speaks of the pair.
  struct Case {
    const char* name;
    std::string cert, key, named;
  } cases[] = {
      {"missing certificate", missing, cert_.key_file, missing},
      {"certificate not PEM", garbage, cert_.key_file, garbage},
      {"missing key", cert_.cert_file, missing, missing},
      {"key not PEM", cert_.cert_file, garbage, garbage},
      {"key of another certificate", cert_.cert_file, other->key_file, other->key_file},
      {"certificate without key", cert_.cert_file, "", "a certificate file and a key file"},
  };
  for (const auto& tc : cases) {
    Status s = Serve(tc.cert, tc.key);
    ASSERT_FALSE(s.ok()) << tc.name;
    EXPECT_EQ(s.message().rfind("tls: ", 0), 0u) << tc.name << ": " << s.message();
    EXPECT_NE(s.message().find(tc.named), std::string::npos) << tc.name << ": " << s.message();
  }
}

// Runs the serve command with real flags instead of building an httpd::Server. Each test starts
// its own, since the flags differ.
class ServeTls : public testing::TempDirTest {};

TEST_F(ServeTls, AnswersHealthOverHttps) {
  auto cert = testing::MakeSelfSignedCert(dir_.path());
  ASSERT_TRUE(cert.ok()) << cert.message();
  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("store"), "--token",
                         "admin-token", "--tls-cert", cert->cert_file, "--tls-key", cert->key_file},
                        Env()))
      << srv.line();
  // The port is chosen at run time, so only the text before it is compared.
  EXPECT_EQ(srv.line().rfind("kest-sync serve → https://127.0.0.1:", 0), 0u) << srv.line();
  EXPECT_EQ(srv.base().rfind("https://", 0), 0u);

  httpc::Options o;
  o.ca_file = cert->cert_file;
  o.timeout_ms = 10000;
  auto r = httpc::Client(o).Do({.method = "GET", .url = srv.base() + "/v0/health"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 200);
  // The two calls differ only in the certificate file: without it the self-signed server is not
  // trusted, and Healthy reports false although the server is up.
  EXPECT_TRUE(transport::ServerClient(srv.base(), "", cert->cert_file).Healthy());
  EXPECT_FALSE(transport::ServerClient(srv.base(), "").Healthy());
}

TEST_F(ServeTls, PlainHttpOnlyOnLoopbackUnlessAllowed) {
  auto cert = testing::MakeSelfSignedCert(dir_.path());
  ASSERT_TRUE(cert.ok()) << cert.message();
  const std::string refusal =
      "error: refusing to serve plain HTTP on \"0.0.0.0:0\": not a loopback address; pass "
      "--tls-cert/--tls-key to serve HTTPS, or --insecure-http to allow it\n";
  // The cases expecting this use a loopback address, where plain HTTP is allowed, so only the
  // half-given pair can cause the refusal.
  const std::string pair = "error: --tls-cert and --tls-key go together: pass both or neither\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--addr", "0.0.0.0:0"}, refusal},
      {{"--addr", ":0"},
       "error: refusing to serve plain HTTP on \":0\": not a loopback address; "
       "pass --tls-cert/--tls-key to serve HTTPS, or --insecure-http to allow "
       "it\n"},
      {{"--addr", "127.0.0.1:0", "--tls-cert", cert->cert_file}, pair},
      {{"--addr", "127.0.0.1:0", "--tls-key", cert->key_file}, pair},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args = {"serve", "--store", dir_.Sub("store"), "--token", "t"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = testing::RunKest(args, Env());
    EXPECT_EQ(r.exit_code, 7) << tc.args[1];  // invalid
    // The whole error output is compared, so any extra line or change of wording fails the test.
    EXPECT_EQ(r.err, tc.err) << tc.args[1];
    EXPECT_EQ(r.out, "");
  }
  // The refusals must come before the store is created, so none of the runs above may leave a
  // directory behind.
  EXPECT_FALSE(PathExists(dir_.Sub("store")));

  // --insecure-http lets a non-loopback address through to the listener. A documentation address
  // that this machine does not have keeps the server from ever listening outside loopback.
  auto r = testing::RunKest({"serve", "--store", dir_.Sub("store"), "--token", "t", "--addr",
                             "192.0.2.1:0", "--insecure-http"},
                            Env());
  // Exit code 1 instead of 7 shows that the flags were accepted and that listening itself failed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("error: listen tcp 192.0.2.1:0: ", 0), 0u) << r.err;

  // On loopback the line stays as it was.
  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start(
      {"--addr", "127.0.0.1:0", "--store", dir_.Sub("store"), "--token", "t", "--insecure-http"},
      Env()))
      << srv.line();
  // The flag is not needed on loopback, and giving it must change neither the http scheme nor the
  // wording.
  EXPECT_EQ(srv.line().rfind("kest-sync serve → http://127.0.0.1:", 0), 0u) << srv.line();
}

}  // namespace
}  // namespace kest::server
