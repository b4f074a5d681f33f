// The event hub: fans each published event out to every open event stream. A slow reader never
// slows a publisher: each subscriber holds at most kQueueCap events and loses the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"

namespace kest::control {

inline constexpr size_t kQueueCap = 16;

struct SseEvent {
  std::string type;
  // Shared by every subscriber and never changed after publishing.
  std::shared_ptr<const Json> data;
};

// One stream's queue. Filled by the hub, drained by the stream's task.
class Subscriber {
 public:
  enum class Wait { kEvent, kClosed, kTimeout };

  // Takes the oldest queued event without waiting; false when there is none.
  bool TryPop(SseEvent& out);
  // Waits until an event is queued, the queue is closed or the deadline passes.
  Wait WaitUntil(SseEvent& out, std::chrono::steady_clock::time_point deadline);
  bool Closed() const;

 private:
  friend class Hub;
  bool offer(const SseEvent& ev);  // false when full or closed
  void close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SseEvent> q_;
  bool closed_ = false;
  std::function<void()> wake_;  // fixed before the queue is registered
};

class Hub {
 public:
  // A new queue, already registered. wake, when given, is called (without the queue's lock) each
  // time an event is queued or the queue closes, so a task waiting in an I/O loop can be woken.
  std::shared_ptr<Subscriber> subscribe(std::function<void()> wake = {});
  // Removes and closes q when it is still registered.
  void unsubscribe(const std::shared_ptr<Subscriber>& q);
  // Offers the event to every registered queue without waiting; a full queue drops it.
  void publish(const std::string& type, Json data);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscriber>> subs_;
};

std::unique_ptr<Hub> newHub();

// Publishing to a hub that does not exist does nothing.
void publish(Hub* hub, const std::string& type, Json data);

// One event on the wire: "event: <type>\ndata: <compact JSON>\n\n".
std::string formatSSE(const std::string& type, const Json& data);

}  // namespace kest::control
