// The clock seam: code that compares or records times takes a Clock, so tests can move time.
#pragma once

#include <cstdint>

namespace kest {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual int64_t NowNanos() const = 0;
  int64_t NowUnix() const { return NowNanos() / 1000000000; }
};

// The system's wall clock.
const Clock& SystemClock();

// A clock that stands still until moved; for tests.
class FixedClock : public Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : nanos_(unix_seconds * 1000000000) {}
  int64_t NowNanos() const override { return nanos_; }
  void Set(int64_t unix_seconds) { nanos_ = unix_seconds * 1000000000; }
  void Advance(int64_t seconds) { nanos_ += seconds * 1000000000; }

 private:
  int64_t nanos_;
};

}  // namespace kest
