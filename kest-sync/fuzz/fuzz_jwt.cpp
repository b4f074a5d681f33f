// JWT verification with a fixed secret. The first byte picks the form: the input as a token, or
// the rest as "header JSON\npayload JSON" signed correctly, so the claim checks are reached too.
// Whatever verifies is then held to the enrolment bounds at a fixed time.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/crypto.h"
#include "server/server.h"

namespace {

constexpr char kSecret[] = "fuzz-secret-0123456789";
constexpr int64_t kNow = 1800000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    size_t nl = rest.find('\n');
    std::string header = rest.substr(0, nl);
    std::string payload = nl == std::string::npos ? "" : rest.substr(nl + 1);
    std::string signing = kest::Base64UrlEncode(header) + "." + kest::Base64UrlEncode(payload);
    token = signing + "." + kest::Base64UrlEncode(kest::HmacSha256(kSecret, signing));
  } else {
    token = rest;
  }

  auto claims = kest::server::verifyKestJWT(token, kSecret, kNow);
  if (!claims.ok()) {
    if (claims.message().empty()) std::abort();
    return 0;
  }
  // A verified token names this issuer and has not expired beyond the allowed skew.
  if (claims->iss != "kest" || claims->exp == 0) std::abort();
  if (claims->exp < kNow - 60) std::abort();
  // The same token under another secret never verifies.
  if (kest::server::verifyKestJWT(token, "another-secret", kNow).ok()) std::abort();

  kest::Status st = kest::server::checkEnrolClaims(*claims, kNow);
  if (st.ok()) {
    if (claims->sub.empty() || claims->jti.empty()) std::abort();
    if (claims->iat > kNow + kest::server::kJwtMaxFutureIat) std::abort();
    int64_t from = std::max(claims->iat, kNow);
    if (claims->exp > from && claims->exp - from > kest::server::kJwtMaxLifetime) std::abort();
  } else if (st.error().code != kest::ErrorCode::kUnauthorized) {
    std::abort();
  }
  return 0;
}
