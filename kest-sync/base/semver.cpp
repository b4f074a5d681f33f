/*
 * Parses version strings strictly and orders them. ParseSemVer peels off the build part, then the
 * pre-release, and reads what remains as three numbers. CompareSemVer relies on the checks made
 * there, above all that numeric identifiers have no leading zeros.
 */
#include "base/semver.h"

#include <algorithm>

namespace kest {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<uint64_t> Number(std::string_view s) {
  // Eighteen digits fit in 64 bits; leading zeros are not semantic versions.
  if (!AllDigits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Keeps empty pieces, so "1..2" yields an empty middle one that Ident and Number then refuse.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view s) {
  // The build part goes first because it may itself contain a dash, as in "1.0.0+a-b".
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Split(s.substr(plus + 1), '.'))
      if (!Ident(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  // Cuts at the first dash only; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : Split(s.substr(dash + 1), '.')) {
      // Numeric identifiers follow the rules of Number, so "01" is refused while "0a" passes.
      if (!Ident(id) || (AllDigits(id) && !Number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = Split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = Number(core[0]), b = Number(core[1]), c = Number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" sorts before "10" with no
      // conversion.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal the shorter list comes first: 1.0.0-alpha precedes
  // 1.0.0-alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

bool NewerVersion(std::string_view candidate, std::string_view current) {
  auto a = ParseSemVer(candidate), b = ParseSemVer(current);
  return a && b && CompareSemVer(*a, *b) > 0;
}

}  // namespace kest
