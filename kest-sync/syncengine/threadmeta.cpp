/*
 * Scans a transcript line by line for title records and builds the metadata record from the last
 * ones found. scanTitles feeds each line to a TitleScanner, which overwrites the fields of Titles;
 * threadMetaFrom then picks the source, and buildThreadMeta joins both steps. Titles is filled as
 * the scan goes, so a read error leaves the earlier finds usable.
 */
#include "syncengine/threadmeta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <simdjson.h>

#include "base/sys.h"
#include "base/text.h"
#include "syncengine/lines.h"

namespace kest::syncengine {

namespace {

constexpr size_t kMaxTitleLine = 64u << 20;

// Reads the members a title record is made of. False when the line is not an object or one of
// them is neither a string nor null (such a line does not count).
bool ReadTitleRecord(simdjson::dom::element root, std::string_view& type,
                     std::optional<std::string_view>& custom, std::optional<std::string_view>& ai) {
  simdjson::dom::object o;
  if (root.get_object().get(o)) return false;
  for (auto kv : o) {
    std::optional<std::string_view>* dst = nullptr;
    // type is a plain view, not an optional, so its value passes through this slot and is copied
    // over below.
    std::optional<std::string_view> type_slot;
    if (kv.key == "type") {
      dst = &type_slot;
    } else if (kv.key == "customTitle") {
      dst = &custom;
    } else if (kv.key == "aiTitle") {
      dst = &ai;
    } else {
      continue;
    }
    // A null leaves its target untouched, so a null title reads like a missing one.
    if (kv.value.is_null()) continue;
    std::string_view s;
    if (kv.value.get_string().get(s)) return false;
    *dst = s;
    if (dst == &type_slot) type = s;
  }
  return true;
}

}  // namespace

TitleScanner::TitleScanner() : parser_(std::make_unique<simdjson::dom::parser>()) {}
// Defined here because the header only declares the parser, and unique_ptr cannot delete an
// incomplete type.
TitleScanner::~TitleScanner() = default;

void TitleScanner::Line(std::string_view text, Titles& out) {
  // Both title types contain this text, so most other lines are dropped without the cost of a JSON
  // parse.
  if (text.find("-title") == std::string_view::npos) return;
  simdjson::dom::element root;
  // false keeps simdjson from copying the line into a padded buffer, hence the readable bytes the
  // caller must provide after it.
  if (parser_->parse(text.data(), text.size(), false).get(root)) return;
  std::string_view type;
  std::optional<std::string_view> custom, ai;
  if (!ReadTitleRecord(root, type, custom, ai)) return;
  // Copied because the views point into the parser's buffers, which its next parse reuses.
  if (type == "ai-title") out.ai_title = std::string(ai.value_or(""));
  if (type == "custom-title") out.custom_title = std::string(custom.value_or(""));
}

Status scanTitles(const std::string& path, Titles& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open " + path + ": " + ErrnoText(errno), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  LineReader reader(fd, path, kMaxTitleLine);
  TitleScanner scanner;
  Line line;
  for (;;) {
    KEST_ASSIGN(bool more, reader.Next(line));
    if (!more) return Ok();
    scanner.Line(line.text, out);
  }
}

store::ThreadMeta threadMetaFrom(const Titles& t, std::string_view sid, std::string_view folder,
                                 int64_t mod_time) {
  store::ThreadMeta m;
  m.sid = std::string(sid);
  m.custom_title = t.custom_title;
  m.ai_title = t.ai_title;
  // Trimming only decides the source: a custom title of three spaces beside the generated title
  // Gen is stored as it is, with source ai-title.
  if (!TrimSpace(t.custom_title).empty()) {
    m.source = "custom-title";
  } else if (!TrimSpace(t.ai_title).empty()) {
    m.source = "ai-title";
  } else {
    m.source = "none";
  }
  m.cwd = std::string(folder);
  m.updated_at = FormatRfc3339(mod_time);
  return m;
}

Result<store::ThreadMeta> buildThreadMeta(const std::string& path, std::string_view sid,
                                          std::string_view folder, int64_t mod_time) {
  Titles t;
  Status st = scanTitles(path, t);
  // Nothing is trimmed here, so even a blank title found before the error is enough for a record.
  if (!st.ok() && t.custom_title.empty() && t.ai_title.empty()) return std::move(st).error();
  return threadMetaFrom(t, sid, folder, mod_time);
}

}  // namespace kest::syncengine
