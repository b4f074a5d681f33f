// Reports how often the expected fact is among the first five answers for the fixture's queries
// (data/make_fixture.py writes the facts and queries).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"
#include "memory/memory.h"
#include "testing/testing.h"

namespace kest::memory {
namespace {

// Loads every fixture fact into a fresh store under one tenant and subject, then asks each query
// for at most five answers and counts where the expected fact lands. Facts go in first, because
// queries name fixture keys that must be mapped to the ids the store returned. Poor recall only
// shows in the printed figures; broken fixtures or store errors fail the test.
TEST(SearchQuality, RecallAtFiveOnFixture) {
  kest::testing::TempDir dir;
  SqliteFactStore store(dir.path());
  std::ifstream facts(std::string(KEST_MEMORY_TESTDATA) + "/facts.jsonl");
  ASSERT_TRUE(facts.good());
  std::map<std::string, std::string> id_of_key;
  std::string line;
  while (std::getline(facts, line)) {
    auto j = ParseJsonObject(line, "facts.jsonl");
    ASSERT_TRUE(j.ok()) << j.message();
    NewFact f;
    f.subject_id = "me";
    f.type = (*j)["type"].get<std::string>();
    f.content = (*j)["content"].get<std::string>();
    auto r = store.Remember("t", f);
    ASSERT_TRUE(r.ok()) << r.message();
    id_of_key[(*j)["key"].get<std::string>()] = r->id;
  }
  // Counts distinct keys, since a repeated key overwrites its earlier id.
  ASSERT_GE(id_of_key.size(), 2000u);

  std::ifstream queries(std::string(KEST_MEMORY_TESTDATA) + "/queries.tsv");
  ASSERT_TRUE(queries.good());
  int total = 0, found = 0, first = 0;
  while (std::getline(queries, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string query = line.substr(0, tab), key = line.substr(tab + 1);
    // Without this check, operator[] below would insert an empty id for an unknown key.
    ASSERT_TRUE(id_of_key.count(key)) << key;
    auto r = store.Resolve("t", ResolveQuery{"me", query, "", 5});
    ASSERT_TRUE(r.ok()) << query << ": " << r.message();
    ++total;
    for (size_t i = 0; i < r->size(); ++i) {
      if ((*r)[i].id != id_of_key[key]) continue;
      ++found;
      if (i == 0) ++first;
      break;
    }
    // Also reports facts found at ranks 2 to 5, so expected ranks 1, 4 and absent give recall 2/3
    // but two printed lines.
    if (r->empty() || (*r)[0].id != id_of_key[key])
      std::printf("miss at rank 1: %s (%s)\n", query.c_str(), key.c_str());
  }
  // Keeps the division below from having a zero divisor.
  ASSERT_GT(total, 0);
  std::printf("search quality: recall@5 %d/%d = %.2f, best answer first %d/%d\n", found, total,
              static_cast<double>(found) / total, first, total);
}

}  // namespace
}  // namespace kest::memory
