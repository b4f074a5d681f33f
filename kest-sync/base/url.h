// URLs: their parts, whether one names this machine, their canonical form for comparison, and
// percent-encoding of their paths. Two encodings on purpose: a path segment keeps
// the sub-delimiters a path may hold ("$&+:=@"), as servers expect to see them.
#pragma once

#include <optional>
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

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
struct UrlParts {
  std::string scheme;    // lower-cased
  std::string userinfo;  // before the authority's last "@"; "" when none
  std::string host;      // lower-cased; an IPv6 address without its brackets
  std::string port;      // digits; "" when absent
  std::string rest;      // from the first "/", "?" or "#" after the authority; "" when none
};
// None without "://", with an empty host, an unclosed "[" or a port that is not digits.
std::optional<UrlParts> ParseUrl(std::string_view url);

// This machine by name or address: "localhost", 127.0.0.0/8 as a dotted quad, "::1" (bracketed
// or not). Decided on the text alone, never by a lookup: a name that merely begins with "127."
// ("127.evil.example") is a name anyone's DNS can answer, and "0.0.0.0" is every interface.
bool IsLoopbackHost(std::string_view host);
// A URL whose host (after any userinfo) is this machine; false when it does not parse.
bool IsLoopbackUrl(std::string_view url);

// The form two URLs of one server share: scheme and host lower-cased, the scheme's default port
// dropped, trailing slashes dropped. Text without "://" is only trimmed of trailing slashes.
std::string CanonicalUrl(std::string_view url);

}  // namespace kest
