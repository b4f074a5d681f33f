/*
 * Picks named elements out of an XML text by scanning for tags, and converts between raw and plain
 * text. Elements repeatedly asks FindOpen for the next start tag, pairs it with the nearest
 * matching end tag and returns views into the caller's document. Text takes the first of those
 * views and passes it to Decode, which copies it while resolving references through DecodeRef and
 * AppendUtf8. Escape is the opposite direction. No state is kept between calls, and malformed
 * input shortens the result or is copied through instead of raising an error.
 */
#include "objstore/xml.h"

#include <charconv>
#include <cstdint>

namespace kest::objstore::xml {

namespace {

// Where the start tag of tag begins at or after from, and where its content starts; npos when
// none. `self_closing` tells <tag/>.
struct Open {
  size_t at = std::string_view::npos;
  size_t content = 0;
  bool self_closing = false;
};

Open FindOpen(std::string_view doc, std::string_view tag, size_t from) {
  while (from < doc.size()) {
    size_t lt = doc.find('<', from);
    if (lt == std::string_view::npos) break;
    size_t name_end = lt + 1 + tag.size();
    // When '<' is the last character, lt + 1 equals doc.size(), which compare still accepts. The
    // second test guards the read of doc[name_end].
    if (doc.compare(lt + 1, tag.size(), tag) == 0 && name_end < doc.size()) {
      char c = doc[name_end];
      // The name must end here: searching for "Key" in "<KeyCount>" finds 'C' at this place and
      // moves on.
      if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        size_t gt = doc.find('>', name_end);
        // With no '>' in the rest of the document, no later start tag can be complete either.
        if (gt == std::string_view::npos) break;
        Open o;
        o.at = lt;
        o.content = gt + 1;
        o.self_closing = doc[gt - 1] == '/';
        return o;
      }
    }
    from = lt + 1;
  }
  return Open{};
}

// Expects a code point already checked by DecodeRef. For example, 233 (0xE9) takes two bytes: 0xC0
// | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the reference "&...;" at the start of s into out; answers its length, 0 when it is
// not one.
size_t DecodeRef(std::string_view s, std::string& out) {
  size_t semi = s.find(';');
  if (semi > 12) return 0;  // npos included: no reference is that long
  std::string_view name = s.substr(1, semi - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : kNamed) {
    if (name == n) {
      out += c;
      return semi + 1;
    }
  }
  // The minimum of two characters makes digits[0] below valid; "&#;" stops here.
  if (name.size() < 2 || name[0] != '#') return 0;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  // from_chars stops at the first bad digit without an error, so "12a" is caught only by comparing
  // end. Overflow of cp shows up in ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Not a character: a NUL, a surrogate half or beyond Unicode.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  AppendUtf8(out, cp);
  return semi + 1;
}

}  // namespace

std::vector<std::string_view> Elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  std::string close = "</" + std::string(tag) + ">";
  size_t from = 0;
  for (;;) {
    Open o = FindOpen(doc, tag, from);
    if (o.at == std::string_view::npos) break;
    if (o.self_closing) {
      // A zero-length view still counts as an item, so an empty element is not mistaken for a
      // missing one.
      out.push_back(doc.substr(o.content, 0));
      from = o.content;
      continue;
    }
    size_t end = doc.find(close, o.content);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(o.content, end - o.content));
    // Resuming after the end tag means that the content of a found element is not searched for
    // further matches.
    from = end + close.size();
  }
  return out;
}

std::optional<std::string> Text(std::string_view doc, std::string_view tag) {
  auto all = Elements(doc, tag);
  if (all.empty()) return std::nullopt;
  return Decode(all.front());
}

std::string Decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw.compare(i, 9, "<![CDATA[") == 0) {
      size_t end = raw.find("]]>", i + 9);
      // An unterminated CDATA section runs to the end of the input; i then lands past raw.size()
      // and the loop ends.
      if (end == std::string_view::npos) end = raw.size();
      out.append(raw.substr(i + 9, end - i - 9));
      i = end + 3;
      continue;
    }
    if (raw[i] == '&') {
      size_t n = DecodeRef(raw.substr(i), out);
      if (n > 0) {
        // Skipping the whole reference prevents a second decoding: after "&amp;" in "&amp;lt;",
        // the scan goes on at "lt;".
        i += n;
        continue;
      }
    }
    // For a rejected reference this copies just the '&', so a valid one later in the same stretch,
    // as in "& &lt;", is still found.
    out += raw[i++];
  }
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works on single bytes; UTF-8 sequences pass through whole, since their bytes are all 0x80 or
  // above and match none of the cases.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kest::objstore::xml
