#include "ops/synclock.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "paths/paths.h"

namespace kest::ops {

namespace {

// The locks this process holds, by lock file: flock conflicts between two descriptors of one
// process too, so a thread taking the lock again must be recognised here, not by the kernel.
struct Held {
  std::thread::id owner;
  int count = 0;
  std::unique_ptr<PidLock> lock;  // null while the owner is still taking it
};

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Held> held;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: holds may be released during exit
  return *t;
}

void release(const std::string& path) {
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.held.find(path);
  if (it == t.held.end()) return;
  if (--it->second.count > 0) return;
  t.held.erase(it);  // closes the descriptor, so the kernel lets the next process in
  t.cv.notify_all();
}

std::shared_ptr<const void> holdOf(const std::string& path) {
  return std::shared_ptr<const void>(new int(0), [path](const void* p) {
    release(path);
    delete static_cast<const int*>(p);
  });
}

Error busy(int64_t pid) {
  std::string who = pid > 0 ? Sprintf(" (pid %lld)", static_cast<long long>(pid)) : "";
  return Err(ErrorCode::kConflict, "a sync is already running for this home" + who);
}

void tellWaiting(int64_t pid) {
  if (::isatty(STDERR_FILENO) == 0) return;
  std::string line = Sprintf("kest-sync: waiting for the sync running for this home (pid %lld)\n",
                             static_cast<long long>(pid));
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
}

}  // namespace

Result<SyncLock> LockSyncs(const context::Context& ctx, std::chrono::milliseconds wait) {
  if (ctx.sync_lock_wait && *ctx.sync_lock_wait < wait) wait = *ctx.sync_lock_wait;
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string path = ctx.paths.SyncLock();
  Table& t = table();
  {
    std::unique_lock<std::mutex> lk(t.mu);
    auto self = std::this_thread::get_id();
    auto it = t.held.find(path);
    if (it != t.held.end() && it->second.owner == self) {
      ++it->second.count;
      return SyncLock(holdOf(path));
    }
    if (it != t.held.end()) {
      tellWaiting(static_cast<int64_t>(::getpid()));
      if (!t.cv.wait_until(lk, deadline, [&] { return t.held.count(path) == 0; })) {
        return busy(static_cast<int64_t>(::getpid()));
      }
    }
    // Claimed before the kernel lock is taken, so the other threads of this process wait here.
    t.held[path] = Held{self, 1, nullptr};
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  int64_t holder = 0;
  Status made = MkdirPrivate(ctx.paths.Home());
  Result<PidLock> got =
      made.ok() ? PidLock::Take(path, left, &holder, tellWaiting) : Result<PidLock>(made.error());
  std::lock_guard<std::mutex> lk(t.mu);
  if (!got.ok()) {
    t.held.erase(path);
    t.cv.notify_all();
    if (got.error().code == ErrorCode::kConflict) return busy(holder);
    return got.error();
  }
  t.held[path].lock = std::make_unique<PidLock>(std::move(got).value());
  return SyncLock(holdOf(path));
}

}  // namespace kest::ops
