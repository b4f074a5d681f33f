/*
 * Stamps messages with the UTC time and writes them unbuffered to standard error; Logf formats its
 * arguments and hands the text to LogLine.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "base/sys.h"
#include "base/text.h"

namespace kest {

void LogLine(std::string_view message) {
  std::string line = FormatRfc3339(NowUnix());
  line += " kest-sync: ";
  line += message;
  if (line.back() != '\n') line += '\n';
  // One write per line so lines of concurrent threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write drops the rest of the line without telling the caller.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(msg);
}

}  // namespace kest
