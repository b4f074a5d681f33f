/*
 * Turns request records into JSON lines and appends them to a log file or standard error. Open
 * picks the target and the starting size; Write formats an entry and has rotate shift the old
 * files first when the line would not fit. Write's mutex guards the handle and the byte count, so
 * rotate must be called with it held.
 */
#include "httpd/accesslog.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/json.h"

namespace kest::httpd {

namespace {
// "2026-12-16T22:40:01.123Z"
std::string FormatMillis(int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  return buf;
}
}  // namespace

std::string AccessLine(const AccessEntry& e, int64_t unix_ms) {
  OrderedJson j = OrderedJson::object();
  j["time"] = FormatMillis(unix_ms);
  j["method"] = e.method;
  j["route"] = e.route;
  j["status"] = e.status;
  j["bytes_in"] = e.bytes_in;
  j["bytes_out"] = e.bytes_out;
  // Milliseconds with a tenth: enough to read, and an integer-free float is stable to parse.
  j["ms"] = std::round(e.seconds * 10000.0) / 10.0;
  j["remote"] = e.remote;
  j["device"] = e.device;
  return WriteJson(j, JsonStyle::kCompact);
}

Result<std::unique_ptr<AccessLog>> AccessLog::Open(const std::string& path, uint64_t max_bytes,
                                                   int keep) {
  std::unique_ptr<AccessLog> log(new AccessLog());
  log->path_ = path;
  log->max_bytes_ = max_bytes;
  log->keep_ = keep;
  if (path == "-") {
    log->f_ = stderr;
    return log;
  }
  log->f_ = std::fopen(path.c_str(), "ae");
  if (log->f_ == nullptr) return SysErr("access log " + path + ": " + std::strerror(errno), errno);
  log->owned_ = true;
  struct stat st {};
  // Counting starts from what the file already holds, so a restart does not postpone rotation.
  if (::fstat(fileno(log->f_), &st) == 0) log->size_ = static_cast<uint64_t>(st.st_size);
  return log;
}

AccessLog::~AccessLog() {
  if (owned_ && f_ != nullptr) std::fclose(f_);
}

Status AccessLog::rotate() {
  std::fclose(f_);
  f_ = nullptr;
  // Works from the oldest down so no file is overwritten before it has moved: with keep_ 3, .2
  // becomes .3, then .1 becomes .2. Failed renames are ignored, as early on the numbered files do
  // not exist yet.
  for (int i = keep_ - 1; i >= 1; --i) {
    std::string from = path_ + "." + std::to_string(i), to = path_ + "." + std::to_string(i + 1);
    (void)std::rename(from.c_str(), to.c_str());
  }
  if (keep_ >= 1)
    (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
  else
    (void)std::remove(path_.c_str());
  f_ = std::fopen(path_.c_str(), "ae");
  size_ = 0;
  if (f_ == nullptr) return SysErr("access log " + path_ + ": " + std::strerror(errno), errno);
  return Ok();
}

void AccessLog::Write(const AccessEntry& e) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string line = AccessLine(e, ms) + "\n";
  std::lock_guard<std::mutex> lk(mu_);
  // A line that lands exactly on the limit still fits. An empty file is never rotated, so a line
  // longer than max_bytes_ is written whole.
  if (owned_ && max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) {
    if (!rotate().ok()) return;
  }
  if (f_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), f_) == line.size()) size_ += line.size();
  std::fflush(f_);
}

}  // namespace kest::httpd
