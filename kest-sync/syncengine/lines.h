// Reading a transcript line by line without holding the whole file: the buffer is reused and only
// grows to the longest line, so a large transcript costs about what copying it through a small
// buffer costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest::syncengine {

struct Line {
  std::string_view text;  // without the "\n" and one "\r" right before it
  int64_t offset = 0;     // file offset of the line's first byte
  size_t raw_len = 0;     // bytes the line took in the file, its ending included
};

class LineReader {
 public:
  // Every line handed out is followed by at least kPadding readable bytes of the buffer (what
  // simdjson needs to parse it in place).
  static constexpr size_t kPadding = 64;

  // Reads fd (not owned) from its current offset; a line longer than max_line bytes is an error.
  LineReader(int fd, std::string path, size_t max_line);

  // The next line; false at the end of the file. The text stays valid until the next call.
  Result<bool> Next(Line& line);

 private:
  Status Fill();

  int fd_;
  std::string path_;
  size_t max_line_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;    // usable bytes of buf_ (kPadding more are allocated)
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  size_t scan_ = 0;   // bytes before this offset hold no "\n" of the current line
  int64_t base_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
};

}  // namespace kest::syncengine
