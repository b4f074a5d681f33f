/*
 * Exercises the SQLite fact store through its public calls, with each fixture test given a
 * temporary folder and a hand-driven clock of its own. Facts mostly go in through one helper and
 * come back as lists of contents from another, so a test reads as what was stored against what a
 * search answers. Two tests step round the interface: one reads the database files as bytes to
 * look for a token, the other rewrites the index over its own SQLite connection before a second
 * store opens it. The word splitter is tested alone, without a store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "memory/memory.h"
#include "memory/tests/word_forms.h"
#include "testing/testing.h"

namespace kest::memory {
namespace {

using kest::testing::TempDir;

// Member order matters: the folder is declared before the store, so it exists when the store is
// built and outlives it on teardown.
class MemoryTest : public ::testing::Test {
 protected:
  // The clock lambda is set in the constructor body, when clock_ already has its value, and reads
  // it anew on each call, so a test moves the store's time by changing clock_.
  MemoryTest() : store_(dir_.path()) {
    store_.now = [this] { return clock_; };
  }

  // Stores a fact and then moves the clock on by one second, so facts added in a row have
  // distinct, rising times and newest first is well defined. It checks with EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value; on failure the caller gets an
  // empty Fact and the test goes on.
  Fact Add(const std::string& content, const std::string& type = "knowledge",
           const std::string& tenant = "t1", const std::string& subject = "me") {
    NewFact f;
    f.subject_id = subject;
    f.type = type;
    f.content = content;
    auto r = store_.Remember(tenant, f);
    EXPECT_TRUE(r.ok()) << r.message();
    ++clock_;
    return r.ok() ? *r : Fact{};
  }

  // Asks as subject "me", so facts added for another subject must never show up here. The limit of
  // 50 is above what its callers expect back, so a missing fact means a wrong answer and not a cut
  // list. A failed search is reported and then reads as an empty list.
  std::vector<std::string> Contents(const std::string& query, const std::string& type = "",
                                    const std::string& tenant = "t1") {
    ResolveQuery q{"me", query, type, 50};
    auto r = store_.Resolve(tenant, q);
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& f : *r) out.push_back(f.content);
    return out;
  }

  TempDir dir_;
  SqliteFactStore store_;
  // This is 2027-01-15T08:00:00Z, the time the first test expects in its fact's record.
  int64_t clock_ = 1'800'000'000;
};

TEST_F(MemoryTest, RememberedFactHasEveryFieldAndDefaults) {
  NewFact in;
  in.subject_id = "me";
  in.type = "profile";
  in.content = "Likes green tea";
  in.verbatim = "I like green tea";
  in.subtype = "drinks";
  in.scope = "personal";
  in.confidence = 0.75;
  auto f = store_.Remember("t1", in);
  ASSERT_TRUE(f.ok()) << f.message();
  // The ordered JSON type keeps keys as they were inserted, so comparing the key list below checks
  // their order as well as their names.
  OrderedJson j = FactJson(*f);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject_id", "type", "subtype", "temperature",
                                            "scope", "confidence", "time", "content", "verbatim"}));
  EXPECT_EQ(j["scope"], "personal");
  EXPECT_EQ(j["confidence"], 0.75);
  EXPECT_EQ(j["time"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(j["verbatim"], "I like green tea");

  // Add sets only subject, type and content, so scope, temperature and confidence here come from
  // the store's defaults.
  Fact plain = Add("Works from Lisbon");
  EXPECT_EQ(plain.scope, "work");
  EXPECT_EQ(plain.temperature, "warm");
  EXPECT_EQ(plain.confidence, 1.0);
}

// Each case is one valid fact with a single field spoiled, so a refusal can only come from that
// field.
TEST_F(MemoryTest, RefusesBadInput) {
  struct Case {
    const char* name;
    NewFact f;
  };
  NewFact good{"me", "profile", "text", "", "", "", std::nullopt};
  std::vector<Case> cases;
  // Works on a copy of the valid fact, so one case's change does not leak into the next.
  auto with = [&](const char* name, auto change) {
    NewFact f = good;
    change(f);
    cases.push_back({name, f});
  };
  with("no subject", [](NewFact& f) { f.subject_id.clear(); });
  with("no type", [](NewFact& f) { f.type.clear(); });
  with("no content", [](NewFact& f) { f.content.clear(); });
  // 2 << 20 is 2,097,152 bytes, eight times the 262,144 of kMaxContentBytes; the limit itself is
  // tried further down and must pass.
  with("2 MB content", [](NewFact& f) { f.content.assign(2 << 20, 'x'); });
  with("2 MB verbatim", [](NewFact& f) { f.verbatim.assign(2 << 20, 'x'); });
  with("unknown scope", [](NewFact& f) { f.scope = "family"; });
  with("confidence above 1", [](NewFact& f) { f.confidence = 1.5; });
  with("negative confidence", [](NewFact& f) { f.confidence = -0.1; });
  for (const auto& c : cases) {
    auto r = store_.Remember("t1", c.f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::kInvalid) << c.name;
  }
  auto big = store_.Remember(
      "t1", NewFact{"me", "profile", std::string(2 << 20, 'x'), "", "", "", std::nullopt});
  ASSERT_FALSE(big.ok());
  // The code alone would not tell an oversized text from any other bad input, so the message has
  // to mention the limit.
  EXPECT_NE(big.error().message.find("limit"), std::string::npos) << big.error().message;
  // Exactly at the limit is fine.
  EXPECT_TRUE(store_
                  .Remember("t1", NewFact{"me", "profile", std::string(kMaxContentBytes, 'x'), "",
                                          "", "", std::nullopt})
                  .ok());
  // A tenant becomes a directory name under the root, so an id with a slash or ".." has to be
  // refused before it can lead elsewhere.
  EXPECT_FALSE(store_.Remember("../escape", good).ok());
  // A limit of 0 is an error, unlike one above kMaxResolveLimit, which is cut down and answered.
  EXPECT_EQ(store_.Resolve("t1", ResolveQuery{"me", "", "", 0}).error().code, ErrorCode::kInvalid);
}

TEST_F(MemoryTest, NewestFirstWithoutQueryFilteredBySubjectAndType) {
  Add("first", "rules");
  Add("second", "tasks");
  Add("other subject", "rules", "t1", "someone-else");
  Add("third", "rules");
  EXPECT_EQ(Contents(""), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(Contents("", "rules"), (std::vector<std::string>{"third", "first"}));
  // With three facts of "me" stored, a limit of 2 has to drop one.
  auto limited = store_.Resolve("t1", ResolveQuery{"me", "", "", 2});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);
}

TEST_F(MemoryTest, EditMakesNewVersionAndKeepsHistory) {
  Fact v1 = Add("Lives in Moscow");
  auto v2 = store_.Edit("t1", v1.id, "Lives in Kazan");
  ASSERT_TRUE(v2.ok()) << v2.message();
  EXPECT_NE(v2->id, v1.id);
  EXPECT_EQ(v2->type, v1.type);
  EXPECT_EQ(Contents(""), (std::vector<std::string>{"Lives in Kazan"}));
  // The replaced version has to leave the search index too, not just the newest-first list.
  EXPECT_TRUE(Contents("Moscow").empty());
  EXPECT_EQ(Contents("Kazan"), (std::vector<std::string>{"Lives in Kazan"}));

  // Editing the old version again would fork the history.
  auto stale = store_.Edit("t1", v1.id, "Lives in Omsk");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, ErrorCode::kConflict);

  // Edits do not advance the test clock, so the second and third versions carry the same time.
  // History's order below therefore cannot rest on time alone.
  auto v3 = store_.Edit("t1", v2->id, "Lives in Tver");
  ASSERT_TRUE(v3.ok());
  // Any version's id, the replaced ones included, leads to the whole chain.
  for (const std::string& id : {v1.id, v2->id, v3->id}) {
    auto h = store_.History("t1", id);
    ASSERT_TRUE(h.ok()) << h.message();
    ASSERT_EQ(h->size(), 3u);
    EXPECT_EQ((*h)[0].fact.content, "Lives in Moscow");
    EXPECT_EQ((*h)[0].status, "replaced");
    EXPECT_EQ((*h)[1].fact.content, "Lives in Kazan");
    EXPECT_EQ((*h)[1].status, "replaced");
    EXPECT_EQ((*h)[2].fact.content, "Lives in Tver");
    EXPECT_EQ((*h)[2].status, "current");
  }
}

TEST_F(MemoryTest, SoftDeleteAndRestore) {
  Fact f = Add("Has a cat named Barsik");
  Add("Has a dog");
  ASSERT_TRUE(store_.Delete("t1", f.id).ok());
  EXPECT_EQ(Contents(""), (std::vector<std::string>{"Has a dog"}));
  EXPECT_EQ(Contents("cat"), std::vector<std::string>{});
  auto h = store_.History("t1", f.id);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].status, "deleted");
  // A deleted fact must be restored before it can be edited. The answer is a conflict and not "not
  // found", because the id is still known.
  EXPECT_EQ(store_.Edit("t1", f.id, "x").error().code, ErrorCode::kConflict);

  ASSERT_TRUE(store_.Restore("t1", f.id).ok());
  // Searching by word shows that Restore makes the fact findable again and does not merely clear
  // its deleted state.
  EXPECT_EQ(Contents("cat"), (std::vector<std::string>{"Has a cat named Barsik"}));

  // Both methods have the same signature, so one loop over member pointers covers them.
  for (auto op : {&SqliteFactStore::Delete, &SqliteFactStore::Restore}) {
    auto r = (store_.*op)("t1", "f_missing");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
  }
}

TEST_F(MemoryTest, TenantsSeeOnlyTheirOwnFacts) {
  Fact mine = Add("secret of tenant one", "knowledge", "t1");
  Add("fact of tenant two", "knowledge", "t2");
  EXPECT_EQ(Contents("", "", "t2"), (std::vector<std::string>{"fact of tenant two"}));
  EXPECT_TRUE(Contents("secret", "", "t2").empty());
  // Nothing was ever stored for t3, yet reading it must succeed with an empty list; the helper
  // also fails the test on an error.
  EXPECT_TRUE(Contents("", "", "t3").empty());
  // To t2 the id must look unknown. An answer such as a conflict would reveal that another tenant
  // has the fact.
  EXPECT_EQ(store_.Edit("t2", mine.id, "stolen").error().code, ErrorCode::kNotFound);
  EXPECT_EQ(store_.Delete("t2", mine.id).error().code, ErrorCode::kNotFound);
  EXPECT_EQ(store_.History("t2", mine.id).error().code, ErrorCode::kNotFound);
  EXPECT_EQ(store_.History("t3", mine.id).error().code, ErrorCode::kNotFound);
  EXPECT_EQ(Contents("", "", "t1"), (std::vector<std::string>{"secret of tenant one"}));
}

TEST_F(MemoryTest, QueryTextIsNeverSearchSyntax) {
  Add("NEAR the river: AND then OR not");
  Add("price is 5*3 (approx) ^ caret");
  Add("title: report \"quoted\" words");
  Add("plain english sentence");
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // Text made only of punctuation holds no word and must find nothing, unlike an empty query,
  // which lists the newest facts. Where a query has words that no fact holds, the match comes from
  // the fallback to some of the words: in "NEAR(river then, 2)" the "2" is in no fact, but "near",
  // "river" and "then" are all in the first one.
  const std::vector<Case> cases = {
      {"\"", {}},
      {"\"\"\"", {}},
      {"( ) * ^ : + { }", {}},
      {"AND", {"NEAR the river: AND then OR not"}},
      {"OR NOT", {"NEAR the river: AND then OR not"}},
      {"NEAR(river then, 2)", {"NEAR the river: AND then OR not"}},
      {"\"unbalanced quote report", {"title: report \"quoted\" words"}},
      {"repo*", {"title: report \"quoted\" words"}},
      {"^caret", {"price is 5*3 (approx) ^ caret"}},
      {"title:report", {"title: report \"quoted\" words"}},
      {"content:plain", {"plain english sentence"}},
      {"verbatim : english", {"plain english sentence"}},
      {"{content verbatim}: sentence", {"plain english sentence"}},
      {"-river", {"NEAR the river: AND then OR not"}},
      {"approx)", {"price is 5*3 (approx) ^ caret"}},
  };
  for (const auto& c : cases) {
    ResolveQuery q{"me", c.query, "", 50};
    auto r = store_.Resolve("t1", q);
    // Resolve is called directly here so that a syntax error from FTS5 is reported along with the
    // query that caused it.
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.message();
    std::vector<std::string> got;
    for (const auto& f : *r) got.push_back(f.content);
    // Words of the text found first; a fact holding only some words may follow.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.query;
    } else {
      ASSERT_FALSE(got.empty()) << c.query;
      EXPECT_EQ(got.front(), c.want.front()) << c.query;
    }
  }
}

TEST_F(MemoryTest, RussianAndEnglishFoldCaseAndYo) {
  Add("Сестра Алёна живёт в Ёкатеринбурге");
  Add("ЗЕЛЁНЫЙ чай по утрам");
  Add("Café au lait in the morning");
  Add("Совсем другой факт");
  struct Case {
    const char* query;
    const char* want;
  };
  // Stored text and query must fold to the same letters, whichever side has the capitals or marks.
  // "екатеринбург" also lacks the stored word's last letter, so it needs a prefix or stem match on
  // top of the folding.
  const std::vector<Case> cases = {
      {"алена", "Сестра Алёна живёт в Ёкатеринбурге"},
      {"АЛЁНА", "Сестра Алёна живёт в Ёкатеринбурге"},
      {"екатеринбург", "Сестра Алёна живёт в Ёкатеринбурге"},
      {"живет", "Сестра Алёна живёт в Ёкатеринбурге"},
      {"зеленый чай", "ЗЕЛЁНЫЙ чай по утрам"},
      {"Зелёный", "ЗЕЛЁНЫЙ чай по утрам"},
      {"cafe", "Café au lait in the morning"},
      {"CAFÉ MORNING", "Café au lait in the morning"},
  };
  for (const auto& c : cases) {
    auto got = Contents(c.query);
    ASSERT_FALSE(got.empty()) << c.query;
    EXPECT_EQ(got.front(), c.want) << c.query;
  }
}

TEST_F(MemoryTest, FactsWithEveryWordElseFactsWithSome) {
  Add("berlin conference about search");
  Add("vector search talk accepted for Berlin");
  Add("vector graphics");
  // Every word is in one fact: only that one.
  EXPECT_EQ(Contents("vector search berlin"),
            (std::vector<std::string>{"vector search talk accepted for Berlin"}));
  // No fact has every word: each fact with some.
  auto some = Contents("vector search berlin graphics");
  // Sorted because only which facts come back is under test here, not their rank.
  std::sort(some.begin(), some.end());
  EXPECT_EQ(some, (std::vector<std::string>{"berlin conference about search", "vector graphics",
                                            "vector search talk accepted for Berlin"}));
}

TEST_F(MemoryTest, ConsumerConnectionMintsTokenStoredAsHashOnly) {
  auto c = store_.Connect("t1", "consumer", "ai.example.one", "Example");
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_FALSE(c->token_ref.empty());
  // The lookup takes the hash, so a caller holding a token hashes it first, as done here.
  std::string hash = Sha256Hex(c->token_ref);
  auto t = store_.TokenTenant(hash);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->value_or(""), "t1");
  // An unknown token is a successful lookup with no tenant, not an error.
  EXPECT_FALSE(store_.TokenTenant(Sha256Hex("guess"))->has_value());

  // The token itself is nowhere on disk.
  std::string db = kest::testing::ReadAll(store_.dir("t1") + "/memory.db") +
                   kest::testing::ReadAll(store_.dir("t1") + "/memory.db-wal");
  // In WAL mode a recent write can sit in memory.db-wal until a checkpoint moves it to the main
  // file, so both are searched.
  EXPECT_EQ(db.find(c->token_ref), std::string::npos);

  auto src = store_.Connect("t1", "source", "com.example.notes", "Notes");
  ASSERT_TRUE(src.ok());
  EXPECT_TRUE(src->token_ref.empty());
  auto list = store_.ListConnections("t1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) {
    EXPECT_EQ(e.status, "connected");
    // The token is shown once, in the answer of the Connect that minted it; a later listing leaves
    // it empty even for the consumer.
    EXPECT_TRUE(e.token_ref.empty());
  }

  // A second connect replaces the token; the old one stops working.
  auto again = store_.Connect("t1", "consumer", "ai.example.one", "Example");
  ASSERT_TRUE(again.ok());
  // The hash of the first token was valid a moment ago, so this shows that connecting again
  // overwrites it and does not add a second one.
  EXPECT_FALSE(store_.TokenTenant(hash)->has_value());
  EXPECT_EQ(store_.TokenTenant(Sha256Hex(again->token_ref))->value_or(""), "t1");

  auto off = store_.Disconnect("t1", "consumer", "ai.example.one");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->status, "disconnected");
  EXPECT_FALSE(store_.TokenTenant(Sha256Hex(again->token_ref))->has_value());

  EXPECT_EQ(store_.Disconnect("t2", "consumer", "ai.example.one").error().code,
            ErrorCode::kNotFound);
  EXPECT_EQ(store_.Connect("t1", "robot", "x", "X").error().code, ErrorCode::kInvalid);
  EXPECT_EQ(store_.Connect("t1", "source", "", "X").error().code, ErrorCode::kInvalid);
}

TEST_F(MemoryTest, ReopenedStoreKeepsEverything) {
  Fact f = Add("Persisted fact");
  ASSERT_TRUE(store_.Connect("t1", "source", "com.example.notes", "Notes").ok());
  // The first store is still open, so the second one reads through a connection of its own and
  // sees only what really reached the database.
  SqliteFactStore again(dir_.path());
  auto r = again.Resolve("t1", ResolveQuery{"me", "persisted", "", 5});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, f.id);
  EXPECT_EQ(again.ListConnections("t1")->size(), 1u);
}

TEST_F(MemoryTest, SearchSeesOnlyTheSubjectsFacts) {
  Add("shared word in mine");
  Add("shared word in theirs", "knowledge", "t1", "them");
  // Double quotes delimit strings in FTS5 expressions. A subject that contains them must neither
  // break the search nor widen it to other subjects.
  Add("shared word with a quote\" subject", "knowledge", "t1", "a \"quoted\" one");
  EXPECT_EQ(Contents("shared word"), std::vector<std::string>{"shared word in mine"});
  auto r = store_.Resolve("t1", ResolveQuery{"a \"quoted\" one", "shared", "", 50});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].subject_id, "a \"quoted\" one");
}

// Only the newest matches are ranked at first; an older live match behind many newer ones that
// the filters drop must still be found.
TEST_F(MemoryTest, OldMatchBehindManyFilteredNewerOnesIsFound) {
  // The needle is the oldest of 1,101 matches for "common", and the 1,100 newer ones have another
  // type. The first kRankWindow (500) matches are thus all dropped by the type filter, and so are
  // the next 500; a search that stopped there would answer with nothing.
  Fact needle = Add("common needle");
  for (int i = 0; i < 1100; ++i) Add("common filler " + std::to_string(i), "events");
  auto r = store_.Resolve("t1", ResolveQuery{"me", "common", "knowledge", 5});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, needle.id);
}

// Databases written by older versions: opening one builds the index again from the facts, so
// searches find what was stored, in other forms of its words too.
TEST_F(MemoryTest, OlderIndexIsRebuiltOnOpen) {
  struct Case {
    const char* tenant;
    const char* sql;
  };
  // Each script swaps the index for an empty one of an earlier layout and sets the matching
  // user_version. With content='' an FTS5 table keeps no copy of the text, so later hits can only
  // come from rebuilding the index out of the stored facts.
  const Case cases[] = {
      {"no-subjects",
       "DROP TABLE facts_fts; CREATE VIRTUAL TABLE facts_fts USING fts5(content, verbatim, "
       "content=''); PRAGMA user_version = 0;"},
      {"no-stems",
       "DROP TABLE facts_fts; CREATE VIRTUAL TABLE facts_fts USING fts5(subject, content, "
       "verbatim, content='', prefix='3 4 5 6 7 8', tokenize='unicode61 remove_diacritics 2'); "
       "PRAGMA user_version = 2;"},
  };
  for (const auto& c : cases) {
    const std::string tenant = c.tenant;
    Fact f = Add("Migrated fact about green tea", "knowledge", tenant);
    Add("Another subject's tea", "knowledge", tenant, "them");
    std::string path = store_.dir(tenant) + "/memory.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << tenant << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    // A new store is needed because the rebuild happens on opening, and store_ already has this
    // tenant's database open.
    SqliteFactStore reopened(dir_.path());
    // "teas greens" can match "green tea" only by stem, as a prefix match needs the stored word to
    // be at least as long as the one asked for. The other subject's fact also has "tea" and must
    // stay out.
    for (const char* query : {"tea", "teas greens"}) {
      auto r = reopened.Resolve(tenant, ResolveQuery{"me", query, "", 5});
      ASSERT_TRUE(r.ok()) << tenant << ": " << r.message();
      ASSERT_EQ(r->size(), 1u) << tenant << ": " << query;
      EXPECT_EQ((*r)[0].id, f.id) << tenant;
    }
  }
}

TEST(SearchWordsTest, FoldsAndStemsByScript) {
  struct Case {
    const char* text;
    std::vector<std::string> words, stems;
  };
  // Words and stems pair up by position. In "мой" the mark comes off "й", giving the word "мои",
  // while the stem "мо" is taken from the unfolded form. "Kestрел" mixes Latin and Cyrillic
  // letters, so its stem is the word itself, and bytes that are not valid UTF-8 give no word at
  // all.
  const std::vector<Case> cases = {
      {"Тёмную ТЕМУ!", {"темную", "тему"}, {"темн", "тем"}},
      // The stemmer sees "й"; the word is folded to "и" like every mark.
      {"мой деплой", {"мои", "деплои"}, {"мо", "депл"}},
      {"Preferring CAFÉS", {"preferring", "cafes"}, {"prefer", "cafe"}},
      // Digits, mixed scripts and other scripts are kept as they are.
      {"v2 db-stage-2 Kestрел 東京",
       {"v2", "db", "stage", "2", "kestрел", "東京"},
       {"v2", "db", "stage", "2", "kestрел", "東京"}},
      {"\xff\xfe", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words, stems;
    for (const auto& w : SearchWords(c.text)) {
      words.push_back(w.word);
      stems.push_back(w.stem);
    }
    EXPECT_EQ(words, c.words) << c.text;
    EXPECT_EQ(stems, c.stems) << c.text;
  }
}

// bm25: more of the word first, the content weighing more than the verbatim text, a shorter
// fact before a longer one; facts of other subjects change nothing.
TEST_F(MemoryTest, RanksByFrequencyFieldAndLength) {
  // These twenty facts share the word but not the subject. They would shift bm25's count of how
  // common "tea" is if ranking took them into account.
  for (int i = 0; i < 20; ++i) Add("tea for someone else " + std::to_string(i), "t", "t1", "them");
  struct Stored {
    const char* content;
    const char* verbatim;
  };
  // The second and third facts both hold "tea" three times, and the third is shorter, with four
  // words against five. Only the greater weight of the content puts the second ahead. The last
  // beats the first because one "tea" in four words counts for more than one in thirteen.
  const Stored facts[] = {
      {"green tea and a long list of other words that make it longer", ""},
      {"tea tea tea with honey", ""},
      {"tea once", "tea tea"},
      {"tea in the morning", ""},
  };
  for (const auto& f : facts) {
    NewFact n;
    n.subject_id = "me";
    n.type = "knowledge";
    n.content = f.content;
    n.verbatim = f.verbatim;
    // Stored directly because Add takes no verbatim text. The clock stands still meanwhile, so all
    // four facts have the same time and recency cannot explain their order.
    ASSERT_TRUE(store_.Remember("t1", n).ok());
  }
  EXPECT_EQ(Contents("tea"),
            (std::vector<std::string>{"tea tea tea with honey", "tea once", "tea in the morning",
                                      "green tea and a long list of other words that make it "
                                      "longer"}));
}

TEST_F(MemoryTest, WordFormsFindTheirFactsAndLookalikesStayApart) {
  // Both checks run on the same store and tenant, so whatever facts the first leaves in t1 are
  // there when the second starts.
  wordforms::CheckRows(store_, "t1");
  wordforms::CheckExactFirst(store_, "t1");
}

}  // namespace
}  // namespace kest::memory
