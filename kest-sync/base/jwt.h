// The compact form of a signed JSON Web Token ("header.payload.signature", each part unpadded
// base64url): splitting it and decoding its parts. What a token must say is the reader's rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest {

struct JwtSegments {
  std::string_view header, payload, signature;  // still encoded
  std::string_view signing_input;               // "header.payload", what the signature covers
};

// The three segments of token; none unless it has exactly two dots.
std::optional<JwtSegments> SplitJwt(std::string_view token);

// One segment's bytes: unpadded base64url ("=" is refused, as the compact form never pads).
Result<std::string> DecodeJwtPart(std::string_view segment);

}  // namespace kest
