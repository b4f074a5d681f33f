/*
 * Turns byte strings into digests, authentication codes, random bytes and hex or base64 text, with
 * OpenSSL doing the cryptography. The one-shot hash functions run through the incremental Sha256
 * object. The base64 entry points are thin choices over one shared encoder and one shared decoder,
 * which take the alphabet and the padding rules as arguments. Malformed text comes back as a
 * kInvalid error, while a failing random source ends the process.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kest {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// One use per object: the context is finalised here and not set up again, so neither Update nor
// Final may follow.
Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256Of(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("kest-sync: secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
  // index. 0xAF splits into 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  // -1 marks a character that is no hex digit and must be caught before the halves are combined.
  // Both cases are accepted: "4a" and "4A" give 4 << 4 | 10 = 0x4A.
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return Err(ErrorCode::kInvalid, "hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return Err(ErrorCode::kInvalid, "hex: invalid byte");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes. Three
  // bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, indexes 19, 22, 5 and 46,
  // so "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Letter values of an alphabet; 0xFF for bytes outside it.
struct DecodeTable {
  unsigned char v[256];
  constexpr explicit DecodeTable(const char* alphabet) : v() {
    // Letter values stop at 63, so bit 0x80 is set in the 0xFF marker alone, and Decode can test a
    // whole group by OR-ing its values.
    for (int i = 0; i < 256; ++i) v[i] = 0xFF;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kStdTable(kStd);
constexpr DecodeTable kUrlTable(kUrl);

// Runs once a group is known to hold a bad byte, and rescans from the start to name the first one.
// '=' is outside the alphabet too: "T===" loses two as padding and fails at byte 1.
Error BadByte(std::string_view in, const DecodeTable& t) {
  size_t i = 0;
  while (i < in.size() && t.v[static_cast<unsigned char>(in[i])] != 0xFF) ++i;
  return Err(ErrorCode::kInvalid, "illegal base64 data at input byte " + std::to_string(i));
}

// Up to two '=' at the end are padding. strict also wants the bits the last letter carries
// beyond the last byte to be zero, so that only one text decodes to given bytes.
Result<std::string> Decode(std::string_view in, const DecodeTable& t, bool require_pad,
                           bool strict) {
  size_t n = in.size();
  size_t pad = 0;
  while (n > 0 && in[n - 1] == '=' && pad < 2) {
    --n;
    ++pad;
  }
  if (require_pad && (in.size() % 4 != 0))
    return Err(ErrorCode::kInvalid, "illegal base64 data: bad length");
  // A single letter left over carries 6 bits, too few for a byte.
  if (n % 4 == 1) return Err(ErrorCode::kInvalid, "illegal base64 data: bad length");
  // Where padding is optional it must still complete the group if present: "TQ" and "TQ==" pass,
  // "TQ=" does not.
  if (pad > 0 && (n + pad) % 4 != 0)
    return Err(ErrorCode::kInvalid, "illegal base64 data: bad padding");
  size_t full = n / 4, rest = n % 4;
  // Two leftover letters give one byte, three give two: "TWFuTQ==" has n = 6, so 3 + 1 = 4 bytes.
  std::string out(full * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto* src = reinterpret_cast<const unsigned char*>(in.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Whole groups go through the table four letters at a time; an invalid one has the high bit.
  for (size_t g = 0; g < full; ++g, src += 4, dst += 3) {
    unsigned a = t.v[src[0]], b = t.v[src[1]], c = t.v[src[2]], d = t.v[src[3]];
    if ((a | b | c | d) & 0x80) return BadByte(in, t);
    unsigned v = a << 18 | b << 12 | c << 6 | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  if (rest == 2) {
    unsigned a = t.v[src[0]], b = t.v[src[1]];
    if ((a | b) & 0x80) return BadByte(in, t);
    // The second letter gives its top two bits to the byte and has four to spare. In "TR==" R is
    // 17, spare bits 0001, so strict refuses it; otherwise it decodes to "M", just as "TQ==" does.
    if (strict && (b & 0xF))
      return Err(ErrorCode::kInvalid, "illegal base64 data at input byte " + std::to_string(n - 1));
    dst[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    unsigned a = t.v[src[0]], b = t.v[src[1]], c = t.v[src[2]];
    if ((a | b | c) & 0x80) return BadByte(in, t);
    if (strict && (c & 0x3))
      return Err(ErrorCode::kInvalid, "illegal base64 data at input byte " + std::to_string(n - 1));
    unsigned v = a << 18 | b << 12 | c << 6;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrl, false); }
Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, kStdTable, true, false);
}
Result<std::string> Base64DecodeStrict(std::string_view text) {
  return Decode(text, kStdTable, true, true);
}
Result<std::string> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlTable, false, false);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both inputs, so the sizes must match before it runs.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kest
