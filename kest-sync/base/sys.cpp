#include "base/sys.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "base/clock.h"

#ifndef KEST_BUILD_OS
#define KEST_BUILD_OS "linux"
#endif
#ifndef KEST_BUILD_ARCH
#define KEST_BUILD_ARCH "amd64"
#endif

namespace kest {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string UserHome() {
  std::string home = GetEnv("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return "";
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string FormatRfc3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

const char* BuildOS() { return KEST_BUILD_OS; }
const char* BuildArch() { return KEST_BUILD_ARCH; }

}  // namespace kest

namespace kest {

namespace {
class SysClock : public Clock {
 public:
  int64_t NowNanos() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};
}  // namespace

const Clock& SystemClock() {
  static SysClock c;
  return c;
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return Err("cannot find executable path");
  char real[PATH_MAX];
  if (::realpath(buf, real) == nullptr) return Err("cannot find executable path");
  return std::string(real);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace kest
