/*
 * Text helpers for UTF-8 checking, normalising, quoting, printf-style formatting, trimming,
 * durations and HTTP reason phrases. Utf8SequenceLength holds the rules for well-formed UTF-8;
 * IsValidUtf8 and Quote both step through text with it, and Nfc relies on IsValidUtf8, so they
 * agree on what is valid. Sprintf passes its arguments to VSprintf, and FormatDuration uses it for
 * fractions. The functions take views or plain values and return new strings, so results do not
 * depend on the lifetime of the input.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kest {

// Length in bytes, 1 to 4, of the sequence at the start of s, or 0 when s is empty, malformed or
// cut short. The lead byte fixes the length and, for some leads, a narrower range for the second
// byte. E2 82 AC gives 3; E2 82 alone gives 0.
size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // A lower second byte would encode a value below U+0800, which has a shorter form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // Below 0x90 the value would fit in three bytes; after F4, above 0x8F, it would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 upwards.
    return 0;
  }
  // Must come before the reads below, because indexing a string_view is not bounds-checked.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    // A zero length must end the loop here, since adding it to i would never advance.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Composes to NFC. Plain ASCII is already in that form, so it is copied without calling the
// library; invalid UTF-8 and input the library fails on are copied unchanged too, so a caller gets
// no sign of failure.
std::string Nfc(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii || !IsValidUtf8(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed and no null-terminated option is set, so a zero byte inside s does not
  // cut the text.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) return std::string(s);
  // utf8proc allocates the result with malloc. The holder frees it even if building the string
  // throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Wraps s in double quotes with backslash escapes. Valid multi-byte sequences are copied as they
// are; ASCII control bytes without a short escape become \x and two hex digits.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    // Only one byte is escaped before trying again, so a valid sequence right after a bad byte is
    // still recognised.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
  out += '"';
  return out;
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first pass uses up its argument list, so it runs on a copy and leaves ap fresh for a
  // possible second pass. The caller must not read further arguments from ap afterwards.
  va_copy(copy, ap);
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminating zero, so 511 characters still fit in the buffer and 512 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The extra byte is room for the terminator vsnprintf writes; the resize below removes it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return out;
}

// Lowers the first letter so the text can follow a prefix and colon: "No space left on device"
// starts with "no". When the second letter is a capital too, the word is taken for an abbreviation
// and kept.
std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1])))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would wrap for a suffix longer
  // than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Works byte by byte. The cast matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string FormatDuration(int64_t ms) {
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  // Magnitude as unsigned: the most negative value has no positive counterpart.
  uint64_t m = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  if (m < 1000) return sign + std::to_string(m) + "ms";
  // Splits the magnitude into units: 90000 ms gives h 0, min 1, sec 30, frac 0.
  uint64_t h = m / 3600000, min = m / 60000 % 60, sec = m / 1000 % 60, frac = m % 1000;
  std::string secs = std::to_string(sec);
  if (frac != 0) {
    // Three digits keep the leading zeros: 50 ms becomes ".050" and, once trimmed, ".05". The
    // trimming stops before the dot because frac is not zero.
    std::string f = Sprintf(".%03llu", static_cast<unsigned long long>(frac));
    while (f.back() == '0') f.pop_back();
    secs += f;
  }
  std::string out = sign;
  if (h != 0) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero, which gives "1h0m0s".
  if (h != 0 || min != 0) out += std::to_string(min) + "m";
  return out + secs + "s";
}

// Codes not listed give "", so a caller can tell that there is no phrase.
std::string HttpStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace kest
