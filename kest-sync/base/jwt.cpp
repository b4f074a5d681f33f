/*
 * Cuts a compact token into its encoded segments and decodes them one at a time, without verifying
 * the signature.
 */
#include "base/jwt.h"

#include "base/crypto.h"

namespace kest {

std::optional<JwtSegments> SplitJwt(std::string_view token) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::nullopt;
  // The segments are views into token's buffer, which must outlive them; they may be empty, as in
  // "a..c".
  JwtSegments s;
  s.header = token.substr(0, d1);
  s.payload = token.substr(d1 + 1, d2 - d1 - 1);
  s.signature = token.substr(d2 + 1);
  s.signing_input = token.substr(0, d2);
  return s;
}

Result<std::string> DecodeJwtPart(std::string_view segment) {
  if (segment.find('=') != std::string_view::npos)
    return Err(ErrorCode::kInvalid, "padding in a token part");
  return Base64UrlDecode(segment);
}

}  // namespace kest
