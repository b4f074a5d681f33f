/*
 * Hands published events to the open streams through one bounded queue per subscriber. The hub's
 * mutex is held while queues are offered events or closed, and the queue's own mutex is taken
 * inside it, so code holding a queue's mutex must not call the hub. wake_ also runs under the
 * hub's mutex and must not call back into it.
 */
#include "control/hub.h"

namespace kest::control {

bool Subscriber::TryPop(SseEvent& out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

Subscriber::Wait Subscriber::WaitUntil(SseEvent& out,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; });
  // Looked at before closed_, so events queued before the close are still delivered.
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    return Wait::kEvent;
  }
  return closed_ ? Wait::kClosed : Wait::kTimeout;
}

bool Subscriber::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Subscriber::offer(const SseEvent& ev) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || q_.size() >= kQueueCap) return false;
    q_.push_back(ev);
  }
  cv_.notify_all();
  // Outside the queue's lock, so wake_ may itself take events from the queue.
  if (wake_) wake_();
  return true;
}

void Subscriber::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (wake_) wake_();
}

std::shared_ptr<Subscriber> Hub::subscribe(std::function<void()> wake) {
  auto q = std::make_shared<Subscriber>();
  q->wake_ = std::move(wake);
  std::lock_guard<std::mutex> lk(mu_);
  subs_.insert(q);
  return q;
}

void Hub::unsubscribe(const std::shared_ptr<Subscriber>& q) {
  std::lock_guard<std::mutex> lk(mu_);
  // erase tells whether q was still registered, so a second call does nothing.
  if (subs_.erase(q) > 0) q->close();
}

void Hub::publish(const std::string& type, Json data) {
  SseEvent ev{type, std::make_shared<const Json>(std::move(data))};
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& q : subs_) q->offer(ev);
}

size_t Hub::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return subs_.size();
}

std::unique_ptr<Hub> newHub() { return std::make_unique<Hub>(); }

void publish(Hub* hub, const std::string& type, Json data) {
  if (hub != nullptr) hub->publish(type, std::move(data));
}

std::string formatSSE(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + WriteJson(data, JsonStyle::kCompact) + "\n\n";
}

}  // namespace kest::control
