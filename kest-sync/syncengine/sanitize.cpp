#include "syncengine/sanitize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "syncengine/lines.h"

namespace kest::syncengine {

namespace {

constexpr size_t kMaxLine = 512u << 20;
constexpr size_t kTextHead = 1536;
constexpr size_t kTextTail = 512;

// ---- the walk shared by both value representations -----------------------------------------

struct Ctx {
  int line;
  blobStore* store;
  int64_t bin_t;
  int64_t txt_t;
  std::vector<Attachment>* attachments;
};

bool Longer(std::string_view s, int64_t limit) {
  return limit < 0 || s.size() > static_cast<uint64_t>(limit);
}

// The value rules. T is a view of one parsed representation: Node is a handle on a value, and
// Replace puts a new string where a string value was.
template <typename T>
void Walk(T& t, typename T::Node n, const Ctx& c) {
  if (t.IsObject(n)) {
    std::optional<std::string_view> type;
    if (auto tn = t.Find(n, "type"); tn && t.IsString(*tn)) type = t.Str(*tn);
    if (type && *type == "base64") {
      auto dn = t.Find(n, "data");
      if (dn && t.IsString(*dn) && Longer(t.Str(*dn), c.bin_t)) {
        std::string_view media;
        if (auto mn = t.Find(n, "media_type"); mn && t.IsString(*mn)) media = t.Str(*mn);
        std::string ref = std::string(kRefPrefix) +
                          extractBinary(t.Str(*dn), media, c.line, c.store, *c.attachments);
        t.Replace(*dn, std::move(ref));
        return;
      }
    }
    t.ForEachMember(n, [&](std::string_view key, typename T::Node v) {
      if (!t.IsString(v)) {
        Walk(t, v, c);
        return;
      }
      std::string_view s = t.Str(v);
      if (key == "base64" && Longer(s, c.bin_t)) {
        std::string ref =
            std::string(kRefPrefix) +
            extractBinary(s, type.value_or(std::string_view()), c.line, c.store, *c.attachments);
        t.Replace(v, std::move(ref));
      } else if (Longer(s, c.txt_t)) {
        t.Replace(v, extractText(s, c.line, c.store, *c.attachments));
      }
    });
    return;
  }
  if (t.IsArray(n)) {
    t.ForEachElement(n, [&](typename T::Node v) {
      if (!t.IsString(v)) {
        Walk(t, v, c);
      } else if (Longer(t.Str(v), c.txt_t)) {
        t.Replace(v, extractText(t.Str(v), c.line, c.store, *c.attachments));
      }
    });
  }
}

// nlohmann values, changed in place.
struct NlohmannView {
  using Node = Json*;
  static bool IsObject(Node n) { return n->is_object(); }
  static bool IsArray(Node n) { return n->is_array(); }
  static bool IsString(Node n) { return n->is_string(); }
  static std::string_view Str(Node n) { return n->get_ref<const std::string&>(); }
  static std::optional<Node> Find(Node n, const char* key) {
    auto it = n->find(key);
    if (it == n->end()) return std::nullopt;
    return &*it;
  }
  template <typename F>
  static void ForEachMember(Node n, F f) {
    for (auto it = n->begin(); it != n->end(); ++it) f(it.key(), &it.value());
  }
  template <typename F>
  static void ForEachElement(Node n, F f) {
    for (auto& e : *n) f(&e);
  }
  static void Replace(Node n, std::string s) { *n = std::move(s); }
};

// simdjson values are read-only: replacements are recorded by the address of the string they
// replace (unique within a parsed document) and applied when the value is written out.
using Replacements = std::vector<std::pair<const char*, std::string>>;

struct SimdView {
  using Node = simdjson::dom::element;
  Replacements* repl;

  static bool IsObject(Node n) { return n.type() == simdjson::dom::element_type::OBJECT; }
  static bool IsArray(Node n) { return n.type() == simdjson::dom::element_type::ARRAY; }
  static bool IsString(Node n) { return n.type() == simdjson::dom::element_type::STRING; }
  static std::string_view Str(Node n) {
    std::string_view s;
    s = n.get_string().value_unsafe();
    return s;
  }
  // The last member of that name wins, as when the object is written out.
  static std::optional<Node> Find(Node n, std::string_view key) {
    simdjson::dom::object o;
    o = n.get_object().value_unsafe();
    std::optional<Node> found;
    for (auto kv : o)
      if (kv.key == key) found = kv.value;
    return found;
  }
  template <typename F>
  static void ForEachMember(Node n, F f) {
    simdjson::dom::object o;
    o = n.get_object().value_unsafe();
    for (auto kv : o) f(kv.key, kv.value);
  }
  template <typename F>
  static void ForEachElement(Node n, F f) {
    simdjson::dom::array a;
    a = n.get_array().value_unsafe();
    for (auto e : a) f(e);
  }
  void Replace(Node n, std::string s) { repl->emplace_back(Str(n).data(), std::move(s)); }
};

// ---- lines that need no parse --------------------------------------------------------------

// True when a "\u" escape in text may stand for one of the characters of "base64". Those are
// all below U+0080, so only escapes that begin "\u00" are looked at.
bool EscapedBase64Letter(std::string_view text) {
  for (size_t i = text.find("\\u00"); i != std::string_view::npos; i = text.find("\\u00", i + 4)) {
    if (text.size() - i < 6) return true;  // cut short: let the parser decide
    std::string_view code = text.substr(i + 4, 2);
    for (std::string_view letter : {"62", "61", "73", "65", "36", "34"})
      if (code == letter) return true;
  }
  return false;
}

// True when the line cannot hold a value the walk would extract, decided without parsing it: a
// string is never longer decoded than written, so only a line longer than txt_t can hold a long
// text; a binary value is always marked by the name or type "base64", which is written out
// unless a "\u" escape stands for one of its characters.
bool NothingToExtract(std::string_view line, int64_t txt_t) {
  if (txt_t < 0 || line.size() > static_cast<uint64_t>(txt_t)) return false;
  if (line.find("base64") != std::string_view::npos) return false;
  return !EscapedBase64Letter(line);
}

// ---- writing a parsed line back -------------------------------------------------------------

constexpr int64_t kExactInt = int64_t{1} << 53;

void WriteElement(std::string& out, simdjson::dom::element e, const Replacements& repl);

void WriteString(std::string& out, std::string_view s, const Replacements& repl) {
  if (!repl.empty()) {
    auto it = std::lower_bound(repl.begin(), repl.end(), s.data(),
                               [](const auto& r, const char* p) { return r.first < p; });
    if (it != repl.end() && it->first == s.data()) {
      // Replacements may hold bytes cut out of a character: the base writer turns those into
      // U+FFFD.
      AppendJsonString(out, it->second);
      return;
    }
  }
  AppendJsonString(out, s, /*known_valid=*/true);  // simdjson checked the line's UTF-8
}

void WriteElement(std::string& out, simdjson::dom::element e, const Replacements& repl) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      simdjson::dom::object o;
      o = e.get_object().value_unsafe();
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      members.reserve(o.size());
      for (auto kv : o) members.emplace_back(kv.key, kv.value);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < members.size(); ++i) {
        // Of repeated keys the last one counts.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, members[i].first, /*known_valid=*/true);
        out += ':';
        WriteElement(out, members[i].second, repl);
      }
      out += '}';
      return;
    }
    case T::ARRAY: {
      simdjson::dom::array a;
      a = e.get_array().value_unsafe();
      out += '[';
      bool first = true;
      for (auto v : a) {
        if (!first) out += ',';
        first = false;
        WriteElement(out, v, repl);
      }
      out += ']';
      return;
    }
    case T::STRING: {
      std::string_view s;
      s = e.get_string().value_unsafe();
      WriteString(out, s, repl);
      return;
    }
    case T::INT64: {
      int64_t v = 0;
      v = e.get_int64().value_unsafe();
      if (v > -kExactInt && v < kExactInt) {
        out += std::to_string(v);
      } else {
        out += FormatDouble(static_cast<double>(v));
      }
      return;
    }
    case T::UINT64: {
      uint64_t v = 0;
      v = e.get_uint64().value_unsafe();
      if (v < static_cast<uint64_t>(kExactInt)) {
        out += std::to_string(v);
      } else {
        out += FormatDouble(static_cast<double>(v));
      }
      return;
    }
    case T::DOUBLE: {
      double v = 0;
      v = e.get_double().value_unsafe();
      out += FormatDouble(v);
      return;
    }
    case T::BOOL: {
      bool v = false;
      v = e.get_bool().value_unsafe();
      out += v ? "true" : "false";
      return;
    }
    case T::NULL_VALUE:
      out += "null";
      return;
  }
}

// Integers that a double cannot hold exactly are written as the double they read as, like every
// other number of a rewritten line. False when a number is out of a double's range (the line is
// then not JSON this sanitizer rewrites).
bool NormalizeNumbers(Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (auto& e : v)
        if (!NormalizeNumbers(e)) return false;
      return true;
    case Json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      if (i <= -kExactInt || i >= kExactInt) v = static_cast<double>(i);
      return true;
    }
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u >= static_cast<uint64_t>(kExactInt)) v = static_cast<double>(u);
      return true;
    }
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    default:
      return true;
  }
}

void SanitizeSlowly(std::string_view text, int line, blobStore* store, int64_t bin_t, int64_t txt_t,
                    std::vector<Attachment>& atts, std::string& out) {
  auto parsed = ParseJson(text, "line");
  if (!parsed.ok() || !NormalizeNumbers(*parsed)) return;
  sanitizeValue(*parsed, line, store, bin_t, txt_t, atts);
  if (!atts.empty()) out = WriteJson(*parsed, JsonStyle::kCompact);
}

// ---- the transcript ---------------------------------------------------------------------------

// Output is only built once a line changes: until then it would equal the file (apart from line
// endings), and an unchanged transcript is pushed as the file itself.
class Output {
 public:
  Output(int fd, const std::string& path, int64_t size_hint)
      : fd_(fd), path_(path), size_hint_(size_hint) {}

  bool building() const { return building_; }
  std::string& data() { return out_; }

  // Starts the output with the lines before offset, read again from the file.
  Status Start(int64_t offset) {
    building_ = true;
    out_.reserve(static_cast<size_t>(std::max(size_hint_, offset)) + 4096);
    if (offset == 0) return Ok();
    std::string prefix;
    prefix.resize(static_cast<size_t>(offset));
    size_t got = 0;
    while (got < prefix.size()) {
      ssize_t k = ::pread(fd_, prefix.data() + got, prefix.size() - got, static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return SysErr("read " + path_ + ": " + ErrnoText(errno), errno);
      if (k == 0)
        return Err(ErrorCode::kInternal, "read " + path_ + ": file shrank while being read");
      got += static_cast<size_t>(k);
    }
    // Every line of the prefix ends in "\n"; drop the "\r" before each.
    const char* p = prefix.data();
    const char* end = p + prefix.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) nl = end;
      const char* stop = (nl > p && nl[-1] == '\r') ? nl - 1 : nl;
      out_.append(p, stop);
      out_ += '\n';
      p = nl + 1;
    }
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
  int64_t size_hint_;
  bool building_ = false;
  std::string out_;
};

}  // namespace

// ---- records ----------------------------------------------------------------------------------

OrderedJson AttachmentJson(const Attachment& a) {
  OrderedJson j = OrderedJson::object();
  j["ref"] = a.ref;
  j["sha256"] = a.sha256;
  j["bytes"] = a.bytes;
  if (!a.media_type.empty()) j["media_type"] = a.media_type;
  j["encoding"] = a.encoding;
  j["kind"] = a.kind;
  if (a.truncated) j["truncated"] = true;
  j["line"] = a.line;
  return j;
}

OrderedJson ManifestJson(const Manifest& m) {
  OrderedJson j = OrderedJson::object();
  j["sid"] = m.sid;
  OrderedJson list = OrderedJson::array();
  for (const auto& a : m.attachments) list.push_back(AttachmentJson(a));
  j["attachments"] = std::move(list);
  return j;
}

std::string WriteManifest(const Manifest& m) {
  return WriteJson(ManifestJson(m), JsonStyle::kCompact);
}

Result<Attachment> AttachmentFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "attachment: not a JSON object");
  Attachment a;
  long long bytes = 0, line = 0;
  KEST_TRY(ReadString(j, "ref", a.ref));
  KEST_TRY(ReadString(j, "sha256", a.sha256));
  KEST_TRY(ReadInt(j, "bytes", bytes));
  KEST_TRY(ReadString(j, "media_type", a.media_type));
  KEST_TRY(ReadString(j, "encoding", a.encoding));
  KEST_TRY(ReadString(j, "kind", a.kind));
  KEST_TRY(ReadBool(j, "truncated", a.truncated));
  KEST_TRY(ReadInt(j, "line", line));
  a.bytes = bytes;
  a.line = static_cast<int>(line);
  return a;
}

Result<Manifest> ManifestFromJson(const Json& j) {
  if (!j.is_object()) return Err(ErrorCode::kInvalid, "manifest: not a JSON object");
  Manifest m;
  KEST_TRY(ReadString(j, "sid", m.sid));
  auto it = j.find("attachments");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array())
      return Err(ErrorCode::kInvalid, "manifest: key \"attachments\" is not an array");
    for (const auto& e : *it) {
      KEST_ASSIGN(Attachment a, AttachmentFromJson(e));
      m.attachments.push_back(std::move(a));
    }
  }
  return m;
}

// ---- extraction -------------------------------------------------------------------------------

std::string extractBinary(std::string_view text, std::string_view media_type, int line,
                          blobStore* store, std::vector<Attachment>& attachments) {
  // Canonical standard base64 is kept decoded; anything else (empty included) as its own bytes.
  Result<std::string> decoded = Base64DecodeStrict(text);
  bool canonical = !text.empty() && decoded.ok();
  std::string_view blob = canonical ? std::string_view(*decoded) : text;
  std::string d = Sha256Hex(blob);
  if (store != nullptr) (void)store->put(d, blob);
  Attachment a;
  a.ref = d;
  a.sha256 = d;
  a.bytes = static_cast<int64_t>(blob.size());
  a.media_type = std::string(media_type);
  a.encoding = canonical ? "base64" : "raw";
  a.kind = "binary";
  a.line = line;
  attachments.push_back(std::move(a));
  return d;
}

std::string extractText(std::string_view text, int line, blobStore* store,
                        std::vector<Attachment>& attachments) {
  std::string d = Sha256Hex(text);
  if (store != nullptr) (void)store->put(d, text);
  Attachment a;
  a.ref = d;
  a.sha256 = d;
  a.bytes = static_cast<int64_t>(text.size());
  a.media_type = "text/plain";
  a.encoding = "raw";
  a.kind = "text";
  a.truncated = true;
  a.line = line;
  attachments.push_back(std::move(a));
  std::string marker =
      Sprintf("\n\u2026[kest truncated %zu bytes ref=%s]\u2026\n", text.size(), d.c_str());
  if (text.size() <= kTextHead + kTextTail) return std::string(text) + marker;
  std::string out;
  out.reserve(kTextHead + marker.size() + kTextTail);
  out.append(text.substr(0, kTextHead));
  out += marker;
  out.append(text.substr(text.size() - kTextTail));
  return out;
}

void sanitizeValue(Json& value, int line, blobStore* store, int64_t bin_t, int64_t txt_t,
                   std::vector<Attachment>& attachments) {
  NlohmannView view;
  Walk(view, &value, Ctx{line, store, bin_t, txt_t, &attachments});
}

Result<SanitizeResult> sanitizeTranscript(const std::string& path, blobStore* store, int64_t bin_t,
                                          int64_t txt_t, Titles* titles) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open " + path + ": " + ErrnoText(errno), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  int64_t size_hint = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  SanitizeResult res;
  const int failures_before = store != nullptr ? store->failures : 0;
  Output out(fd, path, size_hint);
  LineReader reader(fd, path, kMaxLine);
  simdjson::dom::parser parser;
  std::unordered_set<std::string> refs;
  std::vector<Attachment> line_atts;
  Replacements repl;
  std::string rewritten;
  std::optional<TitleScanner> title_scanner;
  if (titles != nullptr) title_scanner.emplace();
  Line line;
  int number = 0;
  for (;;) {
    KEST_ASSIGN(bool more, reader.Next(line));
    if (!more) break;
    ++number;
    if (title_scanner) title_scanner->Line(line.text, *titles);
    bool replaced = false;
    if (Longer(line.text, bin_t) && !NothingToExtract(line.text, txt_t)) {
      simdjson::dom::element root;
      line_atts.clear();
      rewritten.clear();
      // The reader keeps padding after every line, so the line is parsed where it lies.
      auto err = parser.parse(line.text.data(), line.text.size(), false).get(root);
      if (!err) {
        repl.clear();
        SimdView view{&repl};
        Walk(view, root, Ctx{number, store, bin_t, txt_t, &line_atts});
        if (!line_atts.empty()) {
          std::sort(repl.begin(), repl.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          WriteElement(rewritten, root, repl);
        }
      } else if (err == simdjson::NUMBER_ERROR) {
        // simdjson refuses integers beyond 64 bits, which are ordinary JSON numbers: read such a
        // line the slow way.
        SanitizeSlowly(line.text, number, store, bin_t, txt_t, line_atts, rewritten);
      }
      if (!line_atts.empty()) {
        if (!out.building()) KEST_TRY(out.Start(line.offset));
        out.data() += rewritten;
        out.data() += '\n';
        replaced = true;
        res.changed = true;
        for (auto& a : line_atts)
          if (refs.insert(a.ref).second) res.attachments.push_back(std::move(a));
      }
    }
    if (!replaced && out.building()) {
      out.data() += line.text;
      out.data() += '\n';
    }
  }
  // A value whose bytes were not kept would be referenced from a transcript that no longer holds
  // it: the transcript must not go to the store.
  if (store != nullptr && store->failures > failures_before) {
    return Wrap(store->last_failure.error(), "keep attachments of " + path);
  }
  if (res.changed) res.data = std::move(out.data());
  return res;
}

}  // namespace kest::syncengine
