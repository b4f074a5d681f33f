// Left-aligned padding of the command outputs ("%-16s"), counted in characters, not bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace kest::cli {

// s padded with blanks to width characters (an invalid UTF-8 byte counts as one); longer text is
// not cut.
inline std::string padRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    size_t n = Utf8SequenceLength(s.substr(i));
    i += n == 0 ? 1 : n;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace kest::cli
