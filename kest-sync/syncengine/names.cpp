// The local directory's vocabulary: which files make a chat and which are pushed.
#include <cstring>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "store/names.h"
#include "syncengine/engine.h"
#include "syncengine/lines.h"
#include "transport/fileio.h"

#include <fcntl.h>
#include <unistd.h>

namespace kest::syncengine {

namespace {
constexpr std::string_view kJsonl = store::kTranscriptExt;
}

bool excludedSession(const std::string& name, const std::set<std::string>& exclude) {
  if (exclude.empty()) return false;
  if (exclude.count(name)) return true;
  auto slash = name.find('/');
  if (slash != std::string::npos)
    return exclude.count(kest::store::TranscriptName(name.substr(0, slash))) > 0;
  return false;
}

bool inScope(const std::string& name, const std::set<std::string>& sids,
             const std::set<std::string>& exclude) {
  if (EndsWith(name, ".tmp") || excludedSession(name, exclude)) return false;
  auto slash = name.find('/');
  if (slash == std::string::npos) return name.size() > kJsonl.size() && EndsWith(name, kJsonl);
  return sids.count(name.substr(0, slash)) > 0;
}

std::string mustRel(const std::string& base, const std::string& target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == ".") return t;
  if (t.size() > b.size() && StartsWith(t, b) && (b == "/" || t[b.size()] == '/')) {
    return t.substr(b == "/" ? 1 : b.size() + 1);
  }
  return BaseName(t);
}

Result<std::set<std::string>> topLevelSessions(const std::string& dir) {
  KEST_ASSIGN(auto entries, transport::ReadDirSorted(dir));
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    if (e.name.size() > kJsonl.size() && EndsWith(e.name, kJsonl)) {
      out.insert(e.name.substr(0, e.name.size() - kJsonl.size()));
    }
  }
  return out;
}

bool hasConversation(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // cannot tell: do not hold the chat back
  LineReader lr(fd, path, size_t{64} << 20);
  bool found = false;
  for (;;) {
    Line line;
    auto more = lr.Next(line);
    if (!more.ok()) {
      // A record too long to look into (a pasted file, an image): cannot tell, so the chat is
      // not taken for an empty one and goes out like any other.
      found = true;
      break;
    }
    if (!*more) break;
    std::string_view t = line.text;
    if (t.find("user") == std::string_view::npos && t.find("assistant") == std::string_view::npos) {
      continue;
    }
    auto j = ParseJson(t, path);
    if (!j.ok() || !j->is_object()) continue;
    auto it = j->find("type");
    if (it == j->end() || !it->is_string()) continue;
    const auto& type = it->get_ref<const std::string&>();
    if (type == "user" || type == "assistant") {
      found = true;
      break;
    }
  }
  ::close(fd);
  return found;
}

TranscriptKind classifyTranscript(const std::string& path) {
  if (hasConversation(path)) return TranscriptKind::kConversation;
  // No turn yet. A stub still holds records (a title, a snapshot); a file whose lines are none of
  // them a record is no transcript at all. Stubs are small: a large file is not looked into.
  auto text = ReadFile(path);
  if (!text.ok() || text->size() > (size_t{1} << 20)) return TranscriptKind::kStub;
  bool lines = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    std::string_view line = std::string_view(*text).substr(
        pos, nl == std::string::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string::npos ? text->size() : nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    lines = true;
    auto j = ParseJson(line, path);
    if (j.ok() && j->is_object()) return TranscriptKind::kStub;
  }
  return lines ? TranscriptKind::kNotJson : TranscriptKind::kStub;
}

}  // namespace kest::syncengine
