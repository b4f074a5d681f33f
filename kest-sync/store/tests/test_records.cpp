#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/records.h"

namespace kest::store {
namespace {

TEST(TombstoneTest, RecordAsStoredAndBack) {
  Tombstone t{"s1", "archived", "dev-1", 1234};
  std::string text = TombstoneJson(t);
  EXPECT_EQ(text, R"({"sid":"s1","action":"archived","byDevice":"dev-1","ts":1234})");
  auto back = ParseTombstone(text, "s1.tombstone.json");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(TombstoneJson(*back), text);

  for (const char* bad :
       {"not json", "[]", R"({"sid":"s","action":"archived","byDevice":"","ts":"1"})",
        R"({"sid":"s","action":1,"byDevice":"","ts":1})"}) {
    EXPECT_FALSE(ParseTombstone(bad, "t").ok()) << bad;
  }
}

TEST(TombstoneTest, HiddenSidsFollowTheLastDecision) {
  std::map<std::string, std::string> actions = {
      {"a.tombstone.json", "archived"},   {"b.tombstone.json", "deleted"},
      {"c.tombstone.json", "restored"},   {"u.tombstone.json", ""},
      {"x/d.tombstone.json", "archived"},  // not top-level
      {"..tombstone.json", "archived"},    // sid "." names no chat
      {".tombstone.json", "archived"},     // nor does an empty sid
      {"a\\b.tombstone.json", "archived"}};
  std::vector<std::string> names = {"a.jsonl", "a.thread.json"};
  for (const auto& [n, a] : actions) names.push_back(n);
  std::vector<std::string> asked;
  auto hidden = HiddenSids(names, [&](const std::string& n) {
    asked.push_back(n);
    return actions[n];
  });
  EXPECT_EQ(hidden, (std::set<std::string>{"a", "b"}));
  // Only tombstones of valid sids are read.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.tombstone.json", "b.tombstone.json",
                                             "c.tombstone.json", "u.tombstone.json"}));
  EXPECT_TRUE(IsHiddenAction("archived"));
  EXPECT_TRUE(IsHiddenAction("deleted"));
  EXPECT_FALSE(IsHiddenAction("restored"));
  EXPECT_FALSE(IsHiddenAction("Archived"));
}

TEST(ThreadMetaRecordTest, RecordAsStoredAndBack) {
  ThreadMeta m{"s1", "<b> & co", "", "custom-title", "/home/dev/app", "2024-05-01T10:00:00Z"};
  std::string text = WriteThreadMeta(m);
  EXPECT_EQ(
      text,
      R"({"sid":"s1","customTitle":"\u003cb\u003e \u0026 co","aiTitle":"","source":"custom-title",)"
      R"("cwd":"/home/dev/app","updatedAt":"2024-05-01T10:00:00Z"})");
  auto back = ThreadMetaFromJson(Json::parse(text));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(WriteThreadMeta(*back), text);
  EXPECT_FALSE(ThreadMetaFromJson(Json::parse(R"({"sid":1})")).ok());
  EXPECT_FALSE(ThreadMetaFromJson(Json::parse("[]")).ok());
}

}  // namespace
}  // namespace kest::store
