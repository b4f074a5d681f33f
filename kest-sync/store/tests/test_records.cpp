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

namespace kest::store {
namespace {

TEST(ProjectRecords, RemotesLoseTheirCredentials) {
  struct Case {
    const char* url;
    const char* stripped;
  } cases[] = {
      {"https://user:token@git.example/acme/app.git", "https://git.example/acme/app.git"},
      {"https://ghp_secret@git.example/acme/app.git", "https://git.example/acme/app.git"},
      {"https://u:p%40ss@git.example:8443/app", "https://git.example:8443/app"},
      {"ssh://git@git.example/acme/app.git", "ssh://git.example/acme/app.git"},
      {"git@git.example:acme/app.git", "git.example:acme/app.git"},
      {"https://git.example/acme/app.git", "https://git.example/acme/app.git"},
      {"/srv/git/app.git", "/srv/git/app.git"},
      {"../app", "../app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripCredentials(c.url), c.stripped) << c.url;

  // Whatever a caller hands in, the written entry carries no credentials.
  ProjectDevice d;
  d.device = "dev1";
  d.git_remote = "https://anna:tok-123@git.example/acme/app.git";
  std::string text = WriteJson(ProjectDeviceJson(d), JsonStyle::kCompact);
  EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  EXPECT_EQ(text.find("anna"), std::string::npos) << text;
}

TEST(ProjectRecords, OneRemoteInItsSpellings) {
  const std::string key = RemoteKey("https://git.example/acme/app");
  for (const char* same : {"https://git.example/acme/app.git", "https://GIT.example/acme/app/",
                           "https://u:t@git.example/acme/app.git"}) {
    EXPECT_EQ(RemoteKey(same), key) << same;
  }
  EXPECT_NE(RemoteKey("https://git.example/acme/App"), key) << "the path keeps its case";
  EXPECT_NE(RemoteKey("https://git.example/acme/app2"), key);
  EXPECT_EQ(RemoteKey("git@Git.Example:acme/app.git"), RemoteKey("git.example:acme/app"));
}

TEST(ProjectRecords, TheNewestEntryNamesTheProject) {
  ProjectDevice a{"b-dev", "b", "old", "/b", "", "", "", 10};
  ProjectDevice b{"a-dev", "a", "new", "/a", "", "", "", 20};
  ProjectRecord r = MakeProjectRecord("p", {a, b});
  EXPECT_EQ(r.name, "new");
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].device, "a-dev");  // in device order
  auto back =
      ProjectRecordFromJson(Json::parse(WriteJson(ProjectRecordJson(r), JsonStyle::kCompact)));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->devices.size(), 2u);
  EXPECT_EQ(back->devices[1].folder, "/b");
}

}  // namespace
}  // namespace kest::store
