// The handlers' worker pool: a thread per running handler up to a limit; idle threads are reused
// and end after a while without work. Internal to the HTTP server (httpd/server.cpp).
#pragma once

#include <utility>  // before asio's awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::httpd::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// ---- Worker pool: a thread per running handler up to a limit; idle threads are reused, and end
// after a while without work so a burst's threads and their memory do not stay.

class WorkerPool {
 public:
  using Task = std::function<void()>;
  ~WorkerPool() { Stop(); }
  // 0 = no limit. Set before the first Post.
  void SetMax(int n) { max_ = n; }
  void Post(Task t) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ended = ReapLocked();
      q_.push_back(std::move(t));
      if (q_.size() > static_cast<size_t>(idle_) && (max_ <= 0 || live_ < max_)) {
        int id = next_id_++;
        ++live_;
        threads_.emplace(id, std::thread([this, id] { Loop(id); }));
      } else {
        cv_.notify_one();
      }
    }
    for (auto& th : ended) th.join();
  }
  void Stop() {
    std::map<int, std::thread> ts;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      ts.swap(threads_);
      done_.clear();
    }
    cv_.notify_all();
    for (auto& [id, t] : ts) t.join();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(5);
  static constexpr int kKeep = 4;  // threads that stay however long they idle

  // Takes the threads that ended out of the table; they are joined without the lock.
  std::vector<std::thread> ReapLocked() {
    std::vector<std::thread> out;
    for (int id : done_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    done_.clear();
    return out;
  }

  void Loop(int id) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, kIdleEnd, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (!woke) {
        if (live_ <= kKeep) continue;
        --live_;
        done_.push_back(id);
        lk.unlock();
        TrimMemory();
        return;
      }
      if (q_.empty()) return;  // stopping
      Task t = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      t();
      t = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> q_;
  std::map<int, std::thread> threads_;
  std::vector<int> done_;  // threads that ended on their own, to be joined
  int next_id_ = 0;
  int live_ = 0;
  int idle_ = 0;
  int max_ = 0;
  bool stop_ = false;
};

// Runs fn on the pool; the awaiting coroutine resumes on its own executor afterwards.
template <typename Token>
auto AsyncOnPool(WorkerPool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::function<void()> f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        pool.Post([h, f = std::move(f), work]() mutable {
          f();
          asio::post(work.get_executor(), [h]() mutable { std::move (*h)(); });
        });
      },
      token, std::move(fn));
}

}  // namespace kest::httpd::detail
