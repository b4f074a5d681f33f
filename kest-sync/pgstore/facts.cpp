/*
 * Stores facts and connections as PostgreSQL rows and searches the facts by full text. Remember
 * and Edit write a fact together with the vector FactVector makes of it; Resolve turns the user's
 * words into queries with FactQuery, which must use the same lexemes and weights to match. An edit
 * adds a row and points the old one at it, while Delete and Restore only flip a flag. Resolve
 * brings vectors of an older version up to date through Reindex before its first word search.
 * Connections live in a second table, which TokenTenant searches by token hash.
 */
#include "pgstore/facts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/sys.h"

namespace kest::pgstore {

using memory::Connection;
using memory::Fact;
using memory::FactVersion;

namespace {

// ToFact and VersionStatus read these columns by index, so the order here must match theirs. Edit
// appends root_id, which lands at index 12.
constexpr const char* kFactCols =
    "id, subject_id, type, subtype, temperature, scope, confidence, time, content, verbatim, "
    "coalesce(replaced_by, ''), deleted";

// Longer words are not indexed: a lexeme holds at most 2 KB, and nobody searches for one.
constexpr size_t kMaxLexemeBytes = 512;
// Positions past this all count as this one (the type's limit).
constexpr int kMaxPosition = 16383;

// Seventeen significant digits bring a double back unchanged when it is parsed; 0.1 is written as
// 0.10000000000000001.
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

Fact ToFact(const std::vector<std::string>& r) {
  Fact f;
  f.id = r[0];
  f.subject_id = r[1];
  f.type = r[2];
  f.subtype = r[3];
  f.temperature = r[4];
  f.scope = r[5];
  f.confidence = std::strtod(r[6].c_str(), nullptr);
  f.time = r[7];
  f.content = r[8];
  f.verbatim = r[9];
  return f;
}

// Reads the two columns ToFact leaves out: 10 is replaced_by, with NULL turned into "", and 11 is
// the boolean, which PostgreSQL prints as "t" or "f".
std::string VersionStatus(const std::vector<std::string>& r) {
  if (!r[10].empty()) return "replaced";
  if (r[11] == "t") return "deleted";
  return "current";
}

Connection ToConnection(const std::vector<std::string>& r) {
  return Connection{r[0], r[1], r[2], r[3], r[4], ""};
}

// A lexeme as tsvector and tsquery text read it: quoted, quotes and backslashes doubled.
std::string Lexeme(const std::string& w) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (char c : w) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out + "'";
}

// The newline keeps pairs apart that would join to the same text, such as "a" with "bc" and "ab"
// with "c". The hash is cut to 24 hex digits; Resolve also compares tenant and subject_id in the
// row, so a collision could not bring in another subject's facts.
std::string SubjectLexeme(const std::string& tenant, const std::string& subject_id) {
  return "s" + Sha256Hex(tenant + "\n" + subject_id).substr(0, 24);
}

Status CheckTenant(const std::string& tenant) {
  if (!memory::ValidTenant(tenant)) return Err(ErrorCode::kInvalid, "memory: invalid tenant");
  return Ok();
}

}  // namespace

std::string FactVector(const std::string& tenant, const Fact& f) {
  // lexeme -> its positions, each with the weight of the text it came from ("C" for a stem).
  std::map<std::string, std::string> lexemes;
  // Runs on from the content into the verbatim text, so the words of the second text follow those
  // of the first.
  int pos = 0;
  auto put = [&](const std::string& w, char weight) {
    if (w.size() > kMaxLexemeBytes) return;
    std::string& p = lexemes[w];
    // A lexeme keeps at most 256 positions; more add nothing to its rank.
    if (std::count(p.begin(), p.end(), ',') >= 255) return;
    if (!p.empty()) p += ",";
    // The list grows as "1A,7B": 255 commas mean 256 positions, which is why the check above stops
    // there.
    p += std::to_string(pos) + weight;
  };
  auto add = [&](const std::string& text, char weight) {
    for (const auto& w : memory::SearchWords(text)) {
      // Advances for a word that put drops as too long as well, so the distances between the other
      // words stay true. A stem shares the position of its word.
      pos = std::min(pos + 1, kMaxPosition);
      put(w.word, weight);
      // A word that is its own stem is found as that word.
      if (w.stem != w.word) put(w.stem, 'C');
    }
  };
  add(f.content, 'A');
  add(f.verbatim, 'B');
  // If "cats" has the stem "cat", the content "cats" gives the subject lexeme followed by 'cat':1C
  // 'cats':1A. The map keeps the lexemes sorted, so equal facts give equal text.
  std::string out = Lexeme(SubjectLexeme(tenant, f.subject_id));
  for (const auto& [w, p] : lexemes) out += " " + Lexeme(w) + ":" + p;
  return out;
}

std::string FactQuery(const std::string& tenant, const std::string& subject_id,
                      const std::string& text, const char* op, bool stems) {
  std::string words;
  for (const auto& w : memory::SearchWords(text)) {
    if (w.word.size() > kMaxLexemeBytes) continue;
    // Tests what has been written, not the loop count, so a skipped long word leaves no dangling
    // operator.
    if (!words.empty()) words += std::string(" ") + op + " ";
    // The word itself is read in the texts only (A, B): stems (C) and the subject (D) are not
    // words to find by their prefix.
    std::string literal = Lexeme(w.word) + (memory::PrefixWord(w.word) ? ":*AB" : ":AB");
    // The stem is added even when it equals the word. A search for "cat" needs 'cat':ABC to reach
    // a fact that holds it only as the C-weighted stem of "cats". A stem over the limit leaves
    // just the literal.
    if (stems && w.stem.size() <= kMaxLexemeBytes)
      words += "( " + literal + " | " + Lexeme(w.stem) + ":ABC )";
    else
      words += literal;
  }
  if (words.empty()) return "";
  // In a tsquery & binds tighter than |, so without the parentheses only the first of several
  // alternatives would be tied to the subject.
  return Lexeme(SubjectLexeme(tenant, subject_id)) + " & ( " + words + " )";
}

int64_t Facts::Now() const { return now ? now() : NowUnix(); }

Result<Fact> Facts::Remember(const std::string& tenant, const memory::NewFact& in) {
  KEST_TRY(CheckTenant(tenant));
  KEST_ASSIGN(Fact f, memory::NewFactRecord(in, Now()));
  // $2 fills both id and root_id: a new fact is the root of its own history.
  KEST_TRY(pool_
               ->Exec("INSERT INTO memory_facts (tenant, id, root_id, subject_id, type, subtype, "
                      "temperature, scope, confidence, time, content, verbatim, search, "
                      "search_version) VALUES ($1, $2, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
                      "$12::tsvector, $13)",
                      {tenant, f.id, f.subject_id, f.type, f.subtype, f.temperature, f.scope,
                       Num(f.confidence), f.time, f.content, f.verbatim, FactVector(tenant, f),
                       P(kSearchVersion)})
               .status());
  return f;
}

Result<std::vector<Fact>> Facts::Resolve(const std::string& tenant, const memory::ResolveQuery& q) {
  KEST_TRY(CheckTenant(tenant));
  KEST_ASSIGN(int64_t limit, memory::CheckResolve(q));
  std::vector<Fact> out;
  // Shared by the listing and the search: only latest versions that are not deleted, and an empty
  // $3 admits every type.
  const std::string live =
      " WHERE tenant = $1 AND subject_id = $2 AND replaced_by IS NULL AND NOT deleted AND ($3 = "
      "'' OR type = $3)";
  // A blank query lists the newest facts. It does not use the vectors, so it returns before
  // Reindex.
  if (q.query.find_first_not_of(" \t\r\n") == std::string::npos) {
    KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kFactCols + " FROM memory_facts" +
                                        live + " ORDER BY seq DESC LIMIT $4",
                                    {tenant, q.subject_id, q.type, P(limit)}));
    for (const auto& row : r.rows) out.push_back(ToFact(row));
    return out;
  }
  KEST_TRY(Reindex());
  // Facts holding every word, best first; when none does, those holding some. Matches of the
  // words themselves (or their prefixes) come first, then those holding a word only in another
  // form. As in every store, the newest matches of the first search that finds anything are
  // ranked (memory::kRankWindow); what a later one adds comes newest first.
  std::set<std::string> seen;
  auto find = [&](const std::string& query) -> Status {
    // The ones found already may be among the newest of a wider query: ask for as many more.
    const int64_t want = limit + static_cast<int64_t>(seen.size());
    // The weights are listed in the order D, C, B, A, so a content word counts 1.0, a verbatim
    // word 0.5 and a stem 0.2. On a tie the newer fact goes first.
    const std::string order =
        out.empty() ? "ts_rank('{0.1, 0.2, 0.5, 1.0}', search, $4::tsquery) DESC, seq DESC"
                    : "seq DESC";
    // The inner query takes the newest matches, the outer one orders them. This bounds the ranking
    // work, but an older match outside the window is left out however well it fits.
    KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kFactCols +
                                        " FROM (SELECT * FROM memory_facts" + live +
                                        " AND search @@ $4::tsquery ORDER BY seq DESC LIMIT "
                                        "$5) w ORDER BY " +
                                        order + " LIMIT $6",
                                    {tenant, q.subject_id, q.type, query,
                                     P(std::max(want, memory::kRankWindow)), P(want)}));
    std::vector<std::string> taken;
    for (const auto& row : r.rows) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      if (seen.count(row[0])) continue;
      out.push_back(ToFact(row));
      taken.push_back(row[0]);
    }
    seen.insert(taken.begin(), taken.end());
    return Ok();
  };
  // The "|" round is reached only when "&" found nothing, with stems included. One full match is
  // therefore returned alone rather than padded with partial ones.
  for (const char* op : {"&", "|"}) {
    std::string query = FactQuery(tenant, q.subject_id, q.query, op, false);
    // No usable word in the text; the other operator would give the same, so the result is empty.
    if (query.empty()) break;
    KEST_TRY(find(query));
    // Stems only fill the places the words themselves left open.
    if (static_cast<int64_t>(out.size()) < limit)
      KEST_TRY(find(FactQuery(tenant, q.subject_id, q.query, op, true)));
    if (!out.empty()) break;
  }
  return out;
}

Status Facts::Reindex() {
  // Checked again under the mutex: callers that waited for a running pass find it done and skip
  // their own. After an error the flag stays false, so the next search tries again.
  if (reindexed_.load()) return Ok();
  std::lock_guard<std::mutex> lk(reindex_mu_);
  if (reindexed_.load()) return Ok();
  // In batches, each row rewritten only while it is still of an older version: replicas that
  // run this at once do the same work and agree on the result.
  for (;;) {
    // No offset is needed, because each row handled leaves the selection, whether this process or
    // another replica updated it.
    KEST_ASSIGN(Rows r, pool_->Exec("SELECT tenant, id, subject_id, content, verbatim FROM "
                                    "memory_facts WHERE search_version < $1 LIMIT 500",
                                    {P(kSearchVersion)}));
    if (r.empty()) break;
    for (const auto& row : r.rows) {
      // FactVector reads only these three fields besides the tenant.
      Fact f;
      f.subject_id = row[2];
      f.content = row[3];
      f.verbatim = row[4];
      KEST_TRY(pool_
                   ->Exec("UPDATE memory_facts SET search = $3::tsvector, search_version = $4 "
                          "WHERE tenant = $1 AND id = $2 AND search_version < $4",
                          {row[0], row[1], FactVector(row[0], f), P(kSearchVersion)})
                   .status());
    }
  }
  reindexed_.store(true);
  return Ok();
}

Result<Fact> Facts::Edit(const std::string& tenant, const std::string& id,
                         const std::string& content) {
  KEST_TRY(memory::CheckEdit(id, content));
  Fact f;
  // FOR UPDATE makes a second edit of the same version wait for the first, so one version cannot
  // get two successors. Insert and update share the transaction, which keeps a fact from ending up
  // with two latest versions or none.
  KEST_TRY(pool_->Tx([&](Conn& c) -> Status {
    KEST_ASSIGN(Rows cur,
                c.Exec(std::string("SELECT ") + kFactCols +
                           ", root_id FROM memory_facts WHERE tenant = $1 AND id = $2 FOR UPDATE",
                       {tenant, id}));
    if (cur.empty()) return memory::FactNotFound();
    std::string status = VersionStatus(cur[0]);
    if (status == "replaced") return memory::FactReplaced("edit");
    if (status == "deleted") return memory::FactDeleted();
    // The new version inherits everything but id, content and time; verbatim therefore still holds
    // the text of the first version.
    f = ToFact(cur[0]);
    f.id = memory::NewFactID();
    f.content = content;
    f.time = FormatRfc3339(Now());
    // root_id is copied, not set to the edited id: when A becomes B and B becomes C, both B and C
    // carry A's root.
    KEST_TRY(c.Exec("INSERT INTO memory_facts (tenant, id, root_id, subject_id, type, subtype, "
                    "temperature, scope, confidence, time, content, verbatim, search, "
                    "search_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                    "$13::tsvector, $14)",
                    {tenant, f.id, cur[0][12], f.subject_id, f.type, f.subtype, f.temperature,
                     f.scope, Num(f.confidence), f.time, f.content, f.verbatim,
                     FactVector(tenant, f), P(kSearchVersion)})
                 .status());
    return c
        .Exec("UPDATE memory_facts SET replaced_by = $3 WHERE tenant = $1 AND id = $2",
              {tenant, id, f.id})
        .status();
  }));
  return f;
}

// Sets the flag without looking at its old value, so deleting a deleted fact or restoring a live
// one succeeds too.
Result<Fact> Facts::setDeleted(const std::string& tenant, const std::string& id, bool deleted) {
  KEST_TRY(memory::CheckFactID(id));
  // One statement: the version is changed only while it is the latest.
  KEST_ASSIGN(Rows r, pool_->Exec(std::string("UPDATE memory_facts SET deleted = $3 WHERE tenant "
                                              "= $1 AND id = $2 AND replaced_by IS NULL "
                                              "RETURNING ") +
                                      kFactCols,
                                  {tenant, id, deleted ? "true" : "false"}));
  if (!r.empty()) return ToFact(r[0]);
  // No row updated means either an unknown id or a replaced version; this lookup tells the two
  // apart for the error.
  KEST_ASSIGN(Rows any, pool_->Exec("SELECT 1 FROM memory_facts WHERE tenant = $1 AND id = $2",
                                    {tenant, id}));
  if (any.empty()) return memory::FactNotFound();
  return memory::FactReplaced("use");
}

Result<Fact> Facts::Delete(const std::string& tenant, const std::string& id) {
  return setDeleted(tenant, id, true);
}

Result<Fact> Facts::Restore(const std::string& tenant, const std::string& id) {
  return setDeleted(tenant, id, false);
}

Result<std::vector<FactVersion>> Facts::History(const std::string& tenant, const std::string& id) {
  KEST_TRY(memory::CheckFactID(id));
  // The id of any version will do, since the subquery goes through the shared root. An unknown id
  // makes it NULL, which matches no row and ends in not found.
  KEST_ASSIGN(Rows r, pool_->Exec(std::string("SELECT ") + kFactCols +
                                      " FROM memory_facts WHERE tenant = $1 AND root_id = "
                                      "(SELECT root_id FROM memory_facts WHERE tenant = $1 AND "
                                      "id = $2) ORDER BY seq",
                                  {tenant, id}));
  if (r.empty()) return memory::FactNotFound();
  std::vector<FactVersion> out;
  for (const auto& row : r.rows) out.push_back(FactVersion{ToFact(row), VersionStatus(row)});
  return out;
}

Result<std::vector<Connection>> Facts::ListConnections(const std::string& tenant) {
  // There is no filter on status, so disconnected entries are listed as well.
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT kind, provider, display_name, status, time FROM "
                                  "memory_connections WHERE tenant = $1 ORDER BY kind, provider",
                                  {tenant}));
  std::vector<Connection> out;
  for (const auto& row : r.rows) out.push_back(ToConnection(row));
  return out;
}

Result<Connection> Facts::Connect(const std::string& tenant, const std::string& kind,
                                  const std::string& provider, const std::string& display_name) {
  KEST_TRY(CheckTenant(tenant));
  KEST_ASSIGN(Connection c, memory::NewConnection(kind, provider, display_name, Now()));
  Param hash;
  // Only the hash of the token goes into the table. The returned connection still carries
  // token_ref, which later reads cannot supply.
  if (!c.token_ref.empty()) hash = Sha256Hex(c.token_ref);
  // Connecting the same kind and provider again reuses the row and overwrites its hash, so a
  // previous, different token no longer matches in TokenTenant.
  KEST_TRY(pool_
               ->Exec("INSERT INTO memory_connections (tenant, kind, provider, display_name, "
                      "status, time, token_hash) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT "
                      "(tenant, kind, provider) DO UPDATE SET display_name = "
                      "excluded.display_name, status = excluded.status, time = excluded.time, "
                      "token_hash = excluded.token_hash",
                      {tenant, c.kind, c.provider, c.display_name, c.status, c.time, hash})
               .status());
  return c;
}

Result<Connection> Facts::Disconnect(const std::string& tenant, const std::string& kind,
                                     const std::string& provider) {
  KEST_TRY(memory::CheckConnection(kind, provider));
  // The row stays, with its display name, and can be connected again. Clearing the hash frees
  // TokenTenant from matching the old token.
  KEST_ASSIGN(Rows r, pool_->Exec("UPDATE memory_connections SET status = 'disconnected', "
                                  "token_hash = NULL, time = $4 WHERE tenant = $1 AND kind = $2 "
                                  "AND provider = $3 RETURNING kind, provider, display_name, "
                                  "status, time",
                                  {tenant, kind, provider, FormatRfc3339(Now())}));
  if (r.empty()) return memory::ConnectionNotFound();
  return ToConnection(r[0]);
}

// Takes the hash, not the token. An unknown hash gives an empty optional rather than an error, so
// callers can tell it from a failed query; only connected rows of kind consumer count.
Result<std::optional<std::string>> Facts::TokenTenant(const std::string& token_hash) {
  std::optional<std::string> none;
  if (token_hash.empty()) return none;
  KEST_ASSIGN(Rows r, pool_->Exec("SELECT tenant FROM memory_connections WHERE token_hash = $1 "
                                  "AND status = 'connected' AND kind = 'consumer' LIMIT 1",
                                  {token_hash}));
  if (r.empty()) return none;
  return std::optional<std::string>(r[0][0]);
}

}  // namespace kest::pgstore
