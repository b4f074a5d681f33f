// The access log: one JSON line per request, written to a file that is rotated by size, or to
// standard error (where a service manager's journal picks it up).
//
// A line holds the time, method, route pattern, status, body bytes in and out, duration, client
// address and device id. Never a path's names, a query or a header: no token can reach it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "httpd/httpd.h"

namespace kest::httpd {

// The line for e, at unix_ms (milliseconds since the epoch), without its newline.
std::string AccessLine(const AccessEntry& e, int64_t unix_ms);

class AccessLog {
 public:
  // path "-" is standard error (never rotated). A file is appended to, and once it would grow
  // past max_bytes it becomes path.1 (path.1 becomes path.2 and so on; path.<keep> is dropped).
  static Result<std::unique_ptr<AccessLog>> Open(const std::string& path, uint64_t max_bytes,
                                                 int keep);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Thread-safe; a failed write is dropped (serving goes on without its log).
  void Write(const AccessEntry& e);

 private:
  AccessLog() = default;
  Status rotate();
  std::mutex mu_;
  std::string path_;
  uint64_t max_bytes_ = 0;
  int keep_ = 0;
  FILE* f_ = nullptr;
  bool owned_ = false;
  uint64_t size_ = 0;
};

}  // namespace kest::httpd
