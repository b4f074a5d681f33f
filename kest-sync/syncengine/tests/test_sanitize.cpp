/*
 * Writes small JSON Lines transcripts to a temporary directory, runs them through
 * sanitizeTranscript, and checks which large values leave the line, what reference or shortened
 * text replaces them, and what lands in the blob store under the value's SHA-256. A rewritten
 * transcript comes back in the result's data beside a list of attachments, which the manifest
 * tests write as JSON and read back. Further down, the blob store is tested alone, including two
 * puts racing for one digest, and so is the line reader with its offsets, line endings and length
 * limit. The sanitizer tests share a fixture whose store lives as long as one test, so its byte
 * counter adds up over several runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "syncengine/blobstore.h"
#include "syncengine/lines.h"
#include "syncengine/sanitize.h"
#include "testing/testing.h"

namespace kest::syncengine {
namespace {

using kest::testing::ReadAll;
using kest::testing::TempDir;
using kest::testing::TestData;
using kest::testing::WriteAll;

// Tests build their values relative to these two limits, so moving a threshold moves the boundary
// cases with it. Some tests also use fixed sizes, such as 9000 characters, which must stay above
// the binary limit and below the text limit.
constexpr int64_t kBin = kBinaryThreshold;
constexpr int64_t kTxt = kTextThreshold;

// A final newline adds no empty entry, but an empty line in the middle does: "a\n\nb\n" gives "a",
// "", "b". A "\r" is kept, so tests can see whether the sanitizer dropped it.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    size_t nl = s.find('\n', p);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(p, nl - p));
    p = nl + 1;
  }
  return out;
}

// Deterministic bytes that are not all alike, so digests differ per seed.
std::string Bytes(size_t n, unsigned seed) {
  std::string b(n, '\0');
  // Unsigned arithmetic wraps by definition, so the same n and seed give the same bytes on every
  // call. Tests rely on that when they call this again to work out an expected digest.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of a generator of this kind repeat after very
    // few steps.
    c = static_cast<char>(x >> 16);
  }
  return b;
}

// Every file below dir, relative.
std::set<std::string> FilesUnder(const std::string& dir, const std::string& rel = "") {
  std::set<std::string> out;
  DIR* d = opendir((dir + "/" + rel).c_str());
  // A directory that does not exist counts as empty, which lets a test ask for the files of a
  // store that never wrote anything.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    // Directories are walked but not listed, so the size of the result is the number of blobs plus
    // whatever else was left lying around.
    if (e->d_type == DT_DIR) {
      auto sub = FilesUnder(dir, r);
      out.insert(sub.begin(), sub.end());
    } else {
      out.insert(r);
    }
  }
  closedir(d);
  return out;
}

// dir_ must be declared before store_, since members are initialised in that order and the store's
// root is a path inside dir_.
class SanitizeTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    // The counter gives each call a new file, so a test may run several transcripts without one
    // overwriting another.
    std::string p = dir_.Sub("t" + std::to_string(++n_) + ".jsonl");
    WriteAll(p, content);
    return p;
  }
  SanitizeResult Run(const std::string& content, int64_t bin = kBin, int64_t txt = kTxt) {
    auto r = sanitizeTranscript(Write(content), &store_, bin, txt);
    EXPECT_TRUE(r.ok()) << r.message();
    // A failed run has already been recorded by the EXPECT above; the empty result just lets the
    // test carry on without dereferencing an error.
    return r.ok() ? *r : SanitizeResult{};
  }

  TempDir dir_;
  blobStore store_{dir_.Sub("blobs"), 0, &RealFileSystem()};
  int n_ = 0;
};

TEST_F(SanitizeTest, LongLinesWithoutLargeValuesAreUnchanged) {
  // Three long lines that must be left alone for different reasons: text exactly at its limit,
  // base64 exactly at its limit, and a line that is not JSON at all.
  std::string big(kTxt, 'x');  // exactly at the text threshold: stays
  std::string content = "{\"type\":\"user\",\"text\":\"" + big + "\"}\n" +
                        "{\"type\":\"base64\",\"data\":\"" + std::string(kBin, 'A') + "\"}\n" +
                        "not json " + std::string(10000, 'y') + "\n";
  auto r = Run(content);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.attachments.empty());
  // With nothing replaced, data stays empty instead of holding a copy of the input, so a caller
  // must look at changed before using it.
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(FilesUnder(store_.dir).empty());
}

TEST_F(SanitizeTest, ImageBlockBecomesReference) {
  std::string image = Bytes(7500, 1);
  std::string b64 = Base64Encode(image);
  // 7500 bytes are 2500 groups of three, each written as four characters: 10000 with no padding.
  ASSERT_EQ(b64.size(), 10000u);
  std::string d = Sha256Hex(image);
  std::string line =
      R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
      b64 + R"("}}]},"uuid":"u1"})";
  auto r = Run("{\"type\":\"summary\"}\n" + line + "\n");
  ASSERT_TRUE(r.changed);
  // The summary line is copied as it was, while the rewritten one comes back with its members in
  // sorted order at each level: "message", "type", "uuid".
  EXPECT_EQ(
      r.data,
      "{\"type\":\"summary\"}\n"
      R"({"message":{"content":[{"source":{"data":"kest-ref:)" +
          d +
          R"(","media_type":"image/png","type":"base64"},"type":"image"}]},"type":"user","uuid":"u1"})" +
          "\n");
  ASSERT_EQ(r.attachments.size(), 1u);
  const Attachment& a = r.attachments[0];
  EXPECT_EQ(a.ref, d);
  EXPECT_EQ(a.sha256, d);
  EXPECT_EQ(a.bytes, 7500);
  EXPECT_EQ(a.media_type, "image/png");
  EXPECT_EQ(a.encoding, "base64");
  EXPECT_EQ(a.kind, "binary");
  EXPECT_FALSE(a.truncated);
  // Lines are counted from 1, and the summary line is the first.
  EXPECT_EQ(a.line, 2);
  std::string blob = store_.blobPath(d);
  EXPECT_EQ(blob, store_.dir + "/" + d.substr(0, 2) + "/" + d);
  EXPECT_EQ(ReadAll(blob), image);
  EXPECT_EQ(kest::testing::FileMode(blob), 0644);
  // The counter takes the decoded size, 7500, not the 10000 characters of base64.
  EXPECT_EQ(store_.added, 7500);
}

TEST_F(SanitizeTest, SameImageTwiceIsStoredAndListedOnce) {
  std::string b64 = Base64Encode(Bytes(9000, 2));
  std::string d = Sha256Hex(Bytes(9000, 2));
  std::string line = R"({"type":"base64","media_type":"image/jpeg","data":")" + b64 + "\"}";
  auto r = Run("{}\n" + line + "\n" + line + "\n");
  ASSERT_TRUE(r.changed);
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].line, 2);
  auto lines = SplitLines(r.data);
  ASSERT_EQ(lines.size(), 3u);
  std::string want =
      R"({"data":"kest-ref:)" + d + R"(","media_type":"image/jpeg","type":"base64"})";
  EXPECT_EQ(lines[1], want);
  EXPECT_EQ(lines[2], want);
  EXPECT_EQ(FilesUnder(store_.dir).size(), 1u);
  EXPECT_EQ(store_.added, 9000);
}

// Which base64-looking values are stored decoded and which as their own text.
TEST_F(SanitizeTest, BinaryEncodingDependsOnCanonicalBase64) {
  // 6751 = 3 * 2250 + 1, so one byte is left over and two padding characters follow; 6752 leaves
  // two bytes over and needs one.
  std::string canon = Base64Encode(Bytes(6751, 3));   // ends in "=="
  std::string canon1 = Base64Encode(Bytes(6752, 3));  // ends in "="
  std::string wrapped = canon.substr(0, 4000) + "\n" + canon.substr(4000);
  std::string bad_bits = canon;  // last data char before "==" with low bits set: not canonical
  // A single leftover byte fills 8 of the 12 bits in the last two characters, so the low 4 bits of
  // the second must be zero. 'B' has the value 1 and sets one of them. A lenient decoder would
  // accept it, but encoding the bytes again would give a different character.
  bad_bits[bad_bits.size() - 3] = 'B';
  std::string url_alpha = canon;
  url_alpha[10] = '-';
  struct Case {
    const char* name;
    std::string value;
    std::string encoding;
    std::string blob;
  } cases[] = {
      {"padded twice", canon, "base64", Bytes(6751, 3)},
      {"padded once", canon1, "base64", Bytes(6752, 3)},
      {"line breaks", wrapped, "raw", wrapped},
      {"nonzero unused bits", bad_bits, "raw", bad_bits},
      {"url alphabet", url_alpha, "raw", url_alpha},
      {"not base64 at all", std::string(9000, '!'), "raw", std::string(9000, '!')},
  };
  for (const auto& c : cases) {
    // Writing the value through the JSON writer escapes the line break in the wrapped case, so it
    // stays on one transcript line; the blob is then expected to hold the real newline.
    Json v = {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", c.value}};
    auto r = Run(WriteJson(v, JsonStyle::kCompact) + "\n");
    ASSERT_EQ(r.attachments.size(), 1u) << c.name;
    EXPECT_EQ(r.attachments[0].encoding, c.encoding) << c.name;
    // The reference is the digest of what is stored: the decoded bytes for "base64", the text
    // itself for "raw".
    EXPECT_EQ(r.attachments[0].ref, Sha256Hex(c.blob)) << c.name;
    EXPECT_EQ(r.attachments[0].bytes, static_cast<int64_t>(c.blob.size())) << c.name;
    EXPECT_EQ(ReadAll(store_.blobPath(r.attachments[0].ref)), c.blob) << c.name;
  }
}

// "base64" as a name or type may be written with escapes: such values are still taken out.
TEST_F(SanitizeTest, EscapedBase64MarkersStillCount) {
  std::string b64 = Base64Encode(Bytes(9000, 11));
  std::string d = Sha256Hex(Bytes(9000, 11));
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"escaped type", R"({"type":"\u0062ase64","data":")" + b64 + R"("})"},
      {"escaped digits", R"({"type":"base\u0036\u0034","data":")" + b64 + R"("})"},
      {"escaped name", R"({"b\u0061se64":")" + b64 + R"(","type":"image/png"})"},
      {"several escapes", R"({"type":"bas\u0065\u00364","data":")" + b64 + R"("})"},
  };
  for (const auto& c : cases) {
    auto r = Run(std::string(c.line) + "\n");
    ASSERT_TRUE(r.changed) << c.name;
    ASSERT_EQ(r.attachments.size(), 1u) << c.name;
    EXPECT_EQ(r.attachments[0].ref, d) << c.name;
    EXPECT_NE(r.data.find("kest-ref:" + d), std::string::npos) << c.name;
  }
  // Other escapes in a long line change nothing.
  std::string other = R"({"type":"user","text":"\u001b[31m)" + std::string(kBin, 'x') + R"("})";
  EXPECT_FALSE(Run(other + "\n").changed);
}

TEST_F(SanitizeTest, LongTextKeepsHeadMarkerAndTail) {
  // Head, middle and tail each use a letter of their own, sized to the expected cuts of 1536 and
  // 512 bytes, so a cut that is off by one byte leaves an "m" in the result or loses an "h" or
  // "t".
  std::string text =
      std::string(1536, 'h') + std::string(300000 - 2048, 'm') + std::string(512, 't');
  std::string d = Sha256Hex(text);
  auto r = Run(R"({"toolUseResult":{"stdout":")" + text + "\"}}\n");
  ASSERT_TRUE(r.changed);
  Json got = Json::parse(r.data);
  // The marker names the full size, 300000, not the 297952 bytes that were dropped, and the digest
  // of the whole text, which is what the blob holds.
  std::string want = std::string(1536, 'h') + "\n\u2026[kest truncated 300000 bytes ref=" + d +
                     "]\u2026\n" + std::string(512, 't');
  EXPECT_EQ(got["toolUseResult"]["stdout"], want);
  ASSERT_EQ(r.attachments.size(), 1u);
  const Attachment& a = r.attachments[0];
  EXPECT_EQ(a.kind, "text");
  EXPECT_TRUE(a.truncated);
  EXPECT_EQ(a.encoding, "raw");
  EXPECT_EQ(a.media_type, "text/plain");
  EXPECT_EQ(a.bytes, 300000);
  EXPECT_EQ(ReadAll(store_.blobPath(d)), text);
}

// The thresholds are strict: a value exactly at the threshold stays.
TEST_F(SanitizeTest, ThresholdsAreExclusive) {
  // The base64 case over the limit adds 4 characters, one whole base64 group. A top-level string
  // stays although it is too long, as it is neither a member nor an element. The "data" of 9000
  // characters is under the text limit, so it would go only if it were wrongly taken for base64.
  struct Case {
    const char* name;
    std::string line;
    bool changed;
  } cases[] = {
      {"text at threshold", "{\"s\":\"" + std::string(kTxt, 'a') + "\"}", false},
      {"text over threshold", "{\"s\":\"" + std::string(kTxt + 1, 'a') + "\"}", true},
      {"array text over threshold", "[\"" + std::string(kTxt + 1, 'a') + "\"]", true},
      {"top-level string", "\"" + std::string(kTxt + 1, 'a') + "\"", false},
      {"base64 member at threshold", "{\"base64\":\"" + std::string(kBin, 'A') + "\"}", false},
      {"base64 member over threshold", "{\"base64\":\"" + std::string(kBin + 4, 'A') + "\"}", true},
      {"data without base64 type",
       "{\"type\":\"image\",\"data\":\"" + std::string(9000, 'A') + "\"}", false},
  };
  for (const auto& c : cases) {
    auto r = Run(c.line + "\n");
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

TEST_F(SanitizeTest, ValueRules) {
  std::string b64 = Base64Encode(Bytes(7000, 4));
  std::string d = Sha256Hex(Bytes(7000, 4));
  // Over the text limit, so as an ordinary member it would be cut. It stays whole below because it
  // sits beside the "data" of a base64 block.
  std::string big(kTxt + 10, 'z');
  // A "base64" member takes its media type from the object's "type"; an image block's other
  // members are not visited; arrays of objects are.
  std::string line = R"({"file":{"base64":")" + b64 + R"(","type":"image/webp"},)" +
                     R"("list":[1,{"type":"base64","data":")" + b64 + R"(","note":")" + big +
                     R"("}]})";
  auto r = Run(line + "\n");
  ASSERT_TRUE(r.changed);
  // Both places hold the same bytes, so they share one attachment, and its media type comes from
  // the first of them, the "file" object.
  ASSERT_EQ(r.attachments.size(), 1u);
  EXPECT_EQ(r.attachments[0].media_type, "image/webp");
  Json got = Json::parse(r.data);
  EXPECT_EQ(got["file"]["base64"], "kest-ref:" + d);
  EXPECT_EQ(got["list"][1]["data"], "kest-ref:" + d);
  EXPECT_EQ(got["list"][1]["note"], big);
  // The second block named no media type, and the rewrite does not add one.
  EXPECT_FALSE(got["list"][1].contains("media_type"));
}

TEST_F(SanitizeTest, RewrittenLineFollowsOutputRules) {
  std::string b64 = Base64Encode(Bytes(7000, 5));
  std::string d = Sha256Hex(Bytes(7000, 5));
  // The base64 member is there to force a rewrite; without a value to take out, the line would be
  // copied and none of the output rules would show.
  std::string line =
      std::string("{\"z\":1.0,\"a\":\"<b>&amp;\\u2028\\u0001\\/\",\"n\":[1e-7,1E21,") +
      "0.000001,12345678901234567890,9007199254740993,-5,1.5e300,true,null]," +
      "\"dup\":1,\"dup\":2,\"\\u00e9\":\"\\u00e9\",\"base64\":\"" + b64 + "\"}";
  auto r = Run(line + "\r\n");
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.data,
            "{\"a\":\"\\u003cb\\u003e\\u0026amp;\\u2028\\u0001/\",\"base64\":\"kest-ref:" + d +
                "\",\"dup\":2,\"n\":[1e-7,1e+21,0.000001,12345678901234567000,"
                "9007199254740992,-5,1.5e+300,true,null],\"z\":1,\"\u00e9\":\"\u00e9\"}\n");
}

// Numbers simdjson does not read (beyond 64 bits) are still JSON; one out of a double's range is
// not, and its line stays as it was.
TEST_F(SanitizeTest, HugeNumbers) {
  std::string b64 = Base64Encode(Bytes(7000, 9));
  std::string d = Sha256Hex(Bytes(7000, 9));
  auto r = Run("{\"n\":123456789012345678901234,\"m\":-99999999999999999999,\"base64\":\"" + b64 +
               "\"}\n");
  // Whole numbers below 1e21 in size are written out in full, larger ones with an exponent, hence
  // the different forms of "m" and "n".
  EXPECT_EQ(r.data, "{\"base64\":\"kest-ref:" + d +
                        "\",\"m\":-100000000000000000000,\"n\":1.2345678901234569e+23}\n");
  std::string other = Bytes(7000, 10);
  r = Run("{\"n\":1e400,\"base64\":\"" + Base64Encode(other) + "\"}\n");
  EXPECT_FALSE(r.changed) << r.data;
  // The largest double is about 1.8e308, so 1e400 makes the line unreadable. Its base64 must not
  // reach the store either, or a blob would lie there that no line refers to.
  EXPECT_FALSE(PathExists(store_.blobPath(Sha256Hex(other))));
}

TEST_F(SanitizeTest, LineEndingsAndCopiedLines) {
  std::string b64 = Base64Encode(Bytes(7000, 6));
  std::string img = R"({"type":"base64","data":")" + b64 + "\"}";
  std::string notjson = "{broken " + std::string(9000, 'q');
  // Five lines: CRLF, a rewritten one with CRLF, broken JSON longer than the binary limit, an
  // empty one, and a last line without a newline.
  std::string content = "{\"a\": 1}\r\n" + img + "\r\n" + notjson + "\n\n" + "{\"last\": true}";
  auto r = Run(content);
  ASSERT_TRUE(r.changed);
  auto lines = SplitLines(r.data);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"a\": 1}");  // copied lines keep their bytes, minus the "\r"
  EXPECT_EQ(lines[1].substr(0, 18), "{\"data\":\"kest-ref:");
  EXPECT_EQ(lines[2], notjson);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "{\"last\": true}");
  // Once the transcript is rewritten, each line gets a "\n", including the last, which had none in
  // the input.
  EXPECT_EQ(r.data.back(), '\n');
  EXPECT_EQ(r.data.find('\r'), std::string::npos);
}

TEST_F(SanitizeTest, CutCharacterBecomesReplacementCharacter) {
  // 3-byte characters: the head cut at 1536 bytes falls on a character boundary (1536 = 3 * 512),
  // the tail cut of 512 bytes does not (512 = 3 * 170 + 2).
  std::string text;
  while (text.size() < kTxt + 3) text += "\u20ac";
  // The loop stops at a multiple of three that is at least three bytes over the limit, so the text
  // is sure to be cut.
  auto r = Run("{\"s\":\"" + text + "\"}\n");
  ASSERT_TRUE(r.changed);
  Json got = Json::parse(r.data);  // still valid JSON
  std::string s = got["s"];
  EXPECT_EQ(s.substr(0, 6), "\u20ac\u20ac");
  // The tail starts with the last two bytes of a split character, and each stray byte becomes a
  // replacement character of its own: two of them, then whole characters.
  EXPECT_TRUE(s.find("]\u2026\n\ufffd\ufffd\u20ac") != std::string::npos);
}

TEST_F(SanitizeTest, SecondRunWritesNoBlob) {
  std::string content = R"({"type":"base64","data":")" + Base64Encode(Bytes(9000, 7)) + "\"}\n" +
                        "{\"t\":\"" + std::string(kTxt + 1, 'w') + "\"}\n";
  auto first = Run(content);
  EXPECT_EQ(first.attachments.size(), 2u);
  EXPECT_GT(store_.added, 0);
  // A second store on the same directory starts its own counter at zero, so any blob written again
  // would show up in added.
  blobStore again{store_.dir, 0, &RealFileSystem()};
  auto r = sanitizeTranscript(Write(content), &again, kBin, kTxt);
  ASSERT_TRUE(r.ok()) << r.message();
  // The rewritten text does not depend on whether the blobs were already there.
  EXPECT_EQ(r->data, first.data);
  EXPECT_EQ(again.added, 0);
  // No temporary files stay behind.
  for (const auto& f : FilesUnder(store_.dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

TEST_F(SanitizeTest, WithoutStoreReferencesAreStillWritten) {
  std::string content = R"({"type":"base64","data":")" + Base64Encode(Bytes(9000, 8)) + "\"}\n";
  blobStore empty{""};
  // No store and a store with an empty directory behave alike: the digest is still worked out and
  // written into the line, but no blob is kept.
  for (blobStore* s : {static_cast<blobStore*>(nullptr), &empty}) {
    auto r = sanitizeTranscript(Write(content), s, kBin, kTxt);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->changed);
    EXPECT_NE(r->data.find("kest-ref:" + Sha256Hex(Bytes(9000, 8))), std::string::npos);
  }
  EXPECT_EQ(empty.added, 0);
}

TEST_F(SanitizeTest, UnreadableFileIsAnError) {
  auto missing = sanitizeTranscript(dir_.Sub("nope.jsonl"), &store_, kBin, kTxt);
  ASSERT_FALSE(missing.ok());
  // The message names the step, the path and the system's reason in lower case, so a failed open
  // can be told from a failed read.
  EXPECT_EQ(missing.message(), "open " + dir_.Sub("nope.jsonl") + ": no such file or directory");
  // Opens, then fails to read.
  auto dir = sanitizeTranscript(dir_.path(), &store_, kBin, kTxt);
  // POSIX lets a directory be opened for reading, and the error comes with the first read, which
  // makes it a simple way to reach the read failure.
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), "read " + dir_.path() + ": is a directory");
}

// The assistant's own transcripts, with thresholds low enough that their images and tool outputs
// are extracted: the result is valid JSON Lines, line for line, and each rewritten line is what
// the value rules give for the parsed line.
TEST_F(SanitizeTest, FixturesStayValidJsonLines) {
  for (const char* rel : {"transcripts/sample-synthetic.jsonl",
                          "transcripts/recorded/2.1.348-mockapi-session.jsonl"}) {
    std::string src = ReadAll(TestData(rel));
    // With 2048 as the text limit, a value that is cut is longer than the 1536 + 512 bytes kept of
    // it, so head and tail never overlap.
    auto r = sanitizeTranscript(TestData(rel), &store_, 64, 2048);
    ASSERT_TRUE(r.ok()) << rel << ": " << r.message();
    ASSERT_TRUE(r->changed) << rel;
    auto in = SplitLines(src);
    auto out = SplitLines(r->data);
    // Line numbers in the attachments refer to the source, so the rewrite may neither add nor drop
    // a line.
    ASSERT_EQ(in.size(), out.size()) << rel;
    std::set<std::string> refs;
    int rewritten = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      auto parsed = ParseJson(out[i], rel);
      EXPECT_TRUE(parsed.ok()) << rel << " line " << i + 1 << ": " << parsed.message();
      // An identical line was copied; the rest must match what the value rules give.
      if (in[i] == out[i]) continue;
      ++rewritten;
      Json v = Json::parse(in[i]);
      std::vector<Attachment> atts;
      // Applies the rules to the parsed line alone, without a store, as a second way to the same
      // result. It collects attachments per line, so a value repeated in the file turns up again
      // here; the set of refs evens that out against the transcript's list, which names each once.
      sanitizeValue(v, static_cast<int>(i + 1), nullptr, 64, 2048, atts);
      EXPECT_FALSE(atts.empty()) << rel << " line " << i + 1;
      EXPECT_EQ(WriteJson(v, JsonStyle::kCompact), out[i]) << rel << " line " << i + 1;
      for (const auto& a : atts) refs.insert(a.ref);
    }
    EXPECT_GT(rewritten, 0) << rel;
    std::set<std::string> listed;
    for (const auto& a : r->attachments) {
      // insert reports false in second when the ref is already in the set, which means the list
      // repeated it.
      EXPECT_TRUE(listed.insert(a.ref).second) << rel << ": listed twice " << a.ref;
      EXPECT_TRUE(PathExists(store_.blobPath(a.ref))) << rel;
    }
    EXPECT_EQ(listed, refs) << rel;
  }
}

TEST(ManifestTest, CompactRecordAndRoundTrip) {
  // The fields are ref, sha256, bytes, media type, encoding, kind, truncated and line, in that
  // order. The third entry has an empty media type to show that the member is then left out;
  // "truncated" is written only when true.
  Manifest m{"s1",
             {{"d1", "d1", 3, "image/png", "base64", "binary", false, 2},
              {"d2", "d2", 300000, "text/plain", "raw", "text", true, 5},
              {"d3", "d3", 9, "", "raw", "binary", false, 7}}};
  std::string text = WriteManifest(m);
  EXPECT_EQ(
      text,
      R"({"sid":"s1","attachments":[)"
      R"({"ref":"d1","sha256":"d1","bytes":3,"media_type":"image/png","encoding":"base64","kind":"binary","line":2},)"
      R"({"ref":"d2","sha256":"d2","bytes":300000,"media_type":"text/plain","encoding":"raw","kind":"text","truncated":true,"line":5},)"
      R"({"ref":"d3","sha256":"d3","bytes":9,"encoding":"raw","kind":"binary","line":7}]})");
  auto back = ManifestFromJson(Json::parse(text));
  ASSERT_TRUE(back.ok()) << back.message();
  // Comparing the written text again covers the members that were left out: reading must give them
  // back as empty or false, or the second text would differ.
  EXPECT_EQ(WriteManifest(*back), text);
  // Wrong types are errors, not empty values: first an object where the list belongs, then text
  // where a number belongs.
  EXPECT_FALSE(ManifestFromJson(Json::parse(R"({"sid":"s","attachments":{}})")).ok());
  EXPECT_FALSE(ManifestFromJson(Json::parse(R"({"sid":"s","attachments":[{"bytes":"x"}]})")).ok());
}

TEST(BlobStoreTest, PutRules) {
  TempDir dir;
  blobStore s{dir.Sub("blobs"), 0, &RealFileSystem()};
  std::string data = "hello";
  std::string d = Sha256Hex(data);
  ASSERT_TRUE(s.put(d, data).ok());
  EXPECT_EQ(s.added, 5);
  EXPECT_EQ(kest::testing::FileMode(dir.Sub("blobs/" + d.substr(0, 2))), 0755);
  ASSERT_TRUE(s.put(d, data).ok());  // exists: nothing written
  EXPECT_EQ(s.added, 5);
  // The digest becomes part of the path, so put refuses a name that is not a full digest, even
  // when it is made of hex digits but too short, like the last one.
  for (const char* bad : {"../../etc/passwd", "", "ABCDEF", "0123456789abcdef"}) {
    EXPECT_FALSE(s.put(bad, data).ok()) << bad;
  }
  // Replaces the first three characters, so the name keeps the full 64 and a check of the length
  // alone would let it through.
  std::string evil = "../" + d.substr(3);
  EXPECT_FALSE(s.put(evil, data).ok());
  blobStore none{""};
  // An empty directory means that no blobs are kept: put succeeds and counts nothing.
  EXPECT_TRUE(none.put(d, data).ok());
  EXPECT_EQ(none.added, 0);
  // A store that cannot be created fails the put, and the caller may go on.
  WriteAll(dir.Sub("file"), "x");
  // The parent of this root is a regular file, so the directory cannot be made.
  blobStore broken{dir.Sub("file/blobs"), 0, &RealFileSystem()};
  EXPECT_FALSE(broken.put(d, data).ok());
  EXPECT_EQ(broken.added, 0);
}

// Two pushes storing the same blob at once: both succeed, the blob is whole, nothing is left over.
TEST(BlobStoreTest, ConcurrentPutsOfOneBlob) {
  TempDir dir;
  std::string data(4 << 20, 'b');
  // Marks the start of each 4096-byte block with the low byte of its number, so that blocks mixed
  // up or missing would change the content, which a run of plain "b" would hide.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  std::string d = Sha256Hex(data);
  for (int round = 0; round < 20; ++round) {
    // Each round needs an empty root: once the blob exists, put has nothing to write and the two
    // calls no longer compete.
    std::string root = dir.Sub("r" + std::to_string(round));
    blobStore a{root, 0, &RealFileSystem()}, b{root, 0, &RealFileSystem()};
    Status sa, sb;
    std::thread t([&] { sa = a.put(d, data); });
    sb = b.put(d, data);
    // The thread writes sa, so it must have ended before sa is read.
    t.join();
    ASSERT_TRUE(sa.ok()) << sa.message();
    ASSERT_TRUE(sb.ok()) << sb.message();
    ASSERT_EQ(ReadAll(a.blobPath(d)), data) << round;
    ASSERT_EQ(FilesUnder(root).size(), 1u) << round;
  }
}

TEST(LineReaderTest, SplitsLinesAcrossReads) {
  TempDir dir;
  std::string long_line(3 << 20, 'L');  // longer than the first buffer
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"crlf", "a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"lone cr kept inside", "a\rb\n", {"a\rb"}},
      {"last line crlf", "a\r", {"a"}},
      {"long", "x\n" + long_line + "\ny", {"x", long_line, "y"}},
  };
  for (const auto& c : cases) {
    std::string p = dir.Sub("f");
    WriteAll(p, c.content);
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The 8 MiB limit leaves room for the 3 MiB line. The reader is given the path for its
    // messages, and closing the descriptor stays with the caller.
    LineReader r(fd, p, 8 << 20);
    std::vector<std::string> got;
    int64_t offset = 0;
    Line l;
    for (;;) {
      auto more = r.Next(l);
      ASSERT_TRUE(more.ok()) << c.name << ": " << more.message();
      // The end of the file is a success that carries false, not an error; an empty file gives it
      // on the first call.
      if (!*more) break;
      EXPECT_EQ(l.offset, offset) << c.name;
      // raw_len must count the line ending that text leaves out, or the offsets drift:
      // "a\r\nb\r\n\r\n" has lines at 0, 3 and 6, though their texts are 1, 1 and 0 characters
      // long.
      offset += static_cast<int64_t>(l.raw_len);
      got.emplace_back(l.text);
    }
    ::close(fd);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(LineReaderTest, LineOverLimitIsAReadError) {
  TempDir dir;
  std::string p = dir.Sub("f");
  WriteAll(p, "ok\n" + std::string(2 << 20, 'x') + "\nafter\n");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The limit is 1 MiB and the second line is 2 MiB. The short line before it must still be
  // delivered, and the error comes when the long one is reached.
  LineReader r(fd, p, 1 << 20);
  Line l;
  auto first = r.Next(l);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(l.text, "ok");
  auto second = r.Next(l);
  ::close(fd);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "read " + p + ": line longer than 1048576 bytes");
}

}  // namespace
}  // namespace kest::syncengine
