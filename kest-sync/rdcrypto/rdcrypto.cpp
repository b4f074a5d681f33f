/*
 * Encrypts short texts with AES-256-GCM through OpenSSL's EVP calls and keeps the key in a
 * hexadecimal file. The free Seal builds a Gcm through newGCM, which checks the key length, draws
 * a nonce, and Base64-encodes nonce, ciphertext and tag as one string. The free Open takes the
 * same steps backwards, so the two must agree on that layout. LoadOrCreateTenantKey is built from
 * ReadTenantKey and WriteTenantKey, and relies on the reader passing a not-found error through
 * unchanged. The pairing string functions work on text alone.
 */
#include "rdcrypto/rdcrypto.h"

#include <openssl/evp.h>

#include <memory>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace kest::rdcrypto {

namespace {

// Lets unique_ptr release the OpenSSL context on every return, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error KeyLength(size_t n) {
  return Err(ErrorCode::kInvalid, Sprintf("rdcrypto: key must be %zu bytes, got %zu", kKeySize, n));
}

}  // namespace

// The constructor of Gcm is private, so the length is checked here before a key gets in. The EVP
// init calls take the key as a bare pointer and read 32 bytes from it whatever its real length.
Result<Gcm> newGCM(std::string_view key) {
  if (key.size() != kKeySize) return KeyLength(key.size());
  return Gcm(std::string(key));
}

Result<std::string> Gcm::Seal(std::string_view nonce, std::string_view plaintext) const {
  // 12 bytes is the IV length OpenSSL assumes for GCM when none is set, and the init call reads
  // that many from the pointer.
  if (nonce.size() != kNonceSize)
    return Err(ErrorCode::kInvalid, "cipher: incorrect nonce length given to GCM");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1)
    return Err(ErrorCode::kInternal, "cipher: cannot initialise AES-256-GCM");
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text need 21 bytes here: 5 of
  // ciphertext and 16 of tag.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // With empty text len stays 0 and the final call still produces a tag, so the result is the 16
  // tag bytes alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1)
    return Err(ErrorCode::kInternal, "cipher: encryption failed");
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return Err(ErrorCode::kInternal, "cipher: encryption failed");
  // The tag exists only once the final call has run, so this order matters.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + plaintext.size()) != 1)
    return Err(ErrorCode::kInternal, "cipher: encryption failed");
  return out;
}

Result<std::string> Gcm::Open(std::string_view nonce, std::string_view sealed) const {
  if (nonce.size() != kNonceSize)
    return Err(ErrorCode::kInvalid, "cipher: incorrect nonce length given to GCM");
  // Also keeps the subtraction below from wrapping round for a text shorter than a tag.
  if (sealed.size() < kTagSize)
    return Err(ErrorCode::kUnauthorized, "cipher: message authentication failed");
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // A copy, because the ctrl call takes a pointer to non-const data.
  std::string tag(sealed.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1)
    return Err(ErrorCode::kInternal, "cipher: cannot initialise AES-256-GCM");
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), o, &len, U(body), static_cast<int>(body.size())) != 1)
    return Err(ErrorCode::kUnauthorized, "cipher: message authentication failed");
  // The expected tag must be set before the final call, which compares it. Until that succeeds,
  // out holds unauthenticated plaintext and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
    return Err(ErrorCode::kUnauthorized, "cipher: message authentication failed");
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view plaintext) {
  KEST_ASSIGN(Gcm gcm, newGCM(key));
  // A nonce must not repeat under one key: GCM loses both secrecy and authentication if it does.
  std::string nonce = RandomBytes(kNonceSize);
  KEST_ASSIGN(std::string sealed, gcm.Seal(nonce, plaintext));
  return Base64Encode(nonce + sealed);
}

Result<std::string> Open(std::string_view key, std::string_view sealed) {
  KEST_ASSIGN(Gcm gcm, newGCM(key));
  auto raw = Base64Decode(TrimSpace(sealed));
  if (!raw.ok()) return Wrap(std::move(raw).error(), "rdcrypto: bad base64");
  // Guards the split below. Between 12 and 27 bytes pass here but leave less than a tag, and
  // Gcm::Open reports those as an authentication failure.
  if (raw->size() < kNonceSize) return Err(ErrorCode::kInvalid, "rdcrypto: ciphertext too short");
  std::string_view all(*raw);
  return gcm.Open(all.substr(0, kNonceSize), all.substr(kNonceSize));
}

Result<std::string> ReadTenantKey(const std::string& path) {
  KEST_ASSIGN(std::string text, ReadFile(path));
  auto key = HexDecode(TrimSpace(text));
  if (!key.ok()) return Wrap(std::move(key).error(), "rdcrypto: tenant key not hex");
  if (key->size() != kKeySize)
    return Err(ErrorCode::kInvalid,
               Sprintf("rdcrypto: tenant key must be %zu bytes, got %zu", kKeySize, key->size()));
  return std::move(key).value();
}

Status WriteTenantKey(const std::string& path, std::string_view key) {
  // Checked before the directory is made, so a wrong length leaves nothing on disk.
  if (key.size() != kKeySize)
    return Err(ErrorCode::kInvalid, Sprintf("rdcrypto: refusing to write %zu-byte key (want %zu)",
                                            key.size(), kKeySize));
  KEST_TRY(MkdirPrivate(DirName(path)));
  return WriteFileAtomic(path, HexEncode(key), 0600);
}

Result<std::string> LoadOrCreateTenantKey(const std::string& path) {
  auto key = ReadTenantKey(path);
  // Only a missing file leads to a new key. A file that cannot be read or decoded is returned as
  // the error it gave.
  if (key.ok() || !IsNotFound(key.error())) return key;
  std::string fresh = RandomBytes(kKeySize);
  // Stored before it is returned, so nothing gets sealed with a key that failed to reach the disk.
  KEST_TRY(WriteTenantKey(path, fresh));
  return fresh;
}

bool isHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

std::pair<std::string, std::string> SplitPairingString(std::string_view typed) {
  std::string s = TrimSpace(typed);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) {
    std::string_view tail = std::string_view(s).substr(dot + 1);
    // Both tests must hold, or a code that merely contains a dot would be cut. "a.b.c." followed
    // by 64 digits gives the code "a.b.c"; with 63 digits the whole text is the code. The digits
    // keep their case.
    if (tail.size() == 2 * kKeySize && isHex(tail)) return {s.substr(0, dot), std::string(tail)};
  }
  return {s, ""};
}

std::string FormatPairingString(std::string_view code, std::string_view key) {
  return std::string(code) + "." + HexEncode(key);
}

}  // namespace kest::rdcrypto
