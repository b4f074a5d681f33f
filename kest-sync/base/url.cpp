/*
 * Works on the bytes of a URL's text alone, with no shared state and no lookups. ParseUrl makes
 * the one split into parts, and both the loopback test and the canonical form rest on it, so a
 * change to how it finds the host changes both. It leaves percent escapes as they are; encoding
 * and decoding are separate byte-by-byte passes that callers apply themselves.
 */
#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace kest {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: a negative char would make c >> 4 index before kHex. "é" is the
  // bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // Empty elements survive, so "a//b" keeps both slashes and a trailing slash stays.
    out += EscapePathSegment(
        name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" fails (2 >= 2), "%41" passes (2 < 3).
      if (i + 2 >= s.size()) return Err(ErrorCode::kInvalid, "invalid URL escape");
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0)
        return Err(ErrorCode::kInvalid, "invalid URL escape " + Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts p;
  p.scheme = ToLower(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = std::string(after.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = ToLower(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    // Cutting at the first colon makes a bare "::1" an empty host, which is refused below; "a:1:2"
    // fails the digit check.
    size_t colon = authority.find(':');
    p.host = ToLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  p.port = std::string(port);
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  // inet_pton takes only the four-part dotted decimal form, so "127.1" or "0x7f.1" are names.
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool IsLoopbackUrl(std::string_view url) {
  auto p = ParseUrl(url);
  return p && IsLoopbackHost(p->host);
}

std::string CanonicalUrl(std::string_view url) {
  std::string trimmed(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto p = ParseUrl(trimmed);
  if (!p) return trimmed;
  std::string out = p->scheme + "://";
  if (!p->userinfo.empty()) out += p->userinfo + "@";
  // Only a bracketed host can hold a colon, so a colon means that ParseUrl removed brackets.
  out += p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  const char* default_port = p->scheme == "https" ? "443" : p->scheme == "http" ? "80" : "";
  if (!p->port.empty() && p->port != default_port) out += ":" + p->port;
  return out + p->rest;
}

}  // namespace kest
