// One sync at a time per home: push, pull, sync, the session hooks and every daemon run hold an
// exclusive lock on home/sync.lock while they touch the assistant's directory or the store, so two
// of them never upload or replace the same files at once.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "context/context.h"

namespace kest::ops {

// How long a run waits for the one holding the lock before it gives up with kConflict. The
// assistant kills a hook that outlives its time limit (60 s for open and close, 30 s for flush), so
// a hook gives up well before that and the assistant never sees it hang.
namespace syncwait {
inline constexpr std::chrono::milliseconds kCommandLine{60000};  // push, pull, sync, archive
inline constexpr std::chrono::milliseconds kHookOpen{45000};
inline constexpr std::chrono::milliseconds kHookFlush{20000};
inline constexpr std::chrono::milliseconds kHookClose{45000};
// The daemon's periodic run does not wait: it skips the round and tries at the next tick.
inline constexpr std::chrono::milliseconds kDaemonTick{0};
// A run the user asked the daemon for waits like the command line.
inline constexpr std::chrono::milliseconds kDaemonManual{60000};
}  // namespace syncwait

// Holds the home's sync lock while it lives (copies share the hold).
class SyncLock {
 public:
  SyncLock() = default;
  bool held() const { return hold_ != nullptr; }
  // The hold as a token for whatever must keep it as long as it lives (an engine).
  std::shared_ptr<const void> share() const { return hold_; }

 private:
  friend Result<SyncLock> LockSyncs(const context::Context& ctx, std::chrono::milliseconds wait);
  explicit SyncLock(std::shared_ptr<const void> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<const void> hold_;
};

// Takes the sync lock of ctx's home (created 0700 when missing), waiting up to wait (capped by
// ctx.sync_lock_wait). The thread that holds it already takes it again at once, so a run may take
// it around the calls that take it themselves; another thread of this process waits like another
// process would. Says once on standard error, when that is a terminal, whose run it waits for.
// Fails with kConflict "a sync is already running for this home (pid N)" when the wait ends.
Result<SyncLock> LockSyncs(const context::Context& ctx, std::chrono::milliseconds wait);

}  // namespace kest::ops
