// The log line of the daemon and the sync engine, on standard error:
// "2026-12-16T09:58:40Z kest-sync: <message>". Never pass a secret in a message.
#pragma once

#include <string_view>

namespace kest {

void LogLine(std::string_view message);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kest
