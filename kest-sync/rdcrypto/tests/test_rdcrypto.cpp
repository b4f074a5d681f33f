/*
 * Checks sealing, the key file and the pairing string against one fixed key. Sealing is tested by
 * round trips and by changing the sealed bytes one at a time. The file tests work in a temporary
 * directory and look at content and modes as well as at results. Inputs with an expected outcome
 * stand in small case tables, and the loop below each table prints the failing input. Error texts
 * are compared too, so a change of wording in the library shows up here.
 */
#include "rdcrypto/rdcrypto.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "testing/testing.h"

namespace kest::rdcrypto {
namespace {

using kest::testing::FileMode;
using kest::testing::ReadAll;
using kest::testing::TempDir;
using kest::testing::WriteAll;

const std::string kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Needs kKeyHex to be initialised already. Objects in one source file are initialised in the order
// they are defined, so this line must stay below it.
const std::string kKey = *HexDecode(kKeyHex);

std::string ToUpperAscii(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Seal, RoundTripWithFreshNonce) {
  // Covers the empty text, where the update call is skipped, a 17-byte text and a long one. Their
  // raw sizes come to 28, 45 and 5028 bytes.
  for (std::string plain :
       {std::string(), std::string("rustdesk-password"), std::string(5000, 'x')}) {
    auto a = Seal(kKey, plain);
    auto b = Seal(kKey, plain);
    ASSERT_TRUE(a.ok() && b.ok()) << plain.size();
    // Key and text are the same in both calls, so the nonce is what makes the results differ.
    EXPECT_NE(*a, *b) << "nonce reused for size " << plain.size();
    auto raw = Base64Decode(*a);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), kNonceSize + plain.size() + kTagSize);
    // The added blanks and newline check that Open trims its input before decoding it.
    auto back = Open(kKey, "  " + *a + "\n");
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Seal, OpenRejectsTamperingWrongKeyAndBadText) {
  auto sealed = Seal(kKey, "secret");
  ASSERT_TRUE(sealed.ok());
  std::string raw = *Base64Decode(*sealed);
  // One byte changed anywhere (nonce, ciphertext or tag) fails authentication.
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    // XOR with 1 flips the lowest bit, so the byte is sure to differ. "secret" seals to 12 + 6 +
    // 16 = 34 bytes, and each of them gets its turn.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = Open(kKey, Base64Encode(bad));
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.message(), "cipher: message authentication failed") << "byte " << i;
  }
  // This key has the right length, so it passes newGCM and the refusal has to come from the tag
  // check.
  auto other = Open(std::string(32, '\x01'), *sealed);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "cipher: message authentication failed");

  // The first two rows decode properly but give 5 and 0 bytes, fewer than a nonce. The last two
  // fail in the decoder: one has characters outside the alphabet, the other is three characters
  // without padding.
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {Base64Encode("short"), "rdcrypto: ciphertext too short"},
      {"", "rdcrypto: ciphertext too short"},
      {"not base64 at all!", "rdcrypto: bad base64: "},
      {"abc", "rdcrypto: bad base64: "},
  };
  for (const auto& c : cases) {
    auto r = Open(kKey, c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(StartsWith(r.message(), c.want_prefix)) << c.text << " -> " << r.message();
  }
}

TEST(Seal, ShortKeyFailsEverywhere) {
  std::string k31(31, 'k');
  const std::string want = "rdcrypto: key must be 32 bytes, got 31";
  EXPECT_EQ(newGCM(k31).message(), want);
  EXPECT_EQ(Seal(k31, "x").message(), want);
  // The text is sealed with the good key, which leaves the short key as the one thing wrong.
  EXPECT_EQ(Open(k31, *Seal(kKey, "x")).message(), want);
  TempDir d;
  EXPECT_EQ(WriteTenantKey(d.Sub("tenant.key"), k31).message(),
            "rdcrypto: refusing to write 31-byte key (want 32)");
  EXPECT_FALSE(PathExists(d.Sub("tenant.key")));
}

TEST(TenantKey, FileFormsAndModes) {
  TempDir d;
  // Neither home nor sub exists yet, so the write has to create both.
  std::string path = d.Sub("home/sub/tenant.key");
  ASSERT_TRUE(WriteTenantKey(path, kKey).ok());
  // The file holds the 64 digits and nothing else, without a closing newline.
  EXPECT_EQ(ReadAll(path), kKeyHex);
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(d.Sub("home/sub")), 0700);
  EXPECT_EQ(*ReadTenantKey(path), kKey);

  std::string hex = HexEncode(kKey);
  // Whitespace around the digits and upper case are accepted. 62 digits decode to 31 bytes and 66
  // to 33, which fail on length, while "zz" and the odd count of 63 digits fail in decoding.
  struct Case {
    std::string content;
    std::string want_error;  // "" = reads back as kKey
  } cases[] = {
      {hex + "\n", ""},
      {"  " + ToUpperAscii(hex) + "\r\n", ""},
      {hex.substr(0, 62), "rdcrypto: tenant key must be 32 bytes, got 31"},
      {hex + "00", "rdcrypto: tenant key must be 32 bytes, got 33"},
      {"zz" + hex.substr(2), "rdcrypto: tenant key not hex: "},
      {hex.substr(1), "rdcrypto: tenant key not hex: "},
  };
  for (const auto& c : cases) {
    WriteAll(path, c.content);
    auto k = ReadTenantKey(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(k.ok()) << c.content << ": " << k.message();
      EXPECT_EQ(*k, kKey) << c.content;
    } else {
      ASSERT_FALSE(k.ok()) << c.content;
      EXPECT_TRUE(StartsWith(k.message(), c.want_error)) << c.content << " -> " << k.message();
      // The bad rows all contain this 20-digit stretch of the key, so an error message that quoted
      // the file content would be caught.
      EXPECT_EQ(k.message().find(hex.substr(2, 20)), std::string::npos) << "key text leaked";
    }
  }
}

TEST(TenantKey, LoadOrCreate) {
  TempDir d;
  std::string path = d.Sub("h/tenant.key");
  auto a = LoadOrCreateTenantKey(path);
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(FileMode(path), 0600);
  auto b = LoadOrCreateTenantKey(path);
  ASSERT_TRUE(b.ok());
  // The second call must read the stored key; a newly drawn one would differ.
  EXPECT_EQ(*a, *b);
  // A broken file is an error, never silently replaced (that would lock out every sealed secret).
  WriteAll(path, "garbage");
  EXPECT_FALSE(LoadOrCreateTenantKey(path).ok());
  EXPECT_EQ(ReadAll(path), "garbage");
  // Absence alone is reported unchanged by the plain reader.
  auto missing = ReadTenantKey(d.Sub("none/tenant.key"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(PairingString, SplitAndFormat) {
  std::string hex = HexEncode(kKey);
  // Each row gives the typed text and the two parts expected from it. Rows with 63 digits, or with
  // a "g" as the last one, keep the whole text as the code. A blank inside the code stays, and a
  // text that starts with the dot gives an empty code.
  struct Case {
    std::string typed, code, key;
  } cases[] = {
      {"ABCD-EFGH." + hex, "ABCD-EFGH", hex},
      {"  ABCD-EFGH." + hex + "\n", "ABCD-EFGH", hex},
      {"a.b.c." + ToUpperAscii(hex), "a.b.c", ToUpperAscii(hex)},
      {"ABCD-EFGH." + hex.substr(1), "ABCD-EFGH." + hex.substr(1), ""},
      {"ABCD-EFGH." + hex.substr(0, 63) + "g", "ABCD-EFGH." + hex.substr(0, 63) + "g", ""},
      {"ABCD-EFGH", "ABCD-EFGH", ""},
      {" abcd efgh ", "abcd efgh", ""},
      {"." + hex, "", hex},
  };
  for (const auto& c : cases) {
    auto [code, key] = SplitPairingString(c.typed);
    EXPECT_EQ(code, c.code) << c.typed;
    EXPECT_EQ(key, c.key) << c.typed;
  }
  EXPECT_EQ(FormatPairingString("ABCD-EFGH", kKey), "ABCD-EFGH." + hex);
  auto [code, key] = SplitPairingString(FormatPairingString("WXYZ-2345", kKey));
  EXPECT_EQ(code, "WXYZ-2345");
  EXPECT_EQ(*HexDecode(key), kKey);

  // Zero digits count as an even number, so a caller that needs content must check the length
  // itself.
  EXPECT_TRUE(isHex(""));
  EXPECT_TRUE(isHex("0aF9"));
  EXPECT_FALSE(isHex("abc"));
  EXPECT_FALSE(isHex("0g"));
}

}  // namespace
}  // namespace kest::rdcrypto
