// A chore run on a thread of its own: once at the start, then every period, until its owner goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kest {

class Periodic {
 public:
  // Starts the thread; fn runs at once and then every period (zero or less: never again).
  Periodic(std::chrono::milliseconds period, std::function<void()> fn)
      : period_(period), fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
  }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  // Waits for a run in progress, then ends the thread.
  ~Periodic() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return;
      }
      fn_();
      std::unique_lock<std::mutex> lk(mu_);
      if (period_.count() <= 0) {
        cv_.wait(lk, [this] { return stop_; });
        return;
      }
      if (cv_.wait_for(lk, period_, [this] { return stop_; })) return;
    }
  }

  std::chrono::milliseconds period_;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kest
