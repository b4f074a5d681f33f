#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "store/names.h"

namespace kest::store {
namespace {

// Values that would step out of a directory, alias it, or cannot be a file name on every system
// sharing the store: neither validator may accept them.
const std::vector<std::string> kNeverValid = {
    "", ".", "..", "/a", "a/", "/", "a/../b", "../x", "./a", "a//b", "a/.", std::string("a\0b", 3),
    std::string("\xc3("), std::string("\xff.jsonl"), std::string("a/\xc3\x28/b"),
    // overlong "/", a lone surrogate, past U+10FFFF
    std::string("\xc0\xaf"),
    std::string("a\xe0\x80\xaf"
                "b"),
    std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"), std::string(256, 'a'),
    "a/" + std::string(256, 'b') + "/c"};

TEST(NamesTest, ElementIsOnePlainPathElement) {
  for (const std::string& ok :
       std::vector<std::string>{"s1", "aaaaaaaa-1111", "a..b", "..a", "a.", "…ünï", ".hidden"}) {
    EXPECT_TRUE(ValidElement(ok)) << ok;
  }
  for (const std::string& bad : kNeverValid) EXPECT_FALSE(ValidElement(bad)) << Quote(bad);
  // A single element only, and no Windows separator: ids name a directory on every device.
  for (const std::string& bad : std::vector<std::string>{"a/b", "a\\b", "\\", "s1/x.jsonl"}) {
    EXPECT_FALSE(ValidElement(bad)) << bad;
  }
}

TEST(NamesTest, StoredNameIsACleanRelativePath) {
  for (const std::string& ok : std::vector<std::string>{
           "a.jsonl", "a/b/c.txt", "…ünï.jsonl", "a..b", "s1/tool-results/a\\b.txt", "..jsonl"}) {
    EXPECT_TRUE(ValidStoredName(ok)) << ok;
  }
  for (const std::string& bad : kNeverValid) EXPECT_FALSE(ValidStoredName(bad)) << Quote(bad);
}

// An element is refused before it reaches a file system that cannot hold it (NAME_MAX bytes).
TEST(NamesTest, ElementLengthStopsAtTheFileSystemLimit) {
  const std::string longest(kMaxElementBytes, 'a'), over(kMaxElementBytes + 1, 'a');
  // Counted in bytes: 128 two-byte characters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(ValidElement(longest));
  EXPECT_TRUE(ValidStoredName(longest + "/" + longest));
  EXPECT_FALSE(HasOverlongElement(longest + "/" + longest));
  for (const std::string& bad : {over, wide}) {
    EXPECT_FALSE(ValidElement(bad));
    EXPECT_FALSE(ValidStoredName("s/" + bad));
    EXPECT_TRUE(HasOverlongElement("s/" + bad));
    EXPECT_TRUE(HasOverlongElement(bad + "/s"));
  }
}

TEST(NamesTest, BuildersAndRecognisersAgree) {
  EXPECT_EQ(TranscriptName("s1"), "s1.jsonl");
  EXPECT_EQ(ThreadMetaName("s1"), "s1.thread.json");
  EXPECT_EQ(ManifestName("s1"), "s1.attachments.json");
  EXPECT_EQ(TombstoneName("s1"), "s1.tombstone.json");
  for (const std::string& name : {TranscriptName("S"), ThreadMetaName("S"), ManifestName("S"),
                                  TombstoneName("S"), std::string("S/any/thing")}) {
    EXPECT_EQ(ChatMemberSid(name), "S") << name;
  }
  for (const char* name : {"notes.txt", "S.json", "S.lease", "..jsonl", "..attachments.json",
                           "...thread.json", "..tombstone.json"}) {
    EXPECT_EQ(ChatMemberSid(name), "") << name;
  }

  struct Case {
    std::string name;
    bool top_transcript;
    std::string sid;
  } cases[] = {
      {"s1.jsonl", true, "s1"},
      {".jsonl", false, ""},
      {"s1/sub/a.jsonl", false, "s1"},
      {"s1.jsonl.tmp", false, "s1.jsonl.tmp"},
      {"s1.thread.json", false, "s1.thread.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTopLevelTranscript(c.name), c.top_transcript);
    EXPECT_EQ(SidOf(c.name), c.sid);
  }
}

}  // namespace
}  // namespace kest::store
