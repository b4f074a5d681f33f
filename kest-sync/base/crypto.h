// Hashing, randomness and hexadecimal helpers over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kest {

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental SHA-256, for hashing streams without holding them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  Sha256Digest Final();

 private:
  void* ctx_;
};

Sha256Digest Sha256Of(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Bytes from the operating system's cryptographically secure source. Aborts if it fails: no
// caller can go on safely without randomness.
std::string RandomBytes(size_t n);

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);      // URL-safe alphabet, no padding
Result<std::string> Base64Decode(std::string_view text);  // standard alphabet, padded
// The same, and only for the one text Base64Encode gives for the bytes (unused bits zero).
Result<std::string> Base64DecodeStrict(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);  // URL-safe, padding optional

// Equality that takes the same time wherever the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kest
