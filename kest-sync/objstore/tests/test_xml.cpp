// The XML reading of the store's answers and the client's checks of its configuration; no
// store needed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "objstore/objstore.h"
#include "objstore/xml.h"
#include "testing/testing.h"

namespace kest::objstore {
namespace {

// Each row goes through Decode on its own. Together the rows cover the named entities, decimal and
// hexadecimal numbers with either case of x, multi-byte UTF-8 output, and input that must come
// back unchanged.
TEST(ObjstoreXml, DecodesEntitiesAndLeavesWhatIsNotOne) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;Key&gt; &quot;x&quot; &apos;y&apos;", "<Key> \"x\" 'y'"},
      {"&#38;&#x26;&#X26;", "&&&"},
      {"&#233;&#x1F600;", "\xC3\xA9\xF0\x9F\x98\x80"},
      // "&amp;lt;" is the text "&lt;", not "<": decoded once.
      {"&amp;lt;", "&lt;"},
      // Not references: kept as they stand.
      {"a & b", "a & b"},
      {"&bogus;", "&bogus;"},
      {"&#0;&#xD800;&#x110000;&#12a;&#;", "&#0;&#xD800;&#x110000;&#12a;&#;"},
      {"tail &amp", "tail &amp"},
      {"<![CDATA[a&amp;<b>]]>&amp;", "a&amp;<b>&"},
  };
  // The raw text is streamed into the failure message, since the loop gives all rows the same
  // source line.
  for (const auto& c : cases) EXPECT_EQ(xml::Decode(c.raw), c.want) << c.raw;
}

TEST(ObjstoreXml, FindsElementsByExactName) {
  // The second Contents has a space before its '>' and an empty ETag, so one document exercises
  // both the name delimiter and the self-closing form.
  std::string doc =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3/\"><KeyCount>2</KeyCount>"
      "<Contents><Key>a&amp;b</Key><Size>3</Size></Contents>"
      "<Contents ><Key>c</Key><Size>0</Size><ETag/></Contents>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>";
  // The items are views into doc, not copies, so doc has to stay alive and unchanged while they
  // are read.
  auto items = xml::Elements(doc, "Contents");
  ASSERT_EQ(items.size(), 2u);
  // "Key" does not match "KeyCount".
  EXPECT_EQ(xml::Text(doc, "Key"), "a&b");
  // Searching within items[1] rather than doc confines the lookup to one record; over the whole
  // document, Text would answer the first record's "a&b".
  EXPECT_EQ(xml::Text(items[1], "Key"), "c");
  // An element that is present but empty gives "", while the absent one below gives nullopt;
  // callers can tell the two apart.
  EXPECT_EQ(xml::Text(items[1], "ETag"), "");
  EXPECT_EQ(xml::Text(doc, "KeyCount"), "2");
  EXPECT_EQ(xml::Text(doc, "NextContinuationToken"), std::nullopt);
  // An element that never closes is not there.
  EXPECT_TRUE(xml::Elements("<Key>open", "Key").empty());
  // Here the input ends right after the name, so there is no delimiter character left to look at.
  EXPECT_TRUE(xml::Elements("<Key", "Key").empty());
}

TEST(ObjstoreXml, EscapeIsUndoneByDecode) {
  std::string text = "\"etag\" & <part> 'x'";
  // '&' is left out of the forbidden set because every escape sequence itself starts with one; the
  // round trip below covers it.
  EXPECT_EQ(xml::Escape(text).find_first_of("<>\"'"), std::string::npos);
  EXPECT_EQ(xml::Decode(xml::Escape(text)), text);
}

// Just one variable is empty in each block, so the name searched for in the message is that of the
// variable at fault.
TEST(ObjstoreConfig, FromEnvNamesTheMissingVariable) {
  {
    testing::ScopedEnv a("AWS_ACCESS_KEY_ID", "");
    testing::ScopedEnv s("AWS_SECRET_ACCESS_KEY", "secret");
    auto c = ConfigFromEnv("http://127.0.0.1:1", "bucket", "");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, ErrorCode::kInvalid);
    EXPECT_NE(c.message().find("AWS_ACCESS_KEY_ID"), std::string::npos) << c.message();
  }
  {
    testing::ScopedEnv a("AWS_ACCESS_KEY_ID", "access");
    testing::ScopedEnv s("AWS_SECRET_ACCESS_KEY", "");
    auto c = ConfigFromEnv("http://127.0.0.1:1", "bucket", "");
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.message().find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << c.message();
  }
  testing::ScopedEnv a("AWS_ACCESS_KEY_ID", "access");
  testing::ScopedEnv s("AWS_SECRET_ACCESS_KEY", "secret");
  auto c = ConfigFromEnv("http://127.0.0.1:1", "bucket", "");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->access_key, "access");
  EXPECT_EQ(c->secret_key, "secret");
  // The empty region passed above falls back to this default; the next line shows that a given
  // region is kept.
  EXPECT_EQ(c->region, "us-east-1");
  EXPECT_EQ(ConfigFromEnv("http://x", "bucket", "eu-1")->region, "eu-1");
}

// Every case breaks a single field of a configuration that otherwise opens, so a refusal can be
// put down to that field.
TEST(ObjstoreConfig, OpenRefusesWhatCannotWork) {
  auto base = [] {
    S3Config c;
    c.endpoint = "http://127.0.0.1:1";
    c.bucket = "kest";
    c.access_key = "a";
    c.secret_key = "s";
    return c;
  };
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(S3Config&);
  } cases[] = {
      {"not a URL", [](S3Config& c) { c.endpoint = "127.0.0.1:7480"; }},
      {"a query in the endpoint", [](S3Config& c) { c.endpoint = "http://h/?x=1"; }},
      {"an upper-case bucket", [](S3Config& c) { c.bucket = "Kest"; }},
      {"a bucket with a slash", [](S3Config& c) { c.bucket = "kest/x"; }},
      {"a short bucket", [](S3Config& c) { c.bucket = "k"; }},
      {"a region with a colon", [](S3Config& c) { c.region = "us:east"; }},
      {"no secret", [](S3Config& c) { c.secret_key.clear(); }},
      {"parts below 5 MiB", [](S3Config& c) { c.part_bytes = (5 << 20) - 1; }},
  };
  // The unchanged base must open first; otherwise the cases could all be refused for some shared
  // reason and prove nothing. It also shows that Open succeeds without a server answering.
  ASSERT_TRUE(S3Client::Open(base()).ok());
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    S3Config cfg = base();
    c.change(cfg);
    auto r = S3Client::Open(cfg);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, ErrorCode::kInvalid) << c.what;
  }
}

// The keys cover empty, "." and ".." segments, a leading or trailing slash, a control character,
// and a length of 1025, one byte over S3's limit of 1024.
TEST(ObjstoreConfig, RefusesKeysThatWouldNotSurviveTheUrl) {
  S3Config c;
  c.endpoint = "http://127.0.0.1:1";
  c.bucket = "kest";
  c.access_key = "a";
  c.secret_key = "s";
  auto client = S3Client::Open(c);
  // ASSERT rather than EXPECT, because the loop dereferences client.
  ASSERT_TRUE(client.ok());
  for (const std::string& key : std::vector<std::string>{"", "/a", "a//b", "a/", "a/../b", "./a",
                                                         "a/.", "a\nb", std::string(1025, 'k')}) {
    auto h = (*client)->Head(key);
    ASSERT_FALSE(h.ok()) << key;
    // Refused before any request: the endpoint does not answer, yet the error is not that.
    EXPECT_EQ(h.error().code, ErrorCode::kInvalid) << key;
  }
}

}  // namespace
}  // namespace kest::objstore
