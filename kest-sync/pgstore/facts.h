// The memory (facts and connections) in PostgreSQL, for replicas that keep nothing of their own.
//
// Facts are rows of one table for every tenant; a version edited away or deleted stays as a row.
// Search runs over a tsvector built here from the words memory::SearchWords finds (so folding and
// stems are the same whatever the database's locale): the words weigh A (content) or B
// (verbatim), a stem that differs from its word C, and the fact's tenant and subject are one
// more lexeme (D), so the GIN index finds the subject's matches only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "pgstore/pg.h"

namespace kest::pgstore {

class Facts : public memory::FactStore {
 public:
  explicit Facts(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<memory::Fact> Remember(const std::string& tenant, const memory::NewFact& f) override;
  Result<std::vector<memory::Fact>> Resolve(const std::string& tenant,
                                            const memory::ResolveQuery& q) override;
  Result<memory::Fact> Edit(const std::string& tenant, const std::string& id,
                            const std::string& content) override;
  Result<memory::Fact> Delete(const std::string& tenant, const std::string& id) override;
  Result<memory::Fact> Restore(const std::string& tenant, const std::string& id) override;
  Result<std::vector<memory::FactVersion>> History(const std::string& tenant,
                                                   const std::string& id) override;
  Result<std::vector<memory::Connection>> ListConnections(const std::string& tenant) override;
  Result<memory::Connection> Connect(const std::string& tenant, const std::string& kind,
                                     const std::string& provider,
                                     const std::string& display_name) override;
  Result<memory::Connection> Disconnect(const std::string& tenant, const std::string& kind,
                                        const std::string& provider) override;
  Result<std::optional<std::string>> TokenTenant(const std::string& token_hash) override;

  // Clock of records (Unix seconds); tests replace it.
  std::function<int64_t()> now;

  // How the search vectors of this code are made; rows of an older one are made again before
  // the first search (Reindex).
  static constexpr int kSearchVersion = 2;
  // Makes the search vector of every fact written by an older version again.
  Status Reindex();

 private:
  int64_t Now() const;
  Result<memory::Fact> setDeleted(const std::string& tenant, const std::string& id, bool deleted);

  std::shared_ptr<Pool> pool_;
  std::mutex reindex_mu_;
  std::atomic<bool> reindexed_{false};
};

// The tsvector text of a fact: its words with their positions, the content's weighing A and the
// verbatim text's B, the stems that differ from their words at the same positions weighing C,
// and the tenant's subject lexeme.
std::string FactVector(const std::string& tenant, const memory::Fact& f);
// The tsquery text of the user's words joined by op ("&" or "|"), within the tenant's subject:
// each word itself (a prefix when memory::PrefixWord); with stems, also any word of its stem.
// Empty when the text holds no word.
std::string FactQuery(const std::string& tenant, const std::string& subject_id,
                      const std::string& text, const char* op, bool stems);

}  // namespace kest::pgstore
