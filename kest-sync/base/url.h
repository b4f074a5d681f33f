// Percent-encoding of URL paths and its decoding. Two encodings on purpose: a path segment keeps
// the sub-delimiters a path may hold ("$&+:=@"), as servers expect to see them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kest {

// One path segment: unreserved characters and "$&+:=@" stay, every other byte is %XX.
std::string EscapePathSegment(std::string_view value);
// Each "/"-separated element encoded as one path segment; the slashes stay separators.
std::string EscapePath(std::string_view name);

// Percent-decodes s; with plus_as_space "+" becomes a blank (query strings). Fails on a "%" not
// followed by two hex digits.
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

}  // namespace kest
