/*
 * Checks how title lines in a JSONL transcript become a thread metadata record. Custom and Ai
 * build one title line each; the tests write such lines to a temporary directory, or take fixture
 * files, and run buildThreadMeta on them, or scanTitles and sanitizeTranscript where the bare
 * Titles matter. They cover which title wins, the JSON as stored, failing reads, and agreement
 * between the two passes that collect titles.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "syncengine/sanitize.h"
#include "syncengine/threadmeta.h"
#include "testing/testing.h"

namespace kest::syncengine {
namespace {

using kest::testing::TempDir;
using kest::testing::TestData;
using kest::testing::WriteAll;

// The title is pasted in unescaped, so a caller supplies JSON escapes itself: " \\t " in the C++
// source is a backslash and a t in the file, and parses to a tab.
std::string Custom(const std::string& t) {
  return R"({"type":"custom-title","customTitle":")" + t + R"(","sessionId":"s"})";
}
std::string Ai(const std::string& t) {
  return R"({"type":"ai-title","aiTitle":")" + t + R"(","sessionId":"s"})";
}

TEST(ThreadMetaTest, TitlesAndSource) {
  const std::string user = R"({"type":"user","message":{"content":"hi"}})";
  // Each case is a whole transcript. A title of 42 makes its record not count, while a null or
  // absent title counts as an empty one, which is why the last case loses Gen.
  struct Case {
    const char* name;
    std::string content;
    // custom and ai are the titles as kept, blanks included; source names the one that counts once
    // blanks are trimmed.
    std::string custom, ai, source;
  } cases[] = {
      {"later custom title wins", Custom("A") + "\n" + Ai("Gen") + "\n" + user + "\n" + Custom("B"),
       "B", "Gen", "custom-title"},
      {"blank custom title", Custom("   ") + "\n" + Ai("Gen") + "\n", "   ", "Gen", "ai-title"},
      {"blank both", Custom(" \\t ") + "\n" + Ai("") + "\n", " \t ", "", "none"},
      {"no title records", user + "\n" + user + "\n", "", "", "none"},
      {"empty transcript", "", "", "", "none"},
      // Lines mentioning a title without being a title record, and broken records, change
      // nothing.
      {"not title records",
       Ai("Gen") + "\n" + R"({"type":"user","message":{"content":"set custom-title please"}})" +
           "\n" + R"({"type":"custom-title","customTitle":42})" + "\n" +
           R"({"type":"custom-title","customTitle":"x")" + "\n" + R"(["custom-title"])" + "\n" +
           R"({"type":"custom-title "customTitle":"y"})" + "\r\n",
       "", "Gen", "ai-title"},
      {"null members",
       R"({"type":"custom-title","customTitle":null})" + std::string("\n") + Ai("Gen") + "\r\n", "",
       "Gen", "ai-title"},
      {"record without its title clears it", Ai("Gen") + "\n" + R"({"type":"ai-title"})", "", "",
       "none"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string p = dir.Sub("s.jsonl");
    WriteAll(p, c.content);
    auto m = buildThreadMeta(p, "s", "/home/dev/app", 1714557600);
    // Stops the whole test on failure, because the checks below read through m and need a value
    // there.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.message();
    EXPECT_EQ(m->custom_title, c.custom) << c.name;
    EXPECT_EQ(m->ai_title, c.ai) << c.name;
    EXPECT_EQ(m->source, c.source) << c.name;
  }
}

TEST(ThreadMetaTest, RecordAsStored) {
  TempDir dir;
  std::string p = dir.Sub("s.jsonl");
  WriteAll(p, Custom("<b> & co") + "\n");
  auto m = buildThreadMeta(p, "s1", "/home/dev/app", 1714557600);
  ASSERT_TRUE(m.ok()) << m.message();
  // The sid comes from the argument s1, not from the record's own sessionId, and 1714557600
  // seconds is 10:00 UTC on 1 May 2024.
  std::string text = store::WriteThreadMeta(*m);
  EXPECT_EQ(
      text,
      R"({"sid":"s1","customTitle":"\u003cb\u003e \u0026 co","aiTitle":"","source":"custom-title",)"
      R"("cwd":"/home/dev/app","updatedAt":"2024-05-01T10:00:00Z"})");
}

TEST(ThreadMetaTest, UnreadableTranscript) {
  TempDir dir;
  auto m = buildThreadMeta(dir.Sub("missing.jsonl"), "s", "/x", 0);
  ASSERT_FALSE(m.ok());
  // No title was found here, so the open error itself comes back.
  EXPECT_EQ(m.message(), "open " + dir.Sub("missing.jsonl") + ": no such file or directory");

  // A read error after a title was found still gives the record with that title.
  std::string p = dir.Sub("long.jsonl");
  // The filler line is 67108865 bytes, one over the 64 MiB limit, so the scan ends there and does
  // not reach the title after it.
  WriteAll(p, Ai("Gen") + "\n" + std::string((64 << 20) + 1, 'x') + "\n" + Custom("late") + "\n");
  Titles t;
  EXPECT_FALSE(scanTitles(p, t).ok());
  EXPECT_EQ(t.ai_title, "Gen");
  EXPECT_EQ(t.custom_title, "");
  auto partial = buildThreadMeta(p, "s", "/x", 0);
  ASSERT_TRUE(partial.ok()) << partial.message();
  EXPECT_EQ(partial->source, "ai-title");
}

TEST(ThreadMetaTest, Fixtures) {
  struct Case {
    const char* rel;
    std::string custom, ai;
  } cases[] = {
      {"transcripts/sample-synthetic.jsonl", "Build + logo check",
       "Run build and inspect logo colour"},
      {"transcripts/recorded/2.1.348-mockapi-session.jsonl", "Counting demo", ""},
  };
  for (const auto& c : cases) {
    Titles t;
    ASSERT_TRUE(scanTitles(TestData(c.rel), t).ok()) << c.rel;
    EXPECT_EQ(t.custom_title, c.custom) << c.rel;
    EXPECT_EQ(t.ai_title, c.ai) << c.rel;
    // The sanitizer's pass finds the same titles.
    Titles in_pass;
    ASSERT_TRUE(sanitizeTranscript(TestData(c.rel), nullptr, 64, 2048, &in_pass).ok()) << c.rel;
    EXPECT_EQ(in_pass.custom_title, c.custom) << c.rel;
    EXPECT_EQ(in_pass.ai_title, c.ai) << c.rel;
  }
}

}  // namespace
}  // namespace kest::syncengine
