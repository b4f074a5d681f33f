// The HTTP layer: routing without sockets, then a real server on loopback driven by raw sockets so
// that framing, keep-alive, 100-continue and streaming are seen exactly as a client sees them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "httpd/accesslog.h"
#include "httpd/httpd.h"
#include "testing/rawhttp.h"
#include "testing/testing.h"

namespace kest::httpd {
namespace {

// Each write of a trickle leaves at once.
int Dial(int port) { return kest::testing::DialLoopback(port, {.nodelay = true}); }

// ---- Routing without sockets.

Router TestRouter() {
  // The table covers the cases the tests need: one path under two methods (GET and PUT on a
  // session), a fixed path, and a list route that differs from the item route only by the part
  // after "sessions".
  Router r;
  auto echo = [](const std::string& tag) {
    return [tag](Request& req, ResponseWriter& w) {
      std::string out = tag;
      // The parameters come out sorted by name, not in the order of the pattern: a session path
      // answers "get name=a/b.jsonl pid=p1" although {pid} stands first.
      for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
      WriteText(w, 200, out);
    };
  };
  r.Handle("GET", "/v0/health", echo("health"));
  r.Handle("GET", "/v0/projects/{pid}/sessions", echo("list"));
  // {name...} takes the rest of the path, slashes included, and may be empty: "/sessions/" matches
  // here with name="", while "/sessions" without the slash goes to the list route above.
  r.Handle("GET", "/v0/projects/{pid}/sessions/{name...}", echo("get"));
  r.Handle("PUT", "/v0/projects/{pid}/sessions/{name...}", echo("put"));
  r.Handle("POST", "/v0/projects/{pid}/leases/{sid}", echo("acquire"));
  r.Handle("DELETE", "/v0/projects/{pid}/leases/{sid}", echo("release"));
  return r;
}

TEST(Router, MatchesMethodsPatternsAndDecodes) {
  Router r = TestRouter();
  // The rows also fix how escapes are treated. "p%201" reaches the handler as "p 1", "%2e%2e" as
  // the plain value "..", which is passed on and not resolved as a path step, and the broken
  // escape "p%zz" is answered 400. An empty segment counts as a match with pid="".
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // "" = not checked
    std::string allow;  // expected Allow header
  } cases[] = {
      {"GET", "/v0/health", 200, "health", ""},
      {"HEAD", "/v0/health", 200, "health", ""},
      {"GET", "/v0/health/", 404, "", ""},
      {"GET", "/v0/nothing", 404, "", ""},
      {"POST", "/v0/health", 405, "", "GET, HEAD"},
      {"GET", "/v0/projects/p1/sessions", 200, "list pid=p1", ""},
      {"GET", "/v0/projects/p1/sessions/a/b.jsonl", 200, "get name=a/b.jsonl pid=p1", ""},
      {"GET", "/v0/projects/p%201/sessions/a%2Fb", 200, "get name=a/b pid=p 1", ""},
      {"GET", "/v0/projects/%2e%2e/sessions/x", 200, "get name=x pid=..", ""},
      {"GET", "/v0/projects//sessions", 200, "list pid=", ""},
      {"PUT", "/v0/projects/p/sessions/", 200, "put name= pid=p", ""},
      {"GET", "/v0/projects/p/sessions?nested=1", 200, "list pid=p", ""},
      {"DELETE", "/v0/projects/p/sessions/x", 405, "", "GET, HEAD, PUT"},
      {"GET", "/v0/projects/p/leases/s", 405, "", "DELETE, POST"},
      {"GET", "/v0/projects/p%zz/sessions", 400, "", ""},
  };
  for (const auto& c : cases) {
    auto t = NewRequest(c.method, c.target);
    ResponseRecorder w;
    r.Serve(t->req, w);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    }
    // Compared even when the expected value is empty, so a 200, 400 or 404 that carried an Allow
    // header would fail. On a 405 the list is sorted and has HEAD wherever GET is routed.
    EXPECT_EQ(w.header().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(Router, MiddlewareWrapsRoutesAndMisses) {
  Router r = TestRouter();
  r.Use([](Handler next) {
    return [next](Request& req, ResponseWriter& w) {
      // Set before next runs: once a handler has sent the response head, no header can be added to
      // it.
      w.header().Set("X-Kest-Contour", "v0");
      next(req, w);
    };
  });
  // The second target has no route. The header must still be there, which holds only if the
  // middleware wraps the router's own 404 answer as well as the matched handlers.
  for (std::string target : {"/v0/health", "/nope"}) {
    auto t = NewRequest("GET", target);
    ResponseRecorder w;
    r.Serve(t->req, w);
    EXPECT_EQ(w.header().Get("X-Kest-Contour"), "v0") << target;
  }
}

TEST(Helpers, JsonQueryAndAttachedValues) {
  ResponseRecorder w;
  Json j = Json::object();
  j["b"] = "<&>";
  j["a"] = 1;
  WriteJSON(w, 201, j);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body(), "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(w.header().Get("content-type"), "application/json");

  // In a query "%2B" is a literal plus while a bare "+" is a space, so "a%2Bb+c" reads as "a+b c".
  // A name without "=" still counts as present.
  auto t = NewRequest("GET", "/x?nested=1&token=a%2Bb+c&flag");
  EXPECT_EQ(t->req.Query("nested"), "1");
  EXPECT_EQ(t->req.Query("token"), "a+b c");
  EXPECT_TRUE(t->req.HasQuery("flag"));
  EXPECT_FALSE(t->req.HasQuery("nope"));
  EXPECT_FALSE(t->req.principal.has_value());
  t->req.principal = Principal{"t", "dev1", false};
  EXPECT_EQ(t->req.principal->id, "dev1");

  // The brackets of an IPv6 host are stripped, and port 0 is accepted, since the tests listen on
  // it to get a free port. A missing port and one above 65535 are both errors.
  auto h = SplitHostPort("[::1]:0");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->first, "::1");
  EXPECT_FALSE(SplitHostPort("127.0.0.1").ok());
  EXPECT_FALSE(SplitHostPort("127.0.0.1:70000").ok());
  EXPECT_TRUE(SplitHostPort("127.0.0.1").error().Is(ErrorCode::kInvalid));
  EXPECT_TRUE(PercentDecode("%zz").error().Is(ErrorCode::kInvalid));
}

// The one parser of bearer tokens, for the sync server and the control API alike.
TEST(Helpers, BearerNeedsTextAfterThePrefix) {
  // The prefix is matched with its case and exactly one space: "bearer abc" gives nothing, and
  // with two spaces the second one belongs to the token, hence " abc".
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {{"Bearer abc", "abc"}, {"Bearer ", ""}, {"Bearer", ""},         {"bearer abc", ""},
               {"Basic abc", ""},     {"", ""},        {"Bearer  abc", " abc"}};
  for (const auto& c : cases) {
    Headers h;
    // The row with an empty header text sends no Authorization header at all, so it tests absence
    // and not an empty value.
    if (*c.header) h.Set("Authorization", c.header);
    auto tr = NewRequest("GET", "/v0/events", "", h);
    EXPECT_EQ(BearerToken(tr->req), c.want) << c.header;
  }
}

// ---- A real server.

bool SendAll(int fd, std::string_view s) {
  // send may take only part of the data, so the view is moved on by what was accepted until
  // nothing is left. MSG_NOSIGNAL turns a write to a closed connection into a false result;
  // without it SIGPIPE would end the whole test process, and several tests write to connections
  // the server drops.
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the predicate holds on what was read, EOF, or the timeout.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      int timeout_ms = 5000) {
  std::string got;
  // One deadline for the whole read: each poll gets only what is left of it, so a server that
  // trickles bytes cannot stretch the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate sees everything read so far, not just the newest piece. One that never holds
  // therefore reads until the server closes or the time is up.
  while (!done(got)) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout, an error and a close all end the loop alike and return what has arrived; callers
    // judge by the text they got.
    if (::poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One whole response with a Content-Length body (or none), chunked bodies decoded.
struct Resp {
  int status = 0;
  std::string head;
  std::string body;
  // False means that more bytes are needed. ReadUntil is given this as its stop condition, so a
  // response is parsed again from the start after each piece received.
  bool complete = false;
};

Resp ParseResponse(const std::string& raw, bool head_only = false) {
  Resp r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // Keeps the line end of the last header, so a test can search for "Content-Length: 2\r\n"
  // wherever that header stands.
  r.head = raw.substr(0, end + 2);
  // In "HTTP/1.1 200" the three digits start at offset 9.
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::string rest = raw.substr(end + 4);
  std::string lower = ToLower(r.head);
  size_t cl = lower.find("content-length: ");
  // An answer to HEAD has a Content-Length but no body. Only the caller knows what it asked;
  // without the flag the parser would wait for bytes that never come.
  if (head_only) {
    r.complete = true;
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // pos is the start of a size line and le its end. For "3\r\nabc\r\n": pos 0, le 1, n 3, data
    // at 3, and the next size line at 1 + 2 + 3 + 2 = 8.
    size_t pos = 0;
    for (;;) {
      size_t le = rest.find("\r\n", pos);
      if (le == std::string::npos) return r;
      size_t n = std::stoul(rest.substr(pos, le - pos), nullptr, 16);
      if (n == 0) {
        // The zero chunk is followed by one more line end. Until that has arrived the response is
        // not complete, and its bytes would otherwise be taken for the start of the next answer.
        r.complete = rest.find("\r\n", le + 2) != std::string::npos;
        return r;
      }
      // Waits for the chunk's data and the line end after it; what was decoded before stays in the
      // body, with complete still false.
      if (rest.size() < le + 2 + n + 2) return r;
      r.body += rest.substr(le + 2, n);
      pos = le + 2 + n + 2;
    }
  } else if (cl != std::string::npos) {
    // The position was found in the lowercase copy and is used in the original, which works
    // because both have the same length. 16 is the length of "content-length: ".
    size_t n = std::stoul(r.head.substr(cl + 16));
    r.complete = rest.size() >= n;
    r.body = rest.substr(0, n);
  } else {
    // With neither header there is no length to wait for: what has arrived counts as the body.
    r.complete = true;
    r.body = rest;
  }
  return r;
}

// One request, one answer: bytes that arrive beyond the parsed response are dropped, so requests
// must not be pipelined through here. A failed send gives status 0; a timeout gives whatever could
// be parsed, possibly with part of the body.
Resp Exchange(int fd, const std::string& req, bool head_only = false) {
  if (!SendAll(fd, req)) return {};
  std::string raw =
      ReadUntil(fd, [&](const std::string& s) { return ParseResponse(s, head_only).complete; });
  return ParseResponse(raw, head_only);
}

// One server with default options per test, on a port of its own. The handlers run on the server's
// threads and use the fixture through this, so a test sets file_ and file_size_ before it sends
// the request that reads them.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets neither status nor type: the 200 and the text/plain type that the tests expect are the
    // writer's defaults.
    router_.Handle("GET", "/hello", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    router_.Handle("PUT", "/upload", [this](Request& req, ResponseWriter& w) {
      Sha256 h;
      char buf[65536];
      int64_t total = 0;
      for (;;) {
        // Read gives 0 at the end of the body and an error when the body cannot be completed, such
        // as when the client goes away half way. The count and the digest in the answer show that
        // nothing was lost or reordered.
        auto n = req.body->Read(buf, sizeof buf);
        if (!n.ok()) {
          upload_error_ = n.message();
          WriteText(w, 500, n.message());
          return;
        }
        if (*n == 0) break;
        total += static_cast<int64_t>(*n);
        h.Update(std::string_view(buf, *n));
      }
      WriteText(
          w, 200,
          std::to_string(total) + " " +
              HexEncode(std::string_view(reinterpret_cast<const char*>(h.Final().data()), 32)));
    });
    router_.Handle("PUT", "/refuse", [](Request&, ResponseWriter& w) { WriteText(w, 401, "no"); });
    // 300000 bytes in three writes with no length set: more than the writer holds back, so the
    // head leaves before the total is known and the answer is chunked.
    router_.Handle("GET", "/big", [](Request&, ResponseWriter& w) {
      std::string chunk(100000, 'x');
      for (int i = 0; i < 3; ++i) (void)w.Write(chunk);
    });
    router_.Handle("GET", "/file", [this](Request&, ResponseWriter& w) {
      auto r = FdReader::Open(file_);
      // Inside a lambda a failed ASSERT leaves only the lambda; the test itself goes on and fails
      // on the response.
      ASSERT_TRUE(r.ok());
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.WriteFrom(std::move(r).value(), static_cast<int64_t>(file_size_));
    });
    router_.Handle("GET", "/events", [this](Request& req, ResponseWriter& w) {
      w.header().Set("Content-Type", "text/event-stream");
      (void)w.Write("event: hello\n\n");
      (void)w.Flush();
      std::mutex m;
      std::condition_variable cv;
      // The callback refers to m and cv on this handler's stack, so it must be removed before they
      // go out of scope.
      int id = req.cancel->OnCancel([&] {
        // Holding the lock keeps the notification from falling between the waiter's check of
        // Cancelled and its going to sleep, where it would be lost.
        std::lock_guard<std::mutex> lk(m);
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lk(m);
        // The condition is checked before the first sleep, so a request cancelled earlier returns
        // at once. The 20 seconds only bound a test in which the cancel never comes.
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return req.cancel->Cancelled(); });
      }
      req.cancel->RemoveOnCancel(id);
      stream_cancelled_ = req.cancel->Cancelled();
    });
    // 300 ms is longer than the 250 ms that SlowClientsDoNotBlockOthers allows for its quick
    // requests, so waiting behind this handler would show.
    router_.Handle("GET", "/slow", [](Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)w.Write("slow");
    });
    server_ = std::make_unique<Server>(router_.AsHandler());
    // Port 0 lets the kernel choose a free port; Port() tells which one after Listen.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  // The server is stopped while the fixture's fields still exist, because the handlers use them.
  void TearDown() override { server_->Stop(); }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string upload_error_;
  std::atomic<bool> stream_cancelled_{false};
  std::string file_;
  size_t file_size_ = 0;
  kest::testing::TempDir dir_;
};

TEST_F(LiveServer, KeepAliveHeadAndErrors) {
  int fd = Dial(port_);
  ASSERT_GE(fd, 0);
  // The same connection serves every round, so a wrong length in one answer would spoil the next.
  for (int i = 0; i < 3; ++i) {
    Resp r = Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "ok") << i;
    EXPECT_NE(r.head.find("Content-Length: 2\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
  // There is no HEAD route: the GET handler runs, and the length of its body is sent without the
  // body.
  Resp h = Exchange(fd, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 2\r\n"), std::string::npos) << h.head;
  // The HEAD answer carried no body: the next answer on the connection starts cleanly.
  Resp n = Exchange(fd, "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(n.status, 404);
  Resp m = Exchange(fd, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(m.status, 405);
  EXPECT_NE(m.head.find("Allow: GET, HEAD\r\n"), std::string::npos) << m.head;
  ::close(fd);

  // Headers larger than the limit: 431 and the connection closes.
  fd = Dial(port_);
  // 70000 bytes of one header exceed the default header limit. The server stops reading there and
  // answers before any handler is chosen.
  std::string big =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  SendAll(fd, big);
  std::string raw = ReadUntil(
      fd, [](const std::string&) { return false; }, 3000);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 431");
  ::close(fd);

  // Garbage: 400.
  fd = Dial(port_);
  SendAll(fd, "NOT HTTP AT ALL\r\n\r\n");
  raw = ReadUntil(
      fd, [](const std::string&) { return false; }, 3000);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400");
  ::close(fd);
}

TEST_F(LiveServer, StreamedUploadsContinueAndChunked) {
  // 40 MB with Content-Length, sent in pieces: the handler sees every byte.
  std::string data(40 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so swapped blocks would give the same digest. The second
  // term shifts the pattern every 8 KiB: byte 0 is 0, and byte 8192 is 57344 + 1, which is 1 in a
  // char.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 13));
  std::string want =
      std::to_string(data.size()) + " " +
      HexEncode(std::string_view(reinterpret_cast<const char*>(Sha256Of(data).data()), 32));
  int fd = Dial(port_);
  // Sent from a second thread so that the answer is read while the upload is still going on;
  // neither side then has to wait for the other to finish.
  std::thread sender([&] {
    SendAll(fd, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(data.size()) + "\r\n\r\n");
    SendAll(fd, data);
  });
  Resp r = ParseResponse(ReadUntil(
      fd, [](const std::string& s) { return ParseResponse(s).complete; }, 20000));
  // The connection is used again below, so the sender must be done with it first.
  sender.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);

  // Expect: 100-continue: the server invites the body before reading it.
  SendAll(fd,
          "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string cont =
      ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  // The interim answer has to be exactly this and nothing more: the body has not been sent yet, so
  // the final answer cannot have followed.
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  // Sends the five body bytes alone; they complete the request whose header went out above.
  r = Exchange(fd, "hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, 2), "5 ");

  // Chunked upload.
  r = Exchange(fd,
               "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // 3 + 4 = 7 bytes: the sizes and line ends of the chunks are not part of what the handler reads.
  EXPECT_EQ(r.body.substr(0, 2), "7 ");
  EXPECT_EQ(r.body.substr(2), HexEncode(std::string_view(
                                  reinterpret_cast<const char*>(Sha256Of("abcdefg").data()), 32)));
  ::close(fd);

  // Refused before the body was invited: answered at once and closed; no 100 Continue is sent.
  fd = Dial(port_);
  SendAll(
      fd,
      "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n");
  std::string raw = ReadUntil(
      fd, [](const std::string&) { return false; }, 3000);
  // The first bytes received are those of the 401, which also shows that no 100 Continue came
  // before it.
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 401") << raw;
  // The announced body was neither read nor invited, so the server cannot tell where a next
  // request would begin and gives up the connection.
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  ::close(fd);
}

TEST_F(LiveServer, ClientDisconnectMidUploadFailsTheRead) {
  int fd = Dial(port_);
  // Announces ten times what is then sent, so the handler is left waiting in Read for the rest
  // when the connection closes.
  SendAll(fd, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  // More than is read ahead, so the handler has started reading when the client goes.
  SendAll(fd, std::string(100000, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(fd);
  for (int i = 0; i < 100 && upload_error_.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(upload_error_, "");
}

TEST_F(LiveServer, LargeResponsesChunkedAndSendfile) {
  int fd = Dial(port_);
  Resp r = Exchange(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 300000u);
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos);

  // The server joins a file of up to kInlineFile bytes to the head in one write; a larger one is
  // passed from file to socket with sendfile.
  for (size_t size : {size_t{4096}, size_t{3 << 20}}) {
    file_ = dir_.Sub("f" + std::to_string(size));
    std::string content(size, 'z');
    // One different byte in the middle, so that a piece sent twice or out of place does not go
    // unnoticed among equal bytes.
    content[size / 2] = 'q';
    kest::testing::WriteAll(file_, content);
    file_size_ = size;
    r = Exchange(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << size;
    // Compared as a truth value: on failure EXPECT_EQ would print megabytes of text.
    EXPECT_TRUE(r.body == content) << size;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(size)), std::string::npos);
    Resp h = Exchange(fd, "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_NE(h.head.find("Content-Length: " + std::to_string(size)), std::string::npos);
  }
  // Still in step after the HEAD answers.
  EXPECT_EQ(Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  ::close(fd);
}

TEST_F(LiveServer, StreamsFlushAndNoticeDisconnect) {
  int fd = Dial(port_);
  SendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler is still waiting at this point, so the event can only have come from its Flush and
  // not from the end of the response.
  std::string raw = ReadUntil(
      fd, [](const std::string& s) { return s.find("event: hello") != std::string::npos; });
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("event: hello\n\n"), std::string::npos) << raw;
  ::close(fd);
  // Waits about two seconds at most, far less than the handler's own 20, so the flag can only be
  // set in time if the disconnect was noticed.
  for (int i = 0; i < 100 && !stream_cancelled_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(stream_cancelled_);
}

TEST_F(LiveServer, SlowClientsDoNotBlockOthers) {
  // Half a request header, an idle stream and a slow handler hold nothing up.
  int stuck = Dial(port_);
  SendAll(stuck, "GET /hello HTTP/1.1\r\nHo");
  int stream = Dial(port_);
  SendAll(stream, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  int slow = Dial(port_);
  SendAll(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  int fd = Dial(port_);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  // The /slow request was sent before the clock started and takes 300 ms; twenty answers in under
  // 250 ms did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(
      ParseResponse(ReadUntil(slow, [](const std::string& s) { return ParseResponse(s).complete; }))
          .body,
      "slow");
  for (int f : {fd, stuck, stream, slow}) ::close(f);
}

TEST(ServerInline, HandlersOnTheIoThreadAnswerWhole) {
  Router r;
  r.Handle("GET", "/big", [](Request&, ResponseWriter& w) {
    // An inline handler occupies the very thread that would send its output, so its writes and its
    // Flush are kept until it returns. That is why the answer has a Content-Length of 300000,
    // where the same writes from a worker thread come out chunked.
    for (int i = 0; i < 3; ++i) (void)w.Write(std::string(100000, 'x'));
    (void)w.Flush();
  });
  ServerOptions o;
  // Asked only for requests with no body left to read; one with a body goes to a worker thread
  // whatever this returns.
  o.run_inline = [](const Request& q) { return q.method == "GET"; };
  Server s(r.AsHandler(), o);
  ASSERT_TRUE(s.Listen("127.0.0.1:0").ok());
  ASSERT_TRUE(s.Start().ok());
  int fd = Dial(s.Port());
  for (int i = 0; i < 2; ++i) {
    Resp got = Exchange(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.body.size(), 300000u);
    EXPECT_NE(got.head.find("Content-Length: 300000"), std::string::npos) << got.head;
  }
  ::close(fd);
}

TEST(ServerLifecycle, ListenErrorsAndStopWithOpenStream) {
  Router r;
  r.Handle("GET", "/events", [](Request& req, ResponseWriter& w) {
    (void)w.Write("x");
    (void)w.Flush();
    while (!req.cancel->Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Server a(r.AsHandler());
  ASSERT_TRUE(a.Listen("127.0.0.1:0").ok());
  Server b(r.AsHandler());
  // The port is taken by the first server, which is already listening. The address option the
  // server sets does not let two listeners share it.
  auto st = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("listen tcp"), std::string::npos) << st.message();
  ASSERT_TRUE(a.Start().ok());
  int fd = Dial(a.Port());
  SendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Once the head has arrived the handler is in its loop, so Stop meets a request in progress.
  ReadUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  auto start = std::chrono::steady_clock::now();
  a.Stop();
  // Stop waits up to 10 seconds for connections to end. Finishing within 3 shows that the handler
  // was told to cancel and that the wait did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(fd);
}

// A stop that comes before the server runs (a signal during start-up) makes Run return at once,
// and nothing is left running for the destructor to trip over.
TEST(ServerLifecycle, StopBeforeRunEndsRunAtOnce) {
  Router r;
  auto s = std::make_unique<Server>(r.AsHandler());
  ASSERT_TRUE(s->Listen("127.0.0.1:0").ok());
  // This leaves the server marked as stopped: Start inside Run then returns Ok without making a
  // thread, and Run's wait ends at once because stopping is already set.
  s->Stop();
  EXPECT_TRUE(s->Run().ok());
  // The destructor calls Stop again, which returns early on a server already stopped.
  s.reset();
}

// ---- Bounded resources: slow and idle clients hold neither threads nor the server.

// A server with tight limits and handlers that record what reached them.
class Bounded : public ::testing::Test {
 protected:
  // Called from the test body and not from SetUp, because each test brings its own limits. The
  // access log in the options is replaced by the fixture's.
  void StartWith(ServerOptions o) {
    router_.Handle("GET", "/hello", [](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    router_.Handle("PUT", "/upload", [this](Request& req, ResponseWriter& w) {
      // Counted before the body is read, so an upload that never completes still shows that it
      // took a handler.
      ++uploads_started_;
      auto body = ReadBody(req, 64 << 20);
      if (!body.ok()) {
        ++uploads_failed_;
        return WriteText(w, 400, body.message());
      }
      WriteText(w, 200, std::to_string(body->size()));
    });
    router_.Handle("GET", "/file", [this](Request&, ResponseWriter& w) {
      auto r = FdReader::Open(file_);
      ASSERT_TRUE(r.ok());
      (void)w.WriteFrom(std::move(r).value(), static_cast<int64_t>(file_size_));
    });
    router_.Handle("GET", "/block", [this](Request&, ResponseWriter& w) {
      std::unique_lock<std::mutex> lk(mu_);
      // Counted and announced under the lock, so a test can wait until a known number of handlers
      // is inside. Once released_ is set it stays set, and later requests pass straight through.
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      (void)w.Write("done");
    });
    router_.Handle("GET", "/who/{id}", [](Request& req, ResponseWriter& w) {
      req.principal = Principal{"t", req.Param("id"), req.Param("id") == "admin"};
      (void)w.Write("hi");
    });
    o.access_log = [this](const AccessEntry& e) {
      // Entries come from the I/O threads, several of which may finish a request at the same time.
      std::lock_guard<std::mutex> lk(mu_);
      log_.push_back(e);
    };
    server_ = std::make_unique<Server>(router_.AsHandler(), o);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->Port();
  }
  void TearDown() override {
    {
      // Handlers in /block must be let go before Stop, which would otherwise wait for their
      // connections and then for their threads.
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (server_) server_->Stop();
  }
  // Whether the server closed fd within ms (EOF or reset; anything it sent is read away).
  static bool ClosedWithin(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[65536];
      // Zero is an orderly end and a negative result a reset; the server does either, depending on
      // why it closes. Data is read and thrown away, so an error answer before the close does not
      // hide it.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<int> uploads_started_{0}, uploads_failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
  std::vector<AccessEntry> log_;
  std::string file_;
  size_t file_size_ = 0;
  kest::testing::TempDir dir_;
};

TEST_F(Bounded, SlowSendersAreCutOffWithoutTakingAThread) {
  ServerOptions o;
  o.header_timeout_seconds = 1;
  // The drips below bring one byte every 150 ms, about 7 a second against the 2000 demanded. The
  // header case falls to the one second header deadline instead, which counts from the first byte
  // however steadily more arrive.
  o.min_rate = 2000;
  o.rate_grace_seconds = 1;
  StartWith(o);
  // Each drip lasts longer than the 8 seconds the check allows: the header is 97 bytes, about 14.5
  // seconds, and the bodies are 100 bytes, 15 seconds. A close in that time is therefore the
  // server's doing. The chunk size 64 is hexadecimal for those 100 bytes.
  struct Case {
    const char* name;
    std::string start;  // sent at once
    std::string drip;   // then one byte of this every 150 ms
  } cases[] = {
      {"silent new connection", "", ""},
      {"header a byte at a time", "",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'p')},
      {"body a byte at a time", "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       std::string(100, 'b')},
      {"chunked body a byte at a time",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n",
       std::string(100, 'b')},
  };
  std::vector<std::thread> drippers;
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    int fd = Dial(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.start);
    fds.push_back(fd);
    drippers.emplace_back([fd, drip = c.drip, &stop] {
      for (char ch : drip) {
        // The send fails once the server has closed, which normally ends the thread before stop is
        // set.
        if (stop || !SendAll(fd, std::string(1, ch))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    });
  }
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(ClosedWithin(fds[i], 8000)) << cases[i].name;
  stop = true;
  // The threads are joined before the sockets are closed: a closed descriptor's number can be
  // given out again, and a late drip would go into another connection.
  for (auto& t : drippers) t.join();
  for (int fd : fds) ::close(fd);
  // A trickling body never reached a handler: it waited on the I/O thread.
  EXPECT_EQ(uploads_started_, 0);

  // A client at a fair pace is served.
  int fd = Dial(port_);
  // The same limits as above, met because the whole body is sent at once.
  Resp r = Exchange(fd, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
                            std::string(200000, 'u'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "200000");
  ::close(fd);
}

TEST_F(Bounded, AReaderThatStallsIsCutOff) {
  ServerOptions o;
  // The client reads nothing, so the socket's buffers fill and the server's sendfile has to wait
  // for room. At 8 MiB a second with one second of grace, that wait runs out during the four
  // seconds of sleep.
  o.min_rate = 8 << 20;
  o.rate_grace_seconds = 1;
  StartWith(o);
  file_ = dir_.Sub("big");
  file_size_ = 64 << 20;
  kest::testing::WriteAll(file_, std::string(file_size_, 'z'));
  int fd = Dial(port_);
  SendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The kernel's buffers hold a few megabytes; the connection ends long before the file does.
  size_t got = 0;
  // Takes what the kernel had already accepted, until the end or reset of the connection. The poll
  // limit keeps the test from hanging if the server never closes.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_LT(got, file_size_);
  ::close(fd);
  // The server still serves.
  fd = Dial(port_);
  EXPECT_EQ(Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  ::close(fd);
}

TEST_F(Bounded, WhenFullTheLongestIdleGivesWayAndBusyOnesGet503) {
  ServerOptions o;
  o.max_connections = 3;
  // Long enough that the idle connections are not closed by their own deadline, so the close seen
  // below comes from making room.
  o.header_timeout_seconds = 30;
  StartWith(o);
  // Three idle connections fill the server; a fourth client is served all the same.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    // The pauses give the connections clearly different waiting times, so the first is the one
    // that has waited longest.
    idle.push_back(Dial(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Idle for more than a moment: a connection that has just come is not idle yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int fd = Dial(port_);
  EXPECT_EQ(Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok");
  EXPECT_TRUE(ClosedWithin(idle[0], 2000)) << "the oldest idle connection made room";
  for (int f : idle) ::close(f);
  ::close(fd);
  // The server notices those are gone before the next clients come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Three busy connections: the next gets 503 at once, and is served once one is free.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Dial(port_));
    SendAll(busy.back(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lk(mu_);
    // All three must be inside their handlers first: a connection still waiting for its request is
    // not busy and might be the one to give way.
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(5), [&] { return blocked_ == 3; }));
  }
  // Sends no request: the 503 is written as soon as the connection is accepted, before anything is
  // read from it.
  fd = Dial(port_);
  std::string raw = ReadUntil(fd, [](const std::string& s) { return ParseResponse(s).complete; });
  EXPECT_EQ(ParseResponse(raw).status, 503) << raw;
  ::close(fd);
  {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
  for (int f : busy) {
    EXPECT_EQ(
        ParseResponse(ReadUntil(f, [](const std::string& s) { return ParseResponse(s).complete; }))
            .body,
        "done");
    ::close(f);
  }
}

TEST_F(Bounded, HandlersBeyondTheWorkerLimitWaitTheirTurn) {
  ServerOptions o;
  o.max_workers = 2;
  StartWith(o);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Dial(port_));
    SendAll(fds.back(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Two handlers fill the pool while the other two requests wait for a thread. Those get in
    // after the release, find released_ set and answer at once.
    EXPECT_EQ(blocked_, 2);
    released_ = true;
  }
  cv_.notify_all();
  for (int f : fds) {
    EXPECT_EQ(
        ParseResponse(ReadUntil(f, [](const std::string& s) { return ParseResponse(s).complete; }))
            .body,
        "done");
    ::close(f);
  }
}

TEST_F(Bounded, AccessLogNamesTheRouteAndCaller) {
  StartWith(ServerOptions{});
  int fd = Dial(port_);
  // Carries a token in the query and one in a header. The entry has the route's pattern in place
  // of the target, so neither can appear in it.
  Exchange(fd,
           "GET /who/dev-1?token=secret HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n");
  Exchange(fd, "GET /who/admin HTTP/1.1\r\nHost: x\r\n\r\n");
  Exchange(fd, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  // No route matches, so the route is logged as empty and the path that was asked for is not
  // recorded.
  Exchange(fd, "GET /nowhere/secret HTTP/1.1\r\nHost: x\r\n\r\n");
  ::close(fd);
  // An entry is written after its response has been sent, so the client can have the last answer
  // before the log has the entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_EQ(log_.size(), 4u);
  struct Want {
    const char* method;
    const char* route;
    int status;
    // Body bytes only, without heads: "hi" is 2, "5" is 1, and the router's 404 text is 19.
    uint64_t in, out;
    const char* device;
  } want[] = {{"GET", "/who/{id}", 200, 0, 2, "dev-1"},
              {"GET", "/who/{id}", 200, 0, 2, "admin"},
              {"PUT", "/upload", 200, 5, 1, ""},
              {"GET", "", 404, 0, 19, ""}};
  // The order is certain because all four requests went over one connection, which handles them
  // one after another.
  for (size_t i = 0; i < 4; ++i) {
    const auto& e = log_[i];
    EXPECT_EQ(e.method, want[i].method) << i;
    EXPECT_EQ(e.route, want[i].route) << i;
    EXPECT_EQ(e.status, want[i].status) << i;
    EXPECT_EQ(e.bytes_in, want[i].in) << i;
    EXPECT_EQ(e.bytes_out, want[i].out) << i;
    EXPECT_EQ(e.device, want[i].device) << i;
    // The port is cut off, so entries from one client share the same value.
    EXPECT_EQ(e.remote, "127.0.0.1") << i;
  }
}

TEST(AccessLogFile, LinesAreJsonAndTheFileRotates) {
  kest::testing::TempDir dir;
  std::string path = dir.Sub("access.log");
  // At most 400 bytes a file, with two older files kept beside the current one.
  auto log = AccessLog::Open(path, 400, 2);
  ASSERT_TRUE(log.ok()) << log.message();
  AccessEntry e;
  e.method = "PUT";
  e.route = "/v0/projects/{pid}/sessions/{name...}";
  e.status = 413;
  e.bytes_in = 7;
  e.bytes_out = 90;
  e.seconds = 0.01234;
  e.remote = "10.0.0.2";
  e.device = "dev-9";
  // The time is given in milliseconds since the epoch and written in UTC with its last three
  // digits, 123, as the fraction. 0.01234 seconds becomes 12.3 ms, rounded to one decimal.
  EXPECT_EQ(
      AccessLine(e, 1781647201123),
      "{\"time\":\"2026-06-16T22:00:01.123Z\",\"method\":\"PUT\",\"route\":\"/v0/projects/{pid}/"
      "sessions/{name...}\",\"status\":413,\"bytes_in\":7,\"bytes_out\":90,\"ms\":12.3,"
      "\"remote\":\"10.0.0.2\",\"device\":\"dev-9\"}");
  // Each line is 187 bytes with its newline, so no more than two fit into 400. Twelve lines need
  // at least six files, of which three remain.
  for (int i = 0; i < 12; ++i) (*log)->Write(e);
  log->reset();
  // 200-odd bytes a line, 400 a file: the newest lines in the file, older ones in .1 and .2.
  for (const std::string& f : {path, path + ".1", path + ".2"}) {
    std::string text = kest::testing::ReadAll(f);
    EXPECT_FALSE(text.empty()) << f;
    EXPECT_LE(text.size(), 400u) << f;
    size_t pos = 0;
    // Every line must parse by itself, which fails if a change of file splits one in two.
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = text.substr(pos, nl - pos);
      auto j = ParseJson(line, f);
      ASSERT_TRUE(j.ok()) << line;
      EXPECT_EQ((*j)["status"], 413);
    }
  }
  // The oldest file is dropped rather than renamed once more.
  EXPECT_NE(::access((path + ".3").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kest::httpd
