/*
 * Tables of inputs and exact outputs for the text helpers, then for the Base64, hex, hashing and
 * comparison functions. Error texts are compared in full, including the byte position they name,
 * so a change of wording or of the reported position fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/crypto.h"
#include "base/text.h"

namespace kest {
namespace {

TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"my laptop", R"("my laptop")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"nl\n\t", R"("nl\n\t")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xd0\x96", "\"\xd0\x96\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input: " << c.in;
}

TEST(Text, NfcComposesAndLeavesInvalidAlone) {
  EXPECT_EQ(Nfc("e\xcc\x81"), "\xc3\xa9");  // e + combining acute -> é
  EXPECT_EQ(Nfc("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(Nfc("plain/ascii"), "plain/ascii");
  // Invalid UTF-8 comes back byte for byte instead of being repaired or refused.
  EXPECT_EQ(Nfc("bad\xff"), "bad\xff");
}

// The refused inputs are, in order, an overlong NUL, the surrogate U+D800, a value just above
// U+10FFFF and a sequence missing its last byte.
TEST(Text, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));
}

// Zero parts are dropped in front but kept once a larger unit is present, so an hour is "1h0m0s".
// The INT64_MIN row covers the value whose negation does not fit in int64_t.
TEST(Text, DurationGoStyle) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0s"},
               {20, "20ms"},
               {850, "850ms"},
               {1234, "1.234s"},
               {1500, "1.5s"},
               {30000, "30s"},
               {90000, "1m30s"},
               {60500, "1m0.5s"},
               {3600000, "1h0m0s"},
               {-2000, "-2s"},
               {INT64_MIN, "-2562047788015h12m55.808s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ms), c.want) << c.ms;
}

TEST(Text, HttpStatusText) {
  EXPECT_EQ(HttpStatusText(404), "Not Found");
  EXPECT_EQ(HttpStatusText(431), "Request Header Fields Too Large");
  // A code without a known phrase gives an empty string.
  EXPECT_EQ(HttpStatusText(299), "");
}

TEST(Crypto, CodecsRoundTripAndReject) {
  // Lengths 0 to 3 cover each padding case: one byte needs "==", two need "=", three need none.
  // The last string has a zero byte in the middle, which must not end it.
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\x00\xfe", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(s)), s);
    EXPECT_EQ(*HexDecode(HexEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // The bits 111110 111111 1111 plus two zero bits give 62, 63 and 60, so both letters that differ
  // from plain Base64 appear, and no padding is added.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64Decode("Zm9vYg=").ok());
  EXPECT_FALSE(Base64Decode("Zm9v!g==").ok());
  EXPECT_FALSE(HexDecode("abc").ok());

  // Strict decoding takes only the text Base64Encode gives; the plain decoder also takes texts
  // whose last letter carries stray low bits. "" in a column: the text is refused.
  struct Case {
    std::string text, plain, strict, error;
  } cases[] = {
      {"Zm9vYg==", "foob", "foob", ""},
      {"Zm9vYmE=", "fooba", "fooba", ""},
      {"Zm9vYh==", "foob", "", "illegal base64 data at input byte 5"},
      {"Zm9vYmF=", "fooba", "", "illegal base64 data at input byte 6"},
      {"Zm9vYg=", "", "", "illegal base64 data: bad length"},
      {"Zm9v!g==", "", "", "illegal base64 data at input byte 4"},
      {"Zm9vY===", "", "", "illegal base64 data at input byte 5"},
      {"Zm9v-g==", "", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    // In "Zm9vYh==" the 'h' is 33, binary 100001. Its top two bits finish the byte 'b' and the low
    // four, 0001, are left over: the plain decoder drops them, the strict one refuses the text and
    // names byte 5.
    auto plain = Base64Decode(c.text);
    auto strict = Base64DecodeStrict(c.text);
    EXPECT_EQ(plain.ok() ? *plain : "", c.plain) << c.text;
    EXPECT_EQ(strict.ok() ? *strict : "", c.strict) << c.text;
    EXPECT_EQ(strict.message(), c.error) << c.text;
  }
  // Padding is optional here: the encoder leaves it out, the decoder accepts it.
  EXPECT_EQ(*Base64UrlDecode("-_8="), "\xfb\xff");
  EXPECT_EQ(Base64UrlDecode("-_+").message(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace kest
