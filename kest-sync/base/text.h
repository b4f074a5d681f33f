// Text helpers: UTF-8 checks, NFC, Go-style quoting (%q) and printf-style formatting.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s);

bool IsValidUtf8(std::string_view s);

// Unicode normalisation form C. Invalid UTF-8 is returned unchanged.
std::string Nfc(std::string_view s);

// s in double quotes with backslash escapes, as the messages' %q placeholder shows text.
std::string Quote(std::string_view s);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// The message of an errno value in the system's lower-case style ("no such file or directory").
std::string ErrnoText(int err);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);

// A duration as Go prints one: "0s", "850ms", "1.5s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(int64_t ms);

// The standard reason phrase of an HTTP status ("Not Found"), or "" for a code without one.
std::string HttpStatusText(int code);

}  // namespace kest
