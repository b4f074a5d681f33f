// JSON reading (nlohmann/json, wrapped so nothing throws) and the system's own writer.
//
// The writer's rules: "<", ">" and "&" as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each
// invalid UTF-8 byte as \ufffd; integers keep their digits; other numbers in the shortest form that
// reads back to the same double. Keys come out in the order the value holds them: build records
// with OrderedJson in their table's order, and objects built key by key with Json (a sorted map,
// so byte order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest {

using Json = nlohmann::json;                 // objects keep keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

enum class JsonStyle {
  kCompact,   // store records: no blanks
  kIndented,  // two blanks per level, no final newline
};

std::string WriteJson(const Json& v, JsonStyle style);
std::string WriteJson(const OrderedJson& v, JsonStyle style);

// Parses text; errors read "<what>: <cause>" with what naming the input (usually a path).
Result<Json> ParseJson(std::string_view text, std::string_view what);
Result<OrderedJson> ParseOrderedJson(std::string_view text, std::string_view what);

// Parses text that must be a JSON object.
Result<Json> ParseJsonObject(std::string_view text, std::string_view what);

// Field readers with the tolerance of the system's readers: a missing key or null leaves the
// output as it was (empty); a value of the wrong type is an error naming the key.
Status ReadString(const Json& obj, std::string_view key, std::string& out);
Status ReadInt(const Json& obj, std::string_view key, long long& out);
Status ReadBool(const Json& obj, std::string_view key, bool& out);

// Shortest text that reads back to the same double, plain decimal between 1e-6 and 1e21.
std::string FormatDouble(double d);

// Appends s as a JSON string literal with the writer's escaping rules. Text a parser has already
// checked to be valid UTF-8 may say so (known_valid) and skip the check.
void AppendJsonString(std::string& out, std::string_view s, bool known_valid = false);

// Converts a sorted Json value to an OrderedJson value with the same (byte) key order.
OrderedJson ToOrdered(const Json& v);

}  // namespace kest
