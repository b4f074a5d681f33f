/*
 * Wraps what the program asks of the operating system: environment, home directory, host name,
 * clocks, executable path, descriptor limit and memory use. Most calls stand alone and answer a
 * failure with an empty string, zero or a fixed fallback; ExecutablePath returns an error instead.
 */
#include "base/sys.h"

#include <pwd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/clock.h"

#ifndef KEST_BUILD_OS
// Used only when the build does not define the macro itself.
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

// An empty HOME counts as unset and falls through to the password database.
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
  // The last byte of the zeroed buffer is never offered, so a truncated name still ends in a null.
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
// Reads the wall clock, which can jump backwards when the system time is set, so differences
// between readings may be negative.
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
  // Built on first use, which the language makes thread-safe, and alive until the program exits.
  static SysClock c;
  return c;
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0)
    return Err(ErrorCode::kInternal, "cannot find executable path");
  // The path from dyld may contain symbolic links or ".."; realpath resolves them.
  char real[PATH_MAX];
  if (::realpath(buf, real) == nullptr)
    return Err(ErrorCode::kInternal, "cannot find executable path");
  return std::string(real);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err(ErrorCode::kInternal, "cannot find executable path");
  // readlink adds no terminating null, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
#endif
}

uint64_t FileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur;
}

// Lifts the soft limit towards the hard one, which needs no privilege.
uint64_t RaiseFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max;
#if defined(__APPLE__)
    // The kernel refuses more than OPEN_MAX for the soft limit whatever the hard one says.
    if (want > OPEN_MAX) want = OPEN_MAX;
#endif
    rl.rlim_cur = want;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Reads the limit again, so the caller gets the value in force even when setrlimit refused.
  return FileLimit();
}

void TrimMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {
// A "Vm...:  123 kB" line of /proc/self/status, in bytes.
uint64_t ProcStatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a longer name that merely starts with it does not
    // match.
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
        line[key.size()] != ':')
      continue;
    // strtoull skips the blanks and stops at the unit: "VmRSS:  1234 kB" gives 1234 * 1024 =
    // 1263616.
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}
}  // namespace

uint64_t ResidentBytes() { return ProcStatusBytes("VmRSS"); }
uint64_t PeakResidentBytes() { return ProcStatusBytes("VmHWM"); }

}  // namespace kest
