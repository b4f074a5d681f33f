// JSON: whatever parses writes out in every style as text that parses back to the same value, and
// writing that value again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

template <typename J, typename ParseFn>
void RoundTrip(std::string_view text, ParseFn parse) {
  auto first = parse(text, "fuzz");
  if (!first.ok()) return;
  for (auto style : {kest::JsonStyle::kCompact, kest::JsonStyle::kIndented}) {
    std::string out = kest::WriteJson(static_cast<const J&>(*first), style);
    auto second = parse(out, "written");
    if (!second.ok()) std::abort();
    // NaN cannot come out of the parser, so equality is exact.
    if (*second != *first) std::abort();
    // The text settles after one round: "-0" (written for -0.0) reads back as the integer 0, so
    // only the second writing must reproduce itself.
    std::string again = kest::WriteJson(static_cast<const J&>(*second), style);
    auto third = parse(again, "written again");
    if (!third.ok() || kest::WriteJson(static_cast<const J&>(*third), style) != again) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<kest::Json>(
      text, [](std::string_view t, std::string_view w) { return kest::ParseJson(t, w); });
  RoundTrip<kest::OrderedJson>(
      text, [](std::string_view t, std::string_view w) { return kest::ParseOrderedJson(t, w); });
  auto obj = kest::ParseJsonObject(text, "fuzz");
  if (obj.ok() && !obj->is_object()) std::abort();
  return 0;
}
