// The event stream handler driven directly: a writer that stalls stands for a client that stops
// reading.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "control/api.h"
#include "httpd/httpd.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;

// Records what the handler writes; while held, Flush blocks as a full socket would.
class StallingWriter : public httpd::ResponseRecorder {
 public:
  Status Flush() override {
    std::unique_lock<std::mutex> lk(mu_);
    flushed_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    return httpd::ResponseRecorder::Flush();
  }
  Status Write(std::string_view d) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_ += d;
    return Ok();
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = h;
    cv_.notify_all();
  }
  // Waits until the handler has flushed n times in all.
  bool WaitFlushes(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return flushed_ >= n; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int flushed_ = 0;
  std::string text_;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(Events, StalledClientLosesBeyondSixteenThenResumesAndIsUnsubscribedOnClose) {
  Daemon d;
  d.token = "t0k";
  d.hub = newHub();
  d.PingInterval = 1h;
  auto tr = httpd::NewRequest("GET", "/v0/events?token=t0k");
  StallingWriter w;
  w.Hold(true);  // the client reads nothing after connecting
  std::thread stream([&] { events(d, tr->req, w); });
  ASSERT_TRUE(w.WaitFlushes(1));  // hello written, now stuck
  EXPECT_EQ(d.hub->size(), 1u);
  for (int n = 0; n < 40; ++n) d.hub->publish("tick", Json{{"n", n}});  // never blocks
  w.Hold(false);
  ASSERT_TRUE(w.WaitFlushes(17));
  d.hub->publish("later", Json{{"n", 99}});
  ASSERT_TRUE(w.WaitFlushes(18));
  tr->req.cancel->Cancel();
  stream.join();
  std::string text = w.Text();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(text.rfind("event: hello\ndata: {\"contour\":\"v0\",\"version\":\"0.1.0\"}\n\n", 0),
            0u);
  EXPECT_EQ(count(text, "event: tick\n"), kQueueCap);
  EXPECT_NE(text.find("data: {\"n\":15}\n\n"), std::string::npos);
  EXPECT_EQ(text.find("data: {\"n\":16}\n\n"), std::string::npos);
  EXPECT_NE(text.find("event: later\ndata: {\"n\":99}\n\n"), std::string::npos);
  EXPECT_EQ(d.hub->size(), 0u);  // the closed client was unsubscribed
}

TEST(Events, PingsOnAnIdleStream) {
  Daemon d;
  d.token = "t0k";
  d.hub = newHub();
  d.PingInterval = 20ms;
  httpd::Headers h;
  h.Set("Authorization", "Bearer t0k");
  auto tr = httpd::NewRequest("GET", "/v0/events", "", h);
  StallingWriter w;
  std::thread stream([&] { events(d, tr->req, w); });
  ASSERT_TRUE(w.WaitFlushes(3));
  tr->req.cancel->Cancel();
  stream.join();
  EXPECT_GE(count(w.Text(), ": ping\n\n"), 2u);
}

}  // namespace
}  // namespace kest::control
