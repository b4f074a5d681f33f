// The memory: a tenant's facts about its subjects (versioned, soft-deleted, searchable) and its
// connections to other services, behind the FactStore interface. SqliteFactStore keeps one SQLite
// database per tenant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kest::memory {

// The most bytes a fact's content or verbatim text may hold.
inline constexpr size_t kMaxContentBytes = 256 * 1024;

// A tenant id every fact store accepts: one path element (no "/", "\\", NUL, "." or ".."), at most
// 255 bytes, as the folder store keeps each tenant in a directory of that name.
bool ValidTenant(const std::string& t);
// Results of one Resolve: a larger limit is cut to this.
inline constexpr int kMaxResolveLimit = 500;
inline constexpr int kDefaultResolveLimit = 20;

struct Fact {
  std::string id;
  std::string subject_id;
  std::string type;
  std::string subtype;
  std::string temperature;
  std::string scope;  // "work" or "personal"
  double confidence = 1.0;
  std::string time;  // RFC 3339, UTC: when this version was written
  std::string content;
  std::string verbatim;
};

// One version in a fact's history: "current", "replaced" (edited into a later version) or
// "deleted".
struct FactVersion {
  Fact fact;
  std::string status;
};

// What Remember takes; empty optional fields get their defaults (scope "work", temperature
// "warm", confidence 1).
struct NewFact {
  std::string subject_id;
  std::string type;
  std::string content;
  std::string verbatim;
  std::string scope;
  std::string subtype;
  std::optional<double> confidence;
};

struct ResolveQuery {
  std::string subject_id;
  std::string query;  // the user's words; empty: newest first
  std::string type;   // empty: every type
  int limit = kDefaultResolveLimit;
};

struct Connection {
  std::string kind;  // "source" or "consumer"
  std::string provider;
  std::string display_name;
  std::string status;  // "connected" or "disconnected"
  std::string time;
  // A consumer's token, only in the answer of the Connect that minted it.
  std::string token_ref;
};

// The records as answered, keys in the order of the desktop's tables.
OrderedJson FactJson(const Fact& f);
OrderedJson FactVersionJson(const FactVersion& v);
OrderedJson ConnectionJson(const Connection& c);

// The words of a text as the stores index and search them: case folded, marks stripped (so "ё"
// reads as "е" and "é" as "e"), split at every character that is not a letter or a digit. Each
// comes with its stem: Snowball's Russian stemmer for a Cyrillic word, its English one for a
// Latin word (taken before the marks are stripped, so "й" stays itself to the stemmer), the word
// itself for digits or mixed scripts.
struct SearchWord {
  std::string word;
  std::string stem;
};
std::vector<SearchWord> SearchWords(const std::string& text);
// Whether a search word is matched as a prefix: three or more letters.
bool PrefixWord(const std::string& word);

// The FTS5 expression for a user's words (as SearchWords finds them), joined by op ("AND" or
// "OR"): each word a quoted literal in the content or verbatim text, matched as a prefix when
// PrefixWord; with stems, a word also matches any word of the same stem (the stems column, or a
// word that is the stem itself). Empty when the text holds no word.
std::string FtsExpression(const std::string& text, const char* op, bool stems);
// Folds what the tokenizer leaves alone: "ё" and "Ё" read as "е".
std::string FoldText(const std::string& text);

// How many of a search's newest matches are ranked: ranking every match of a common word costs a
// read per match, and the newest ones are those a memory is asked about.
inline constexpr int64_t kRankWindow = 500;

// ---- The rules every store applies, so every store answers alike.

std::string NewFactID();
// The fact Remember stores for in: checked, defaults filled, a new id, written at now (Unix s).
Result<Fact> NewFactRecord(const NewFact& in, int64_t now);
// The checked query's limit, cut to kMaxResolveLimit.
Result<int64_t> CheckResolve(const ResolveQuery& q);
Status CheckFactID(const std::string& id);
Status CheckEdit(const std::string& id, const std::string& content);
Status CheckConnection(const std::string& kind, const std::string& provider);
// The connection Connect records at now; a consumer's fresh token in token_ref.
Result<Connection> NewConnection(const std::string& kind, const std::string& provider,
                                 const std::string& display_name, int64_t now);
Error FactNotFound();
Error ConnectionNotFound();
// A change of a version that was edited since ("edit" or "use" its latest version).
Error FactReplaced(const char* verb);
Error FactDeleted();

// Every call is per tenant; an id of another tenant is not found there. kInvalid for bad input,
// kNotFound for an unknown id, kInternal for storage failures.
class FactStore {
 public:
  virtual ~FactStore() = default;

  virtual Result<Fact> Remember(const std::string& tenant, const NewFact& f) = 0;
  // Current, not deleted facts of the subject: best match first with a query, else newest first.
  virtual Result<std::vector<Fact>> Resolve(const std::string& tenant, const ResolveQuery& q) = 0;
  // Writes a new version with the content; the old one stays in the history only.
  virtual Result<Fact> Edit(const std::string& tenant, const std::string& id,
                            const std::string& content) = 0;
  virtual Result<Fact> Delete(const std::string& tenant, const std::string& id) = 0;
  virtual Result<Fact> Restore(const std::string& tenant, const std::string& id) = 0;
  // Every version of the fact the id belongs to, oldest first.
  virtual Result<std::vector<FactVersion>> History(const std::string& tenant,
                                                   const std::string& id) = 0;

  virtual Result<std::vector<Connection>> ListConnections(const std::string& tenant) = 0;
  // Connects (again); a consumer gets a fresh token in token_ref, which replaces any before.
  virtual Result<Connection> Connect(const std::string& tenant, const std::string& kind,
                                     const std::string& provider,
                                     const std::string& display_name) = 0;
  // Disconnects; a consumer's token stops working at once.
  virtual Result<Connection> Disconnect(const std::string& tenant, const std::string& kind,
                                        const std::string& provider) = 0;
  // The tenant a connected consumer's token (by its SHA-256 hex) belongs to; none when no
  // tenant has it.
  virtual Result<std::optional<std::string>> TokenTenant(const std::string& token_hash) = 0;
};

// Facts in <root>/<tenant>/<kDirName>/memory.db (WAL). One connection per tenant, used under its
// own lock. Thread-safe.
class SqliteFactStore : public FactStore {
 public:
  static constexpr const char* kDirName = "memory";

  explicit SqliteFactStore(std::string root);
  ~SqliteFactStore() override;

  Result<Fact> Remember(const std::string& tenant, const NewFact& f) override;
  Result<std::vector<Fact>> Resolve(const std::string& tenant, const ResolveQuery& q) override;
  Result<Fact> Edit(const std::string& tenant, const std::string& id,
                    const std::string& content) override;
  Result<Fact> Delete(const std::string& tenant, const std::string& id) override;
  Result<Fact> Restore(const std::string& tenant, const std::string& id) override;
  Result<std::vector<FactVersion>> History(const std::string& tenant,
                                           const std::string& id) override;
  Result<std::vector<Connection>> ListConnections(const std::string& tenant) override;
  Result<Connection> Connect(const std::string& tenant, const std::string& kind,
                             const std::string& provider, const std::string& display_name) override;
  Result<Connection> Disconnect(const std::string& tenant, const std::string& kind,
                                const std::string& provider) override;
  Result<std::optional<std::string>> TokenTenant(const std::string& token_hash) override;

  std::string dir(const std::string& tenant) const;

  // Clock of records (Unix seconds); tests replace it.
  std::function<int64_t()> now;

 public:
  struct Db;

 private:
  // The tenant's open database; create makes it when missing.
  Result<std::shared_ptr<Db>> open(const std::string& tenant, bool create);
  Result<Fact> setDeleted(const std::string& tenant, const std::string& id, bool deleted);
  int64_t Now() const;

  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Db>> dbs_;
};

}  // namespace kest::memory
