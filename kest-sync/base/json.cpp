/*
 * Turns JSON values into text and text into values. Both WriteJson overloads walk the tree through
 * one recursive template, which sends strings and keys to AppendJsonString and floats to
 * FormatDouble. Parsing goes through a second template that turns the library's exceptions into
 * Error values carrying the input's name. The field readers share ReadField, which checks a
 * value's type before it is extracted, so the caller's variable changes only on success.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace kest {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Serves both object types, so keys come out in whatever order the container iterates. depth is
// the level of the value itself: its children are indented by depth + 1 and its closing bracket by
// depth, at two blanks a level.
template <typename J>
void WriteValue(std::string& out, const J& v, JsonStyle style, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, fit only in the unsigned type.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatDouble(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      // known_valid stays false here, since a value built in code may hold bytes that no parser
      // has checked.
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      // Without this case the indented style would put a line break between the two brackets of an
      // empty array.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (style == JsonStyle::kIndented) newline(depth + 1);
        WriteValue(out, e, style, depth + 1);
      }
      if (style == JsonStyle::kIndented) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (style == JsonStyle::kIndented) newline(depth + 1);
        AppendJsonString(out, it.key());
        out += style == JsonStyle::kIndented ? ": " : ":";
        WriteValue(out, it.value(), style, depth + 1);
      }
      if (style == JsonStyle::kIndented) newline(depth);
      out += '}';
      return;
    }
  }
}

std::string CleanParseError(const std::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
  std::string msg = e.what();
  // A message without the bracketed prefix is passed on whole.
  if (!msg.empty() && msg[0] == '[') {
    auto end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

template <typename J>
Result<J> Parse(std::string_view text, std::string_view what) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Err(ErrorCode::kInternal, std::string(what) + ": " + CleanParseError(e));
  }
}

}  // namespace

namespace {

// The bytes AppendJsonString must look at: those it escapes, and the lead bytes of sequences it
// may escape or replace. With valid UTF-8 only 0xE2 (U+2028, U+2029) among the high bytes.
struct EscapeTable {
  bool v[256];
  constexpr explicit EscapeTable(bool all_high) : v() {
    for (int i = 0; i < 0x20; ++i) v[i] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) v[c] = true;
    for (int i = 0x80; i < 0x100; ++i) v[i] = all_high || i == 0xE2;
  }
};
constexpr EscapeTable kLookValid(false);
constexpr EscapeTable kLookAny(true);

// The last bytes A8 and A9 differ only in the lowest bit, which the 0xFE mask drops. The length
// test comes first so that a sequence cut short at the end of the text is not read past.
bool IsLineSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 &&
         static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

}  // namespace

// Copies plain stretches in one go. The bytes from run to p are still waiting to be copied, so
// each branch that writes an escape first appends them and then moves run past the input it
// replaced; skipping either step would lose or repeat text.
void AppendJsonString(std::string& out, std::string_view s, bool known_valid) {
  const bool* look = known_valid ? kLookValid.v : kLookAny.v;
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // plain bytes not yet copied, copied at once
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!look[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (IsLineSeparator(p, end)) {
        out.append(run, p);
        // The low bit of the third byte picks the character: A8 gives 0x2028 and A9 gives 0x2029.
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(p[2]) & 1));
        run = p += 3;
        continue;
      }
      // In valid text only the lead byte 0xE2 gets here, and one step is enough because its
      // continuation bytes are not marked in kLookValid.
      size_t len = known_valid ? 1 : Utf8SequenceLength(std::string_view(p, end - p));
      if (len != 0) {
        p += len;
        continue;
      }
      // Steps over a single byte, so each bad byte gets its own replacement and the next one is
      // examined afresh.
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        AppendUnicodeEscape(out, c);  // other controls, '<', '>' and '&'
    }
    run = ++p;
  }
  // Copies the tail after the last escape, which is the whole text when nothing needed escaping.
  out.append(run, end);
  out += '"';
}

// Takes the shortest round-trip digits from to_chars and places the decimal point itself. For
// 1234.5, sci is "1.2345e+03", so digits is "12345", exp is 3 and point is 4, which gives
// "1234.5".
std::string FormatDouble(double d) {
  // JSON has no notation for NaN or the infinities.
  if (std::isnan(d) || std::isinf(d)) return "null";
  // Zero must leave early: it is below 1e-6 and would otherwise come out as "0e+0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char ch : mant)
    if (ch != '.') digits += ch;
  double a = std::fabs(d);
  std::string out = neg ? "-" : "";
  // Exponent form carries an explicit sign and no leading zeros, because stoi has already dropped
  // them: 2.5e-07 becomes "2.5e-7" and 1e21 becomes "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  // For 0.00012 the digits are "12" and exp is -4, so point is -3 and three zeros follow "0.".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    // Pads whole numbers whose digits run out before the point: 1500 has digits "15" and point 4,
    // so two zeros are added.
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string WriteJson(const Json& v, JsonStyle style) {
  std::string out;
  WriteValue(out, v, style, 0);
  return out;
}

std::string WriteJson(const OrderedJson& v, JsonStyle style) {
  std::string out;
  WriteValue(out, v, style, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text, std::string_view what) {
  return Parse<Json>(text, what);
}

Result<OrderedJson> ParseOrderedJson(std::string_view text, std::string_view what) {
  return Parse<OrderedJson>(text, what);
}

Result<Json> ParseJsonObject(std::string_view text, std::string_view what) {
  auto v = ParseJson(text, what);
  if (!v.ok()) return v;
  if (!v->is_object()) return Err(ErrorCode::kInvalid, std::string(what) + ": not a JSON object");
  return v;
}

namespace {
// A non-object obj is treated like a missing key: the call succeeds and the output is left alone.
// check must run before get, because extracting a mismatched type throws.
template <typename Check, typename Get>
Status ReadField(const Json& obj, std::string_view key, const char* want, Check check, Get get) {
  if (!obj.is_object()) return Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!check(*it))
    return Err(ErrorCode::kInvalid, "json: key \"" + std::string(key) + "\" is not " + want);
  get(*it);
  return Ok();
}
}  // namespace

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  return ReadField(
      obj, key, "a string", [](const Json& j) { return j.is_string(); },
      [&](const Json& j) { out = j.get<std::string>(); });
}

// The test looks at how the number was parsed, not at its value: 3 is accepted, but 3.0 is a float
// and is refused.
Status ReadInt(const Json& obj, std::string_view key, long long& out) {
  return ReadField(
      obj, key, "an integer", [](const Json& j) { return j.is_number_integer(); },
      [&](const Json& j) { out = j.get<long long>(); });
}

Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  return ReadField(
      obj, key, "a boolean", [](const Json& j) { return j.is_boolean(); },
      [&](const Json& j) { out = j.get<bool>(); });
}

// Rebuilds the tree recursively. Json iterates its keys in sorted order and OrderedJson keeps
// insertion order, so the sorted order carries over at each level.
OrderedJson ToOrdered(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToOrdered(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& e : v) a.push_back(ToOrdered(e));
      return a;
    }
    case nlohmann::json::value_t::string:
      return OrderedJson(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return OrderedJson(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return OrderedJson(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return OrderedJson(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return OrderedJson(v.get<double>());
    // Null, binary and discarded values all become null, as they do in the writer.
    default:
      return OrderedJson();
  }
}

}  // namespace kest
