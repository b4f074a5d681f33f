/*
 * Hands out a file's lines one at a time as views into a single reused buffer. Next searches the
 * bytes already read for a newline and calls Fill when it needs more; Fill makes room by moving
 * the unfinished line to the front or by growing the buffer. Either step can invalidate the text
 * handed out before.
 */
#include "syncengine/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kest::syncengine {

namespace {
constexpr size_t kInitialBuffer = 1 << 20;
// Reads stay small enough to keep the bytes in cache while the lines are scanned.
constexpr size_t kReadChunk = 256 << 10;
}  // namespace

LineReader::LineReader(int fd, std::string path, size_t max_line)
    : fd_(fd), path_(std::move(path)), max_line_(max_line) {}

Status LineReader::Fill() {
  if (!buf_) {
    cap_ = kInitialBuffer;
    buf_.reset(new char[cap_ + kPadding]);
  }
  if (end_ == cap_) {
    if (start_ > 0) {
      // Move the partial line to the front.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      // Keeps base_ + start_ unchanged: 0 + 1000 becomes 1000 + 0, so line offsets stay right.
      base_ += static_cast<int64_t>(start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    } else {
      // Doubles up to max_line_ + 2, room for the longest allowed line and its ending. The cap_ +
      // 1 guarantees at least one free byte, since a read of zero bytes would be taken for the end
      // of the file.
      size_t want = std::max(cap_ + 1, std::min(cap_ * 2, max_line_ + 2));
      std::unique_ptr<char[]> bigger(new char[want + kPadding]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = want;
    }
  }
  size_t n = std::min(cap_ - end_, kReadChunk);
  for (;;) {
    ssize_t k = ::read(fd_, buf_.get() + end_, n);
    if (k >= 0) {
      if (k == 0) eof_ = true;
      end_ += static_cast<size_t>(k);
      return Ok();
    }
    if (errno != EINTR) return SysErr("read " + path_ + ": " + ErrnoText(errno), errno);
  }
}

Result<bool> LineReader::Next(Line& line) {
  for (;;) {
    if (scan_ < end_) {
      const char* p = buf_.get();
      const void* nl = std::memchr(p + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        size_t pos = static_cast<const char*>(nl) - p;
        size_t len = pos - start_;
        if (len > max_line_) break;
        line.offset = base_ + static_cast<int64_t>(start_);
        line.raw_len = len + 1;
        if (len > 0 && p[pos - 1] == '\r') --len;
        line.text = std::string_view(p + start_, len);
        start_ = scan_ = pos + 1;
        return true;
      }
      // The next search starts at the newly read bytes, so a long line is not scanned again after
      // each read.
      scan_ = end_;
    }
    if (end_ - start_ > max_line_) break;
    if (eof_) {
      if (start_ == end_) return false;
      // The last line has no "\n".
      const char* p = buf_.get();
      size_t len = end_ - start_;
      line.offset = base_ + static_cast<int64_t>(start_);
      line.raw_len = len;
      if (p[end_ - 1] == '\r') --len;
      line.text = std::string_view(p + start_, len);
      start_ = scan_ = end_;
      return true;
    }
    KEST_TRY(Fill());
  }
  return Err(ErrorCode::kInvalid,
             Sprintf("read %s: line longer than %zu bytes", path_.c_str(), max_line_));
}

}  // namespace kest::syncengine
