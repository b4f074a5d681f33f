// Just enough XML for the store's answers: the text of named elements, entities decoded. The
// answers are flat records (no element nests in one of its own name), so no tree is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::objstore::xml {

// The raw inner text of every <tag>...</tag> (or empty <tag/>) in doc, in order.
std::vector<std::string_view> Elements(std::string_view doc, std::string_view tag);
// The decoded text of the first <tag> in doc; none when there is none.
std::optional<std::string> Text(std::string_view doc, std::string_view tag);
// Replaces the five named entities and numeric character references; CDATA sections are kept
// verbatim. An unknown or malformed reference is left as it stands.
std::string Decode(std::string_view raw);
// Escapes text for an element's content.
std::string Escape(std::string_view text);

}  // namespace kest::objstore::xml
