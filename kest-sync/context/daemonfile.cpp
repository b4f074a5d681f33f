/*
 * Turns the daemon's record into JSON on disk and back. Reading is strict about port and token,
 * without which a client cannot reach the daemon, and lenient about the other fields.
 * ParseDaemonFile works on text alone, and ReadDaemonFile adds the file access, giving none for a
 * missing file and an unusable one alike.
 */
#include "context/daemonfile.h"

#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace kest::context {

Status WriteDaemonFile(const paths::Layout& at, const DaemonFileRecord& rec) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = rec.pid;
  j["port"] = rec.port;
  j["token"] = rec.token;
  j["contour"] = rec.contour;
  j["version"] = rec.version;
  j["started"] = rec.started;
  KEST_TRY(MkdirPrivate(at.Home()));
  return WriteFileAtomic(at.DaemonFile(), WriteJson(j, JsonStyle::kIndented), 0600);
}

std::optional<DaemonFileRecord> ParseDaemonFile(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  auto parsed = ParseJson(text, "daemon file");
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  DaemonFileRecord rec;
  auto port = j.find("port");
  // A port such as 8080.5 is refused, not rounded.
  if (port == j.end() || !port->is_number_integer()) return std::nullopt;
  // A port out of range names no listener: reading it as another port would reach a stranger.
  if (port->is_number_unsigned() ? port->get<uint64_t>() > 65535
                                 : (port->get<int64_t>() < 0 || port->get<int64_t>() > 65535)) {
    return std::nullopt;
  }
  // The range check has to come before this: get<int> narrows silently, so 4294967297 would become
  // port 1.
  rec.port = port->get<int>();
  auto token = j.find("token");
  if (token == j.end() || !token->is_string()) return std::nullopt;
  rec.token = token->get<std::string>();
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  rec.contour = text_of("contour");
  rec.version = text_of("version");
  rec.started = text_of("started");
  auto pid = j.find("pid");
  if (pid != j.end() && pid->is_number_integer()) {
    // Signed values fit as they are. Unsigned ones are taken up to the int64_t maximum, so
    // 18446744073709551615 leaves pid at 0 instead of turning into -1.
    if (!pid->is_number_unsigned()) {
      rec.pid = pid->get<int64_t>();
    } else if (pid->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      rec.pid = static_cast<int64_t>(pid->get<uint64_t>());
    }
  }
  return rec;
}

std::optional<DaemonFileRecord> ReadDaemonFile(const paths::Layout& at) {
  auto text = ReadFile(at.DaemonFile());
  if (!text.ok()) return std::nullopt;
  return ParseDaemonFile(*text);
}

}  // namespace kest::context
