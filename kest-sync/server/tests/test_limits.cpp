// The server's bounds seen from outside: the upload size limit, uploads of one chat that do not
// wait on each other, and the access log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "httpc/httpc.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

// Runs the real server over a scratch store and checks its outer limits by what a client gets back
// and what is left on disk. A test starts the server with its own extra flags, sends uploads
// through Put or a raw socket, then reads the stored files, the uploads in progress or the log.
// StartServer has to come first, because it sets the store path from which Stored and Incoming
// build theirs.
constexpr char kAdmin[] = "admin-token-limits-0123456789";

class Limits : public kest::testing::TempDirTest {
 protected:
  // The extra flags go after the common ones. A failed ASSERT here leaves only this helper, so the
  // test body still runs on and fails again at its first request.
  void StartServer(std::vector<std::string> extra = {}) {
    store_ = dir_.Sub("store");
    std::vector<std::string> args = {"--addr",   "127.0.0.1:0", "--store", store_,
                                     "--tenant", "t1",          "--token", kAdmin};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(srv_.Start(args, Env())) << srv_.line();
  }
  void TearDown() override {
    // The server stops before the base fixture tears down, so nothing is still writing into the
    // store at that point.
    srv_.Stop();
    TempDirTest::TearDown();
  }
  httpc::Response Put(const std::string& name, std::string body, bool chunked = false,
                      const std::string& token = kAdmin) {
    httpc::Request r;
    r.method = "PUT";
    r.url = srv_.base() + "/v0/projects/p/sessions/" + name;
    r.headers.push_back({"Authorization", "Bearer " + token});
    // The request holds only a pointer to this reader, so it is declared outside the branch to
    // outlive the call to Do.
    kest::StringReader reader(body);
    if (chunked) {
      r.body_reader = &reader;
      // A size of -1 means no length is announced, so the server can find an oversized body only
      // by counting what arrives.
      r.body_size = -1;
    } else {
      r.body = std::move(body);
    }
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << res.message();
    return res.ok() ? *res : httpc::Response{};
  }
  std::string Stored(const std::string& name) {
    return kest::testing::ReadAll(store_ + "/t1/p/sessions/" + name);
  }
  // Files left in the uploads-in-progress directory.
  size_t Incoming() {
    std::error_code ec;
    size_t n = 0;
    // The error_code forms keep this from throwing: a directory that does not exist yet counts as
    // 0 files.
    for (auto it = std::filesystem::directory_iterator(store_ + "/t1/p/incoming", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  kest::testing::LiveServer srv_;
  httpc::Client client_;
  std::string store_;
};

TEST_F(Limits, UploadsPastTheLimitGet413AndStoreNothing) {
  // The flag's 1 is 1 << 20 = 1048576 bytes, the figure expected in the 413 text below. A body of
  // exactly that size is still accepted.
  StartServer({"--max-upload-mb", "1"});
  const size_t mb = 1 << 20;
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"at the limit", mb, false, 200},
      {"one byte past, with a length", mb + 1, false, 413},
      {"one byte past, chunked", mb + 1, true, 413},
      {"far past, chunked", 5 * mb, true, 413},
      {"at the limit, chunked", mb, true, 200},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh name per case, c0.jsonl to c4.jsonl, so a file stored by an accepted case cannot be
    // mistaken for one a refused case left.
    std::string name = "c" + std::to_string(i++) + ".jsonl";
    auto res = Put(name, std::string(c.size, 'x'), c.chunked);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 413) {
      EXPECT_NE(res.body.find("limit of 1048576 bytes"), std::string::npos) << res.body;
      EXPECT_EQ(::access((store_ + "/t1/p/sessions/" + name).c_str(), F_OK), -1) << c.name;
    } else {
      EXPECT_EQ(Stored(name).size(), c.size) << c.name;
    }
  }
  EXPECT_EQ(Incoming(), 0u);
}

TEST_F(Limits, AStalledUploadHoldsUpNoOtherUploadOfTheChat) {
  StartServer();
  // A device starts an upload of the chat and stops sending half-way (past the read-ahead, so
  // its handler is writing).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv_.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = std::string("PUT /v0/projects/p/sessions/chat.jsonl HTTP/1.1\r\nHost: x\r\n") +
                     "Authorization: Bearer " + kAdmin + "\r\nContent-Length: 400000\r\n\r\n";
  std::string half(200000, 's');
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Another device's upload of the same chat goes through meanwhile.
  std::string whole = "{\"type\":\"user\"}\n";
  // If uploads of one chat were serialised, this would wait behind the half-sent one, which still
  // owes 200000 of its 400000 bytes.
  auto res = Put("chat.jsonl", whole);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Stored("chat.jsonl"), whole);

  // The stalled one goes away: its partial file goes with it and the stored chat stays whole.
  ::close(fd);
  // The server notices the closed connection in its own time, so this polls for up to 100 × 20 ms
  // = 2 s.
  for (int i = 0; i < 100 && Incoming() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Incoming(), 0u);
  EXPECT_EQ(Stored("chat.jsonl"), whole);
}

TEST_F(Limits, TheAccessLogHasALinePerRequestAndNoToken) {
  std::string log = dir_.Sub("access.log");
  StartServer({"--access-log", log});
  const std::string wrong = "wrong-token-that-must-not-be-logged";
  // The refused upload goes first and has been answered before the next is sent, which is why
  // lines[0] is expected to be the 401.
  EXPECT_EQ(Put("a.jsonl", "{}\n", false, wrong).status, 401);
  EXPECT_EQ(Put("a.jsonl", "{}\n").status, 200);
  // A request's line is written once its answer has gone out: wait for the second one.
  std::string text;
  for (int i = 0; i < 250; ++i) {
    text = kest::testing::ReadAll(log);
    if (std::count(text.begin(), text.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  srv_.Stop();
  EXPECT_EQ(text.find(wrong), std::string::npos);
  EXPECT_EQ(text.find(kAdmin), std::string::npos);
  std::vector<Json> lines;
  size_t pos = 0;
  // Takes only lines that end in a newline; each must be a JSON document by itself.
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto j = ParseJson(text.substr(pos, nl - pos), log);
    ASSERT_TRUE(j.ok()) << text;
    lines.push_back(*j);
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0]["status"], 401);
  EXPECT_EQ(lines[1]["status"], 200);
  for (const auto& l : lines) {
    EXPECT_EQ(l["method"], "PUT");
    // The log names the route's pattern and not the path asked for, so "a.jsonl" does not show up
    // in this field.
    EXPECT_EQ(l["route"], "/v0/projects/{pid}/sessions/{name...}");
    EXPECT_EQ(l["remote"], "127.0.0.1");
  }
  EXPECT_EQ(lines[1]["device"], "admin");
  // The body "{}\n" is two braces and a newline, 3 bytes.
  EXPECT_EQ(lines[1]["bytes_in"], 3);
}

}  // namespace
}  // namespace kest::server
