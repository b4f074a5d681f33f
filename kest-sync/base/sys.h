// Process environment, clock and machine facts.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kest {

// Value of an environment variable, "" when unset.
std::string GetEnv(const char* name);

// The user's home directory ("" when it cannot be determined).
std::string UserHome();

// This computer's name ("" when it cannot be read).
std::string HostName();

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

// Whole Unix seconds now.
int64_t NowUnix();

// Unix seconds as RFC 3339 in UTC with "Z", whole seconds ("2026-12-16T09:58:40Z").
std::string FormatRfc3339(int64_t unix_seconds);

// Raises the soft limit of open descriptors to the hard limit; the limit now in force.
uint64_t RaiseFileLimit();
// The soft limit of open descriptors.
uint64_t FileLimit();

// Hands free heap memory back to the system (after a burst of connections, say). A no-op where
// the allocator cannot.
void TrimMemory();

// The process's resident memory now and at its peak, in bytes (0 where unknown).
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

// "linux/amd64" style strings of the build.
const char* BuildOS();
const char* BuildArch();

}  // namespace kest
