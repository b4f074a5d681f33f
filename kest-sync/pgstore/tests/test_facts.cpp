/*
 * Checks the PostgreSQL fact store against a live database: remembering, searching, editing,
 * history and connections. The fixture opens a migrated pool, puts a Facts object on it with a
 * counting clock and gives each test a tenant of its own. Tests write through the store and read
 * back through Resolve, or through raw SQL on the same pool where the stored form itself matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "memory/tests/word_forms.h"
#include "pgstore/facts.h"
#include "pgstore/tests/pg_env.h"

namespace kest::pgstore {
namespace {

using memory::Fact;
using memory::NewFact;
using memory::ResolveQuery;
using testenv::FreshTenant;

class FactsTest : public ::testing::Test {
 protected:
  // The macro can leave SetUp early by skipping or failing, so the members are filled after it.
  // GoogleTest then does not run the test body, which may therefore use facts_ without a null
  // check.
  void SetUp() override {
    KEST_REQUIRE_POSTGRES(pool);
    pool_ = pool;
    facts_ = std::make_unique<Facts>(pool_);
    // Every read of the clock is one higher than the last, so facts stamped by separate reads
    // never tie and newest-first has one right answer.
    facts_->now = [this] { return clock_++; };
  }

  // A failed write is reported but does not stop the test; the caller then gets an empty Fact.
  Fact Add(const std::string& content, const std::string& type = "knowledge",
           const std::string& subject = "me", const std::string& verbatim = "") {
    NewFact f;
    f.subject_id = subject;
    f.type = type;
    f.content = content;
    f.verbatim = verbatim;
    auto r = facts_->Remember(tenant_, f);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : Fact{};
  }

  // Keeps the order of the answer, so comparing with a vector checks ranking as well as
  // membership. It asks for subject "me" only.
  std::vector<std::string> Contents(const std::string& query, const std::string& type = "") {
    auto r = facts_->Resolve(tenant_, ResolveQuery{"me", query, type, 50});
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& f : *r) out.push_back(f.content);
    return out;
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Facts> facts_;
  std::string tenant_ = FreshTenant();
  int64_t clock_ = 1'800'000'000;
};

TEST_F(FactsTest, RememberedFactRoundTripsWithDefaults) {
  NewFact in;
  in.subject_id = "me";
  in.type = "profile";
  in.content = "Likes green tea";
  // More digits than a 32-bit float keeps, so a narrower type on the way to the database and back
  // would show in the JSON comparison below.
  in.confidence = 0.123456789;
  auto f = facts_->Remember(tenant_, in);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(f->scope, "work");
  EXPECT_EQ(f->temperature, "warm");
  auto back = facts_->Resolve(tenant_, ResolveQuery{"me", "", "", 5});
  ASSERT_TRUE(back.ok() && back->size() == 1u);
  EXPECT_EQ(memory::FactJson((*back)[0]).dump(), memory::FactJson(*f).dump());
  // Only the scope changes from the accepted fact, so the refusal can only come from it.
  in.scope = "elsewhere";
  EXPECT_EQ(facts_->Remember(tenant_, in).error().code, ErrorCode::kInvalid);
}

TEST_F(FactsTest, NewestFirstBySubjectAndTypeAndTenant) {
  Add("first");
  Add("second", "events");
  Add("theirs", "knowledge", "them");
  Add("third");
  EXPECT_EQ(Contents(""), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(Contents("", "events"), (std::vector<std::string>{"second"}));
  std::string other = tenant_;
  // Contents reads tenant_, so swapping it asks the same question as another tenant.
  tenant_ = FreshTenant();
  EXPECT_TRUE(Contents("").empty());
  tenant_ = other;
}

TEST_F(FactsTest, SearchFoldsAndRanksAndTakesNoSyntax) {
  Add("Ёжик любит молоко");
  Add("Café au lait every morning");
  Add("tea tea tea with honey");
  // Three uses of "tea" in all, as in the fact above, but two are in the verbatim text. With equal
  // totals, the content's greater weight decides the order.
  Add("tea once", "knowledge", "me", "tea tea");
  Add("honey cake");
  // The wanted facts are in rank order. "МОЛ" must match as the start of a word, and operators
  // such as !, & and :* must count as plain text: "!honey" still finds the fact with honey.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"ежик", {"Ёжик любит молоко"}},
      {"ЁЖИК МОЛ", {"Ёжик любит молоко"}},
      {"cafe", {"Café au lait every morning"}},
      // Every word first; the content counts more than the verbatim text.
      {"tea", {"tea tea tea with honey", "tea once"}},
      {"tea honey", {"tea tea tea with honey"}},
      // No fact has every word: those with some.
      {"honey nothinglikethis", {"honey cake", "tea tea tea with honey"}},
      {"'); DROP TABLE memory_facts; --", {}},
      {"tea:* & !honey | (", {"tea tea tea with honey"}},
      {"!!!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Contents(c.query), c.want) << c.query;
}

TEST_F(FactsTest, WordFormsMatchAsInTheSqliteStore) {
  // Both checks live in a shared header and take the store as an argument.
  memory::wordforms::CheckRows(*facts_, tenant_);
  memory::wordforms::CheckExactFirst(*facts_, tenant_);
}

// Facts whose search vectors an older version made (without stems) are made again before the
// first search.
TEST_F(FactsTest, OlderSearchVectorsAreRebuiltBeforeSearch) {
  Fact f = Add("Сестра переехала в Казань");
  // With no content, this fact gives a vector without any of the stored fact's words, so the
  // search below can succeed only if the vector is made again.
  Fact bare;
  bare.subject_id = "me";
  auto old = pool_->Exec(
      "UPDATE memory_facts SET search = $2::tsvector, search_version = 1 WHERE tenant = $1",
      {tenant_, FactVector(tenant_, bare)});
  ASSERT_TRUE(old.ok()) << old.message();
  Facts reopened(pool_);
  // Both words are in other grammatical forms than in the fact, so the match depends on stems.
  auto r = reopened.Resolve(tenant_, ResolveQuery{"me", "сестры казани", "", 5});
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, f.id);
  // Looks at the table itself, to show that the rebuilt vectors were saved and not just used for
  // one answer.
  auto left =
      pool_->Exec("SELECT count(*) FROM memory_facts WHERE tenant = $1 AND search_version < $2",
                  {tenant_, P(Facts::kSearchVersion)});
  ASSERT_TRUE(left.ok()) << left.message();
  EXPECT_EQ((*left)[0][0], "0");
}

TEST_F(FactsTest, EditDeleteRestoreAndHistory) {
  Fact f = Add("old text");
  // An edit makes a new version with its own id. The old id still exists but is no longer current,
  // hence kConflict below, while an unknown id is kNotFound.
  auto e = facts_->Edit(tenant_, f.id, "new text");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(Contents("text"), std::vector<std::string>{"new text"});
  EXPECT_EQ(facts_->Edit(tenant_, f.id, "again").error().code, ErrorCode::kConflict);
  EXPECT_EQ(facts_->Delete(tenant_, f.id).error().code, ErrorCode::kConflict);
  EXPECT_EQ(facts_->Edit(tenant_, "f_nothing", "x").error().code, ErrorCode::kNotFound);

  // Deletion hides the fact and blocks edits but keeps the row, which is why Restore can bring it
  // back under the same id.
  ASSERT_TRUE(facts_->Delete(tenant_, e->id).ok());
  EXPECT_TRUE(Contents("").empty());
  EXPECT_EQ(facts_->Edit(tenant_, e->id, "x").error().code, ErrorCode::kConflict);
  ASSERT_TRUE(facts_->Restore(tenant_, e->id).ok());
  EXPECT_EQ(Contents(""), std::vector<std::string>{"new text"});

  // Asked by the newest id, the history also holds the version it replaced, oldest first. Deleting
  // and restoring added no version, so there are two.
  auto h = facts_->History(tenant_, e->id);
  ASSERT_TRUE(h.ok()) << h.message();
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].status, "replaced");
  EXPECT_EQ((*h)[1].status, "current");
  // Another tenant does not find the fact at all.
  EXPECT_EQ(facts_->History(FreshTenant(), e->id).error().code, ErrorCode::kNotFound);
}

TEST_F(FactsTest, ConcurrentEditsOfOneVersionHaveOneWinner) {
  Fact f = Add("contested");
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // All eight threads name the same version. The first to replace it wins and the other seven
      // must see kConflict; another kind of error is counted in neither total and so breaks the
      // sums.
      auto r = facts_->Edit(tenant_, f.id, "edit " + std::to_string(i));
      if (r.ok())
        ++won;
      else if (r.error().code == ErrorCode::kConflict)
        ++conflicts;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(Contents("").size(), 1u);
}

TEST_F(FactsTest, ConsumerTokenIsStoredAsHashAndRevokedOnDisconnect) {
  auto c = facts_->Connect(tenant_, "consumer", "assistant", "");
  ASSERT_TRUE(c.ok()) << c.message();
  ASSERT_EQ(c->token_ref.rfind("kmc_", 0), 0u);
  // Searches the hash column for the plain token; a match would mean it was stored unhashed.
  auto raw =
      pool_->Exec("SELECT count(*) FROM memory_connections WHERE token_hash = $1", {c->token_ref});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)[0][0], "0");
  // The lookup takes the hash, so the caller hashes the token first.
  auto t = facts_->TokenTenant(Sha256Hex(c->token_ref));
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ(**t, tenant_);
  auto list = facts_->ListConnections(tenant_);
  ASSERT_TRUE(list.ok() && list->size() == 1u);
  EXPECT_EQ((*list)[0].display_name, "assistant");
  EXPECT_EQ((*list)[0].token_ref, "");

  auto d = facts_->Disconnect(tenant_, "consumer", "assistant");
  ASSERT_TRUE(d.ok()) << d.message();
  EXPECT_EQ(d->status, "disconnected");
  // A disconnected token is a successful lookup with no tenant, not an error.
  t = facts_->TokenTenant(Sha256Hex(c->token_ref));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(facts_->Disconnect(tenant_, "source", "none").error().code, ErrorCode::kNotFound);
  EXPECT_EQ(facts_->Connect(tenant_, "other", "x", "").error().code, ErrorCode::kInvalid);
}

}  // namespace
}  // namespace kest::pgstore
