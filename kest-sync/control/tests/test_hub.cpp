/*
 * Checks the event hub in-process, with no daemon or socket. A publisher hands an event to the
 * hub, which offers it to the bounded queue of each subscriber, and readers take events out with
 * TryPop or WaitUntil. A full queue loses the new event instead of holding up the publisher, and
 * unsubscribing closes the queue and wakes its reader. The last test covers the text form an event
 * takes on the stream.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/hub.h"

namespace kest::control {
namespace {

using namespace std::chrono_literals;

// Empties the queue without waiting and returns the "n" values oldest first, so each event must
// carry an integer "n".
std::vector<int64_t> drain(Subscriber& q) {
  std::vector<int64_t> got;
  SseEvent ev;
  while (q.TryPop(ev)) got.push_back((*ev.data)["n"].get<int64_t>());
  return got;
}

TEST(Hub, SlowSubscriberLosesEventsBeyondItsQueueOthersGetAll) {
  auto hub = newHub();
  auto slow = hub->subscribe();
  auto fast = hub->subscribe();
  std::vector<int64_t> fast_got;
  for (int64_t n = 0; n < 40; ++n) {
    hub->publish("tick", Json{{"n", n}});
    // Draining after each publish keeps this queue from ever filling.
    for (int64_t v : drain(*fast)) fast_got.push_back(v);
  }
  EXPECT_EQ(fast_got.size(), 40u);
  // The slow queue kept the first 16 and lost the rest, but stays registered.
  std::vector<int64_t> slow_got = drain(*slow);
  ASSERT_EQ(slow_got.size(), kQueueCap);
  EXPECT_EQ(slow_got.front(), 0);
  // Of 0 to 39, the values 0 to 15 remain: a full queue drops the newcomer, not the oldest.
  EXPECT_EQ(slow_got.back(), 15);
  hub->publish("tick", Json{{"n", 99}});
  EXPECT_EQ(drain(*slow), std::vector<int64_t>{99});
  EXPECT_EQ(hub->size(), 2u);
}

TEST(Hub, UnsubscribeClosesAndLaterEventsDoNotArrive) {
  auto hub = newHub();
  auto q = hub->subscribe();
  hub->unsubscribe(q);
  hub->unsubscribe(q);  // a second removal is harmless
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(hub->size(), 0u);
  hub->publish("x", Json::object());
  SseEvent ev;
  EXPECT_FALSE(q->TryPop(ev));
  // The deadline is a second away, so kClosed shows that a closed queue ends the wait by itself.
  EXPECT_EQ(q->WaitUntil(ev, std::chrono::steady_clock::now() + 1s), Subscriber::Wait::kClosed);
  publish(nullptr, "x", Json::object());  // no hub: nothing happens
}

TEST(Hub, WaitWakesOnPublishAndTimesOut) {
  auto hub = newHub();
  std::atomic<int> wakes{0};
  auto q = hub->subscribe([&] { wakes++; });
  SseEvent ev;
  EXPECT_EQ(q->WaitUntil(ev, std::chrono::steady_clock::now() + 20ms), Subscriber::Wait::kTimeout);
  std::thread pub([&] {
    std::this_thread::sleep_for(20ms);
    hub->publish("sync.start", Json{{"source", "manual"}});
  });
  EXPECT_EQ(q->WaitUntil(ev, std::chrono::steady_clock::now() + 5s), Subscriber::Wait::kEvent);
  pub.join();
  EXPECT_EQ(ev.type, "sync.start");
  // The timed-out wait did not count: the callback runs on a publish or a close, not on a timeout.
  EXPECT_EQ(wakes.load(), 1);
  hub->unsubscribe(q);
  EXPECT_EQ(wakes.load(), 2);  // closing wakes too
}

// Has no timing check: two publishers send 5000 events each while readers come and go, and a
// publisher stuck on an unread queue would keep the joins below from returning.
TEST(Hub, PublishersNeverBlockOnReadersUnderConcurrency) {
  auto hub = newHub();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!stop) {
        auto q = hub->subscribe();
        SseEvent ev;
        // Odd readers never read; even ones read a little, then leave.
        for (int k = 0; k < 5 && i % 2 == 0; ++k)
          q->WaitUntil(ev, std::chrono::steady_clock::now() + 1ms);
        hub->unsubscribe(q);
      }
    });
  }
  std::vector<std::thread> pubs;
  for (int p = 0; p < 2; ++p)
    pubs.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) hub->publish("tick", Json{{"n", n}});
    });
  // Publishers finish before stop is set, so subscribers keep joining and leaving for the whole
  // run.
  for (auto& t : pubs) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(hub->size(), 0u);
}

TEST(Hub, WireFormat) {
  // Keys come out in alphabetical order, whatever order they were given in.
  EXPECT_EQ(formatSSE("sync.done",
                      Json{{"source", "reconcile"}, {"pushed", 1}, {"projects", 2}, {"pulled", 0}}),
            "event: sync.done\ndata: {\"projects\":2,\"pulled\":0,\"pushed\":1,\"source\":"
            "\"reconcile\"}\n\n");
  EXPECT_EQ(formatSSE("x", Json{{"error", "<a&b>"}}),
            "event: x\ndata: {\"error\":\"\\u003ca\\u0026b\\u003e\"}\n\n");
}

}  // namespace
}  // namespace kest::control
