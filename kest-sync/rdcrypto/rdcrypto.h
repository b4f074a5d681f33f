// The tenant key, the pairing string that carries it to a new device, and sealing of secrets with
// it (AES-256-GCM), so that only the tenant's devices can open what the server stores for them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kest::rdcrypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// AES-256 in Galois/Counter Mode with 12-byte nonces and 16-byte tags, no associated data.
class Gcm {
 public:
  // ciphertext followed by the tag.
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const;
  // Fails with "cipher: message authentication failed" when the text or tag was changed or the
  // key is another one.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  friend Result<Gcm> newGCM(std::string_view key);
  explicit Gcm(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

Result<Gcm> newGCM(std::string_view key);

// Base64 (standard, padded) of nonce + ciphertext + tag, with a fresh random nonce each time.
Result<std::string> Seal(std::string_view key, std::string_view plaintext);
Result<std::string> Open(std::string_view key, std::string_view sealed);

// The 32-byte key stored in path as 64 hexadecimal characters.
Result<std::string> ReadTenantKey(const std::string& path);
// Writes the key as 64 lowercase hexadecimal characters, mode 0600 (directory 0700).
Status WriteTenantKey(const std::string& path, std::string_view key);
// The stored key, or a new random one written to path when the file does not exist.
Result<std::string> LoadOrCreateTenantKey(const std::string& path);

// (server code, key hex): splits "<code>.<64 hex>" at its last '.'; any other text is the code
// whole (trimmed) with an empty key text.
std::pair<std::string, std::string> SplitPairingString(std::string_view typed);
std::string FormatPairingString(std::string_view code, std::string_view key);

// An even number of hexadecimal digits (either case).
bool isHex(std::string_view s);

}  // namespace kest::rdcrypto
