// The SQLite fact store: schema, statements with bound parameters, the search expression.
#include "memory/memory.h"

#include <dirent.h>
#include <libstemmer.h>
#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"

namespace kest::memory {

// ---- Records

OrderedJson FactJson(const Fact& f) {
  OrderedJson j = OrderedJson::object();
  j["id"] = f.id;
  j["subject_id"] = f.subject_id;
  j["type"] = f.type;
  j["subtype"] = f.subtype;
  j["temperature"] = f.temperature;
  j["scope"] = f.scope;
  j["confidence"] = f.confidence;
  j["time"] = f.time;
  j["content"] = f.content;
  j["verbatim"] = f.verbatim;
  return j;
}

OrderedJson FactVersionJson(const FactVersion& v) {
  // The status goes after the fact's own keys, so both records share one layout.
  OrderedJson j = FactJson(v.fact);
  j["status"] = v.status;
  return j;
}

OrderedJson ConnectionJson(const Connection& c) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = c.kind;
  j["provider"] = c.provider;
  j["display_name"] = c.display_name;
  j["status"] = c.status;
  j["time"] = c.time;
  // Present only on the record NewConnection has just made for a consumer. Rows read back from the
  // database have no token to show, since only its hash is stored.
  if (!c.token_ref.empty()) j["token_ref"] = c.token_ref;
  return j;
}

// ---- Search words and expressions

namespace {

// Runs utf8proc over text; empty when it is not UTF-8 (no word to find in it).
std::string MapUtf8(const std::string& text, int options) {
  // utf8proc allocates the result with malloc and the caller frees it. On failure the pointer
  // stays null, which free accepts, so one exit path serves both cases. The length is taken from
  // n, not from a terminator.
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out,
                        static_cast<utf8proc_option_t>(options));
  std::string s;
  if (n >= 0) s.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return s;
}

std::string StripMarks(const std::string& w) {
  // ASCII has no marks to strip, so the common case skips the Unicode pass. Otherwise "é" becomes
  // "e" and "й" becomes "и".
  bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return (c & 0x80) == 0; });
  return ascii ? w : MapUtf8(w, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_STRIPMARK);
}

size_t CodePoints(const std::string& w) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted: "кот" is six bytes but three
  // code points.
  for (unsigned char c : w) n += (c & 0xC0) != 0x80;
  return n;
}

// One stemmer of each language per thread: a stemmer keeps state between calls.
class Stemmers {
 public:
  // sb_stemmer_new gives null for a language it does not know; Stem then returns the folded word
  // unchanged.
  Stemmers() : ru_(sb_stemmer_new("russian", "UTF_8")), en_(sb_stemmer_new("english", "UTF_8")) {}
  ~Stemmers() {
    if (ru_) sb_stemmer_delete(ru_);
    if (en_) sb_stemmer_delete(en_);
  }
  // A copy would delete the same two stemmers a second time.
  Stemmers(const Stemmers&) = delete;
  Stemmers& operator=(const Stemmers&) = delete;

  // The stem of a folded word; the word itself when no stemmer applies or one fails.
  std::string Stem(const std::string& raw, const std::string& folded) {
    // The values are bits, so a word mixing Latin and Cyrillic adds up to 3, equals neither single
    // script and is left unstemmed.
    enum { kNone = 0, kLatin = 1, kCyrillic = 2, kOther = 4 };
    int scripts = kNone;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(raw.size());
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t k = utf8proc_iterate(p, left, &cp);
      if (k <= 0) return folded;
      p += k;
      left -= k;
      utf8proc_category_t cat = utf8proc_category(cp);
      // Digits and marks do not decide the script: "v2" still counts as Latin, while "2024" leaves
      // no bit set and so gets no stemmer.
      if (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) continue;
      if (cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME) continue;
      // Only lower-case ASCII is tested because SearchWords has case-folded the word before it
      // gets here.
      if ((cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0x24F))
        scripts |= kLatin;
      else if (cp >= 0x400 && cp <= 0x4FF)
        scripts |= kCyrillic;
      else
        scripts |= kOther;
    }
    sb_stemmer* st = nullptr;
    // English reads the word without its marks; Russian with them, "ё" read as "е", so that
    // "й" ends words as the stemmer knows it.
    std::string in = folded;
    if (scripts == kLatin) {
      st = en_;
    } else if (scripts == kCyrillic) {
      st = ru_;
      in = FoldText(raw);
    }
    if (!st) return folded;
    const sb_symbol* out = sb_stemmer_stem(st, reinterpret_cast<const sb_symbol*>(in.data()),
                                           static_cast<int>(in.size()));
    // Null means the stemmer failed. A result points into the stemmer's own buffer, which the next
    // call overwrites, so it is copied at once; its length is valid only after the stemming call.
    if (!out) return folded;
    std::string stem(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(sb_stemmer_length(st)));
    // The Russian path stems a word that still has its marks, so they are stripped here to bring
    // the stem into the same form as the words it is compared with.
    return stem.empty() ? folded : StripMarks(stem);
  }

 private:
  sb_stemmer* ru_;
  sb_stemmer* en_;
};

// Longer words are kept whole: no stemmer has anything to say about them.
constexpr size_t kMaxStemmedBytes = 128;

}  // namespace

// Works on bytes: 0xD0 and 0xD1 can only start a UTF-8 character, so a pair never matches across
// two characters. Both replacements are two bytes long, so the length stays the same, and a lead
// byte at the very end is copied as it is.
std::string FoldText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xD1 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x91) {
      out += "\xD0\xB5";  // ё -> е
      ++i;
    } else if (c == 0xD0 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x81) {
      out += "\xD0\x95";  // Ё -> Е
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits text into folded words with their stems, in text order and with repeats kept. Index uses
// it on stored facts and FtsExpression on queries, so a change here makes old index rows disagree
// with new queries until kSchemaVersion is raised and Migrate rebuilds them. Text that is not
// UTF-8 gives no words.
std::vector<SearchWord> SearchWords(const std::string& text) {
  std::vector<SearchWord> words;
  // Marks stay until a word is whole: the Russian stemmer needs "й", and a mark inside a word
  // must not split it.
  std::string folded = MapUtf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
  thread_local Stemmers stemmers;
  // Ends the current word. The stripped form is what gets indexed, while the stemmer also receives
  // the unstripped one. A word that is empty once stripped is dropped.
  auto flush = [&](std::string& cur) {
    if (cur.empty()) return;
    SearchWord w;
    w.word = StripMarks(cur);
    if (!w.word.empty()) {
      w.stem = w.word.size() > kMaxStemmedBytes ? w.word : stemmers.Stem(cur, w.word);
      words.push_back(std::move(w));
    }
    cur.clear();
  };
  std::string cur;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(folded.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t k = utf8proc_iterate(p, left, &cp);
    if (k <= 0) break;
    utf8proc_category_t cat = utf8proc_category(cp);
    // Letters, numbers and private-use characters are the classes FTS5's unicode61 tokenizer also
    // takes as token characters by default, so it does not split these words further.
    bool letter = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                  (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) ||
                  cat == UTF8PROC_CATEGORY_CO;
    bool mark = cat >= UTF8PROC_CATEGORY_MN && cat <= UTF8PROC_CATEGORY_ME;
    // A mark extends a word but cannot start one, and a stray mark between words is skipped
    // without ending anything. "e-mail v2" gives "e", "mail" and "v2".
    if (letter || (mark && !cur.empty())) {
      cur.append(reinterpret_cast<const char*>(p), static_cast<size_t>(k));
    } else if (!mark) {
      flush(cur);
    }
    p += k;
    left -= k;
  }
  // The last word has no separator after it to end it.
  flush(cur);
  return words;
}

// Three is the shortest prefix the facts_fts table indexes. Shorter words must match whole, so
// "ox" does not find "oxygen".
bool PrefixWord(const std::string& word) { return CodePoints(word) >= 3; }

// Builds the MATCH text, empty when the query holds no words. "red ox" with AND and no stems
// becomes {content verbatim} : "red"* AND {content verbatim} : "ox". The caller must wrap the
// result in parentheses before joining it to another condition.
std::string FtsExpression(const std::string& text, const char* op, bool stems) {
  std::string out;
  for (const auto& w : SearchWords(text)) {
    if (!out.empty()) out += std::string(" ") + op + " ";
    // Words hold letters and digits only, so quoting makes each a literal to FTS5.
    std::string literal = "\"" + w.word + "\"" + (PrefixWord(w.word) ? "*" : "");
    // The column filter keeps query words away from the subject token and from the stems.
    if (!stems) {
      out += "{content verbatim} : " + literal;
    } else {
      // The stem is looked up in the text columns too, because Index leaves out a stem equal to
      // its word. A query for "running" has the stem "run": it finds "run" in the content column
      // and "runs" through the stems column.
      out +=
          "({content verbatim} : " + literal + " OR {content verbatim stems} : \"" + w.stem + "\")";
    }
  }
  return out;
}

// ---- The rules every store applies

namespace {

Status CheckText(const std::string& value, const char* field, bool required) {
  if (required && value.empty()) return Err(ErrorCode::kInvalid, std::string(field) + " required");
  // The limit counts bytes, not characters, so Cyrillic text reaches it at about half as many
  // letters.
  if (value.size() > kMaxContentBytes)
    return Err(ErrorCode::kInvalid, std::string(field) + " is " + std::to_string(value.size()) +
                                        " bytes; the limit is " + std::to_string(kMaxContentBytes));
  return Ok();
}

// Short fields (subject, type, scope...) are names, not text.
Status CheckName(const std::string& value, const char* field, bool required) {
  if (required && value.empty()) return Err(ErrorCode::kInvalid, std::string(field) + " required");
  if (value.size() > 256) return Err(ErrorCode::kInvalid, std::string(field) + " too long");
  return Ok();
}

}  // namespace

// Twelve random bytes give 24 hex digits, so an id is 26 characters long.
std::string NewFactID() { return "f_" + HexEncode(RandomBytes(12)); }

// Validates the input and fills in the defaults without touching a database. The id and time are
// set last, once nothing can be refused any more.
Result<Fact> NewFactRecord(const NewFact& in, int64_t now) {
  KEST_TRY(CheckName(in.subject_id, "subject", true));
  KEST_TRY(CheckName(in.type, "type", true));
  KEST_TRY(CheckName(in.subtype, "subtype", false));
  KEST_TRY(CheckText(in.content, "content", true));
  KEST_TRY(CheckText(in.verbatim, "verbatim", false));
  Fact f;
  f.subject_id = in.subject_id;
  f.type = in.type;
  f.subtype = in.subtype;
  // An empty scope means "work". The check comes after the default, and as it admits just two
  // values no length check is needed.
  f.scope = in.scope.empty() ? "work" : in.scope;
  if (f.scope != "work" && f.scope != "personal")
    return Err(ErrorCode::kInvalid, "scope must be \"work\" or \"personal\"");
  f.temperature = "warm";
  f.confidence = in.confidence.value_or(1.0);
  // NaN is neither below 0 nor above 1, so the range test alone would let it through. Both 0 and 1
  // are accepted.
  if (!std::isfinite(f.confidence) || f.confidence < 0 || f.confidence > 1)
    return Err(ErrorCode::kInvalid, "confidence must be a number from 0 to 1");
  f.content = in.content;
  f.verbatim = in.verbatim;
  f.id = NewFactID();
  f.time = FormatRfc3339(now);
  return f;
}

// Returns the limit to use, not just a verdict: zero or less is refused, while anything above
// kMaxResolveLimit is quietly lowered to it. An empty type is allowed and means any type.
Result<int64_t> CheckResolve(const ResolveQuery& q) {
  KEST_TRY(CheckName(q.subject_id, "subject", true));
  KEST_TRY(CheckName(q.type, "type", false));
  if (q.query.size() > 4096) return Err(ErrorCode::kInvalid, "query too long");
  if (q.limit <= 0) return Err(ErrorCode::kInvalid, "limit must be positive");
  return static_cast<int64_t>(std::min(q.limit, kMaxResolveLimit));
}

Status CheckFactID(const std::string& id) {
  if (id.empty()) return Err(ErrorCode::kInvalid, "id required");
  return Ok();
}

Status CheckEdit(const std::string& id, const std::string& content) {
  KEST_TRY(CheckText(content, "content", true));
  return CheckFactID(id);
}

// Connect and Disconnect both pass through this, so they accept the same kinds and providers.
Status CheckConnection(const std::string& kind, const std::string& provider) {
  if (kind != "source" && kind != "consumer")
    return Err(ErrorCode::kInvalid, "kind must be \"source\" or \"consumer\"");
  return CheckName(provider, "provider", true);
}

Result<Connection> NewConnection(const std::string& kind, const std::string& provider,
                                 const std::string& display_name, int64_t now) {
  KEST_TRY(CheckConnection(kind, provider));
  KEST_TRY(CheckName(display_name, "display_name", false));
  // Without a display name the provider's own name is shown.
  Connection c{kind,        provider,           display_name.empty() ? provider : display_name,
               "connected", FormatRfc3339(now), ""};
  // A consumer gets a token of "kmc_" and 64 hex digits; a source gets none. This is the one
  // moment the plain token exists on our side, so the caller must hand it on.
  if (kind == "consumer") c.token_ref = "kmc_" + HexEncode(RandomBytes(32));
  return c;
}

Error FactNotFound() { return Err(ErrorCode::kNotFound, "memory: no such fact"); }
Error ConnectionNotFound() { return Err(ErrorCode::kNotFound, "memory: no such connection"); }
// The verb completes the advice to the caller: "edit" gives "edit its latest version", and
// setDeleted passes "use".
Error FactReplaced(const char* verb) {
  return Err(ErrorCode::kConflict,
             std::string("memory: fact was edited since; ") + verb + " its latest version");
}
Error FactDeleted() { return Err(ErrorCode::kConflict, "memory: fact is deleted"); }

// ---- SQLite plumbing

namespace {

// sqlite3_errmsg describes the latest call on the connection, so this must run before any other
// call on it.
Error SqlErr(sqlite3* db, const std::string& what) {
  return Err(ErrorCode::kInternal, "memory: " + what + ": " + sqlite3_errmsg(db));
}

// A prepared statement, reset and unbound when released.
class Stmt {
 public:
  // Borrows the statement: Db's cache owns it and finalizes it.
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt() {
    // A statement left in the middle of its rows would hold its read transaction open, and
    // leftover bindings would keep old values for the next user of the cached statement.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries can be bound. An empty string
    // is stored as empty text, not NULL, which the NOT NULL columns rely on.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void Bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
  // SQLITE_ROW: true; SQLITE_DONE: false.
  Result<bool> Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return SqlErr(db_, "step");
  }
  // One step is enough for a statement that returns no rows, such as an INSERT or UPDATE.
  Status Run() {
    KEST_ASSIGN(bool row, Step());
    (void)row;
    return Ok();
  }
  std::string Text(int col) const {
    // SQL NULL reads as an empty string. That is how callers test replaced_by, as a real id is
    // never empty.
    const unsigned char* p = sqlite3_column_text(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
             : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_;
};

// Each version of a fact is a row of its own: seq gives the order of writing, root_id is shared by
// all versions of one fact, and replaced_by names the version that took over. The partial index
// facts_live covers just the rows that are neither replaced nor deleted. facts_fts is contentless,
// so it can match and rank but not give text back; its rowid is the fact's seq, which leads to the
// row in facts. Connections are unique per kind and provider.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS facts(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  root_id TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  type TEXT NOT NULL,
  subtype TEXT NOT NULL,
  temperature TEXT NOT NULL,
  scope TEXT NOT NULL,
  confidence REAL NOT NULL,
  time TEXT NOT NULL,
  content TEXT NOT NULL,
  verbatim TEXT NOT NULL,
  replaced_by TEXT,
  deleted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS facts_live ON facts(subject_id, seq)
  WHERE replaced_by IS NULL AND deleted = 0;
CREATE INDEX IF NOT EXISTS facts_root ON facts(root_id, seq);
CREATE VIRTUAL TABLE IF NOT EXISTS facts_fts USING fts5(
  subject, content, verbatim, stems, content='', prefix='3 4 5 6 7 8',
  tokenize='unicode61 remove_diacritics 2');
CREATE TABLE IF NOT EXISTS connections(
  kind TEXT NOT NULL,
  provider TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  time TEXT NOT NULL,
  token_hash TEXT,
  PRIMARY KEY(kind, provider));
CREATE INDEX IF NOT EXISTS connections_token ON connections(token_hash);
)sql";

// ReadFact and the status checks read these by position: 0 to 9 are the fact, 10 is replaced_by,
// 11 is deleted, and a column added after them is 12. A change of order here must be made there
// too. The table must carry the alias f.
constexpr const char* kFactColumns =
    "f.id, f.subject_id, f.type, f.subtype, f.temperature, f.scope, f.confidence, f.time, "
    "f.content, f.verbatim, f.replaced_by, f.deleted";

Fact ReadFact(const Stmt& s) {
  Fact f;
  f.id = s.Text(0);
  f.subject_id = s.Text(1);
  f.type = s.Text(2);
  f.subtype = s.Text(3);
  f.temperature = s.Text(4);
  f.scope = s.Text(5);
  f.confidence = s.Double(6);
  f.time = s.Text(7);
  f.content = s.Text(8);
  f.verbatim = s.Text(9);
  return f;
}

// Expects kind, provider, display_name, status and time in that order. token_ref stays empty.
Connection ReadConnection(const Stmt& s) {
  Connection c;
  c.kind = s.Text(0);
  c.provider = s.Text(1);
  c.display_name = s.Text(2);
  c.status = s.Text(3);
  c.time = s.Text(4);
  return c;
}

}  // namespace

// One open database of one tenant. SQLite's own locking is switched off for the handle, so a
// thread must hold mu while it uses db or the statement cache. While a database is still being
// opened, the store's mu_ protects it instead.
struct SqliteFactStore::Db {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;

  ~Db() {
    // Statements go first: sqlite3_close refuses to close a connection that still has any.
    ClearStatements();
    if (db) sqlite3_close(db);
  }

  void ClearStatements() {
    for (auto& [sql, s] : stmts) sqlite3_finalize(s);
    stmts.clear();
  }

  // Statements are cached by their exact SQL text and live as long as the Db. Values are bound
  // rather than written into the text, which keeps the number of different texts small. Two Stmt
  // objects with the same text would share one statement, so the first must be gone before the
  // second is made.
  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it == stmts.end()) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
          SQLITE_OK)
        return SqlErr(db, "prepare");
      it = stmts.emplace(sql, s).first;
    }
    return it->second;
  }

  Status Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is SQLite's memory, so it is copied before being freed.
      std::string m = msg ? msg : "failed";
      sqlite3_free(msg);
      return Err(ErrorCode::kInternal, "memory: " + m);
    }
    return Ok();
  }

  // The fact row of id, with its replaced_by and deleted state.
  Result<std::optional<FactVersion>> Get(const std::string& id) {
    KEST_ASSIGN(auto* raw, Prepare(std::string("SELECT ") + kFactColumns +
                                   ", f.root_id FROM facts f WHERE f.id = ?1"));
    Stmt s(db, raw);
    s.Bind(1, id);
    KEST_ASSIGN(bool row, s.Step());
    if (!row) return std::optional<FactVersion>();
    FactVersion v{ReadFact(s), ""};
    // Replaced is tested first, so a row that carries both marks counts as replaced.
    if (!s.Text(10).empty())
      v.status = "replaced";
    else if (s.Int(11) != 0)
      v.status = "deleted";
    else
      v.status = "current";
    return std::optional<FactVersion>(std::move(v));
  }
};

// A statement of db for this scope: S(name, sql).
// A prepared statement of the database handle h for this scope, named name.
#define KEST_STMT(name, h, sql)                    \
  KEST_ASSIGN(auto* name##_raw, (h).Prepare(sql)); \
  Stmt name((h).db, name##_raw)

namespace {
// Holds a transaction open until Commit; rolls back otherwise.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    // Covers every early return between Begin and Commit, so a failure halfway leaves none of the
    // writes behind.
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status Begin() {
    // IMMEDIATE takes the write lock at the start. A transaction that reads first and writes
    // later, as Edit does, then cannot find that another process wrote in between.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return SqlErr(db_, "begin");
    open_ = true;
    return Ok();
  }
  Status Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return SqlErr(db_, "commit");
    // Cleared only after success, so a failed COMMIT is still rolled back by the destructor.
    open_ = false;
    return Ok();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};
}  // namespace

namespace {

// The schema this code writes, kept in the database's user_version. 2: the index holds each
// fact's subject, so a search reads only that subject's matches. 3: the index holds the words as
// memory::SearchWords folds them, and their stems.
constexpr int kSchemaVersion = 3;

// The one token the index holds for a subject: ids may hold any character, and a digest keeps
// them to a single word that no text tokenises to by chance.
std::string SubjectToken(const std::string& subject_id) {
  // The letter and 24 hex digits contain no separator, so the tokenizer keeps them as one word.
  return "s" + Sha256Hex(subject_id).substr(0, 24);
}

// The index holds the words SearchWords finds, so a query's words (found the same way) meet them
// whatever the tokenizer would make of the text, and the stems that differ from their words (a
// word that is its own stem is found as that word).
Status Index(SqliteFactStore::Db& db, int64_t seq, const Fact& f) {
  std::string stems;
  // Returns the words joined by spaces and adds stems to the shared string on the side. "Runs
  // fast" returns "runs fast" and adds just "run", since "fast" is its own stem.
  auto words = [&stems](const std::string& text) {
    std::string out;
    for (const auto& w : SearchWords(text)) {
      if (!out.empty()) out += ' ';
      out += w.word;
      if (w.stem == w.word) continue;
      if (!stems.empty()) stems += ' ';
      stems += w.stem;
    }
    return out;
  };
  KEST_STMT(s, db,
            "INSERT INTO facts_fts(rowid, subject, content, verbatim, stems) VALUES(?1, ?2, ?3, "
            "?4, ?5)");
  // The rowid ties the index entry to its row in facts.
  s.Bind(1, seq);
  s.Bind(2, SubjectToken(f.subject_id));
  s.Bind(3, words(f.content));
  s.Bind(4, words(f.verbatim));
  // Must come after both calls of words above, which fill the string from the content and then
  // from the verbatim text.
  s.Bind(5, stems);
  return s.Run();
}

// bm25 as FTS5's own computes it, with the columns' weights as arguments, except that the first
// phrase (the subject's, which weighs nothing) is not counted: counting every fact of the subject
// once per search was most of what a search cost.
struct Bm25Data {
  // Kept for the length of one query. phrases, avgdl and idf are worked out at the first row; freq
  // is scratch space that each row fills anew.
  int phrases = 0;
  double avgdl = 1;
  std::vector<double> idf, freq;
};

int CountHit(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  // FTS5 calls this once for each row holding the phrase, so the total is a number of facts, not
  // of occurrences.
  ++*static_cast<int64_t*>(hits);
  return SQLITE_OK;
}

void KestBm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nargs,
              sqlite3_value** args) {
  constexpr double k1 = 1.2, b = 0.75;
  // Null on the first row of a query, when the figures below are gathered; later rows find them
  // stored.
  auto* d = static_cast<Bm25Data*>(api->xGetAuxdata(fts, 0));
  if (!d) {
    auto made = std::make_unique<Bm25Data>();
    made->phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    // An empty index keeps the average at 1, which avoids dividing by zero further down.
    if (rows > 0 && tokens > 0) made->avgdl = static_cast<double>(tokens) / rows;
    made->idf.assign(static_cast<size_t>(made->phrases), 0.0);
    made->freq.assign(static_cast<size_t>(made->phrases), 0.0);
    // Starts at 1 to pass over the subject, whose idf stays 0 and so adds nothing to a score.
    // Resolve must therefore put the subject phrase first in its expression.
    for (int i = 1; rc == SQLITE_OK && i < made->phrases; ++i) {
      int64_t hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, CountHit);
      // With 100 rows and 9 hits this is ln(91.5 / 9.5), about 2.27. With 60 hits the logarithm is
      // negative, so the tiny floor is used and a common word still counts slightly in a fact's
      // favour. The rows are those of the whole index, across all subjects.
      double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
      made->idf[static_cast<size_t>(i)] = idf <= 0 ? 1e-6 : idf;
    }
    if (rc == SQLITE_OK)
      rc = api->xSetAuxdata(fts, made.get(), [](void* p) { delete static_cast<Bm25Data*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    d = made.release();
  }
  // The same object serves all rows, so the previous row's counts must go.
  std::fill(d->freq.begin(), d->freq.end(), 0.0);
  int inst = 0, size = 0;
  int rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, col = 0, off = 0;
    rc = api->xInst(fts, i, &phrase, &col, &off);
    // Each hit adds its column's weight: with the weights Resolve passes, one hit in content and
    // one in verbatim make 1.5. A column without an argument weighs 1.
    if (rc == SQLITE_OK && phrase >= 0 && phrase < d->phrases)
      d->freq[static_cast<size_t>(phrase)] += col < nargs ? sqlite3_value_double(args[col]) : 1.0;
  }
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  double score = 0;
  // With freq 1 in a row of average length the fraction is 2.2 / 2.2 = 1, so the phrase adds its
  // idf. With freq 2 it is 4.4 / 3.2 = 1.375: repeats help, but less each time. Longer rows raise
  // the divisor and score lower.
  for (size_t i = 0; i < d->freq.size(); ++i)
    score +=
        d->idf[i] * (d->freq[i] * (k1 + 1)) / (d->freq[i] + k1 * (1 - b + b * size / d->avgdl));
  // Negated, as in FTS5's own bm25, so that the best match has the lowest value.
  sqlite3_result_double(ctx, -score);
}

// Registers kest_bm25 on a connection.
Status AddRankFunction(sqlite3* db) {
  // FTS5 hands out its API through a bound pointer: running SELECT fts5(?1) makes it write the
  // address into api. The function belongs to the connection and not to the file, so each open has
  // to register it again.
  fts5_api* api = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) != SQLITE_OK)
    return SqlErr(db, "fts5");
  // The type name must match exactly, or FTS5 does not see the pointer and api stays null.
  sqlite3_bind_pointer(s, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(s);
  sqlite3_finalize(s);
  if (!api || api->iVersion < 2 ||
      api->xCreateFunction(api, "kest_bm25", nullptr, KestBm25, nullptr) != SQLITE_OK)
    return Err(ErrorCode::kInternal, "memory: fts5: no ranking function");
  return Ok();
}

Result<int64_t> UserVersion(SqliteFactStore::Db& db) {
  // SQLite starts a new database at 0, so a fresh file looks like the oldest version and goes
  // through the full path of Migrate.
  KEST_STMT(s, db, "PRAGMA user_version");
  KEST_ASSIGN(bool row, s.Step());
  return row ? s.Int(0) : 0;
}

// Creates the schema, or brings an older database's up to date: an index of an older version is
// built again from the facts, which hold everything it is made of.
Status Migrate(SqliteFactStore::Db& db) {
  KEST_ASSIGN(int64_t version, UserVersion(db));
  // A current or newer database only gets what it lacks; its index and version number are left as
  // they are.
  if (version >= kSchemaVersion) return db.Exec(kSchema);
  Tx tx(db.db);
  // Dropping, rebuilding and the new version number are committed together. An interrupted run
  // leaves the old index with the old number, and the next open starts over.
  KEST_TRY(tx.Begin());
  if (version < kSchemaVersion) {
    // Prepared statements over the old index would outlive its table.
    db.ClearStatements();
    KEST_TRY(db.Exec("DROP TABLE IF EXISTS facts_fts"));
  }
  KEST_TRY(db.Exec(kSchema));
  {
    // The facts are read into memory first, so the SELECT is finished before the index is written.
    // In a new database the list is empty.
    std::vector<std::pair<int64_t, Fact>> rows;
    {
      KEST_STMT(s, db, std::string("SELECT ") + kFactColumns + ", f.seq FROM facts f");
      for (;;) {
        KEST_ASSIGN(bool row, s.Step());
        if (!row) break;
        rows.emplace_back(s.Int(12), ReadFact(s));
      }
    }
    // Replaced and deleted facts are indexed as well: Restore only clears a flag, and the fact
    // must be found again afterwards.
    for (const auto& [seq, f] : rows) KEST_TRY(Index(db, seq, f));
  }
  KEST_TRY(db.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()));
  return tx.Commit();
}

}  // namespace

SqliteFactStore::SqliteFactStore(std::string root) : root_(std::move(root)) {}
SqliteFactStore::~SqliteFactStore() = default;

// A clock set in now wins over the system's time.
int64_t SqliteFactStore::Now() const { return now ? now() : NowUnix(); }

// The tenant becomes a folder name as it stands, so callers check it with ValidTenant first.
std::string SqliteFactStore::dir(const std::string& tenant) const {
  return root_ + "/" + tenant + "/" + kDirName;
}

// Gives the tenant's open database, opening and migrating it on first use. With create false and
// no file it returns a null pointer, which callers must test; reading about an unknown tenant thus
// leaves nothing on disk.
Result<std::shared_ptr<SqliteFactStore::Db>> SqliteFactStore::open(const std::string& tenant,
                                                                   bool create) {
  if (!ValidTenant(tenant)) return Err(ErrorCode::kInvalid, "memory: invalid tenant");
  // Held through opening and migration, so two threads asking for the same tenant end up with one
  // Db. Other tenants wait for that time as well.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = dbs_.find(tenant);
  if (it != dbs_.end()) return it->second;
  std::string d = dir(tenant);
  std::string path = d + "/memory.db";
  if (!create && !PathExists(path)) return std::shared_ptr<Db>();
  // The folder is made for its owner alone.
  KEST_TRY(MkdirAll(d, 0700));
  auto db = std::make_shared<Db>();
  // NOMUTEX leaves the locking between threads to Db::mu.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db->db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message lives in it. The
    // text is built before the Db goes out of scope and closes that handle.
    Error e = Err(ErrorCode::kInternal, std::string("memory: open: ") +
                                            (db->db ? sqlite3_errmsg(db->db) : "out of memory"));
    return e;
  }
  // A lock held by another process is waited for up to five seconds before a call fails.
  sqlite3_busy_timeout(db->db, 5000);
  // In WAL mode readers and a writer do not block each other. With synchronous NORMAL a power loss
  // can cost the latest commits but does not corrupt the file.
  KEST_TRY(db->Exec("PRAGMA journal_mode=WAL"));
  KEST_TRY(db->Exec("PRAGMA synchronous=NORMAL"));
  KEST_TRY(Migrate(*db));
  KEST_TRY(AddRankFunction(db->db));
  // Stored only when all steps have succeeded; after a failure the next call starts from the
  // beginning.
  dbs_.emplace(tenant, db);
  return db;
}

Result<Fact> SqliteFactStore::Remember(const std::string& tenant, const NewFact& in) {
  // Checked before the database is opened, so refused input does not create one.
  KEST_ASSIGN(Fact f, NewFactRecord(in, Now()));

  KEST_ASSIGN(auto db, open(tenant, true));
  std::lock_guard<std::mutex> lk(db->mu);
  Tx tx(db->db);
  KEST_TRY(tx.Begin());
  {
    // ?1 is used twice: a new fact is the root of its own line of versions. replaced_by and
    // deleted keep their defaults, which makes it current.
    KEST_STMT(s, *db,
              "INSERT INTO facts(id, root_id, subject_id, type, subtype, temperature, scope, "
              "confidence, time, content, verbatim) VALUES(?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
              "?10)");
    s.Bind(1, f.id);
    s.Bind(2, f.subject_id);
    s.Bind(3, f.type);
    s.Bind(4, f.subtype);
    s.Bind(5, f.temperature);
    s.Bind(6, f.scope);
    s.Bind(7, f.confidence);
    s.Bind(8, f.time);
    s.Bind(9, f.content);
    s.Bind(10, f.verbatim);
    KEST_TRY(s.Run());
  }
  // The rowid is read before Index runs, because the insert there changes it. Fact and index entry
  // share the transaction, so neither exists without the other.
  KEST_TRY(Index(*db, sqlite3_last_insert_rowid(db->db), f));
  KEST_TRY(tx.Commit());
  return f;
}

// Without a query it lists the newest live facts of the subject. With one it runs up to four
// searches, from the strictest to the loosest, and stops once there are results enough.
Result<std::vector<Fact>> SqliteFactStore::Resolve(const std::string& tenant,
                                                   const ResolveQuery& q) {
  KEST_ASSIGN(int64_t limit, CheckResolve(q));
  KEST_ASSIGN(auto db, open(tenant, false));
  std::vector<Fact> out;
  if (!db) return out;
  std::lock_guard<std::mutex> lk(db->mu);
  // Shared by both SELECTs below, so ?2 has to be the type in each; an empty type matches any.
  const std::string live =
      " AND f.replaced_by IS NULL AND f.deleted = 0 AND (?2 = '' OR f.type = ?2)";
  if (q.query.find_first_not_of(" \t\r\n") == std::string::npos) {
    KEST_STMT(s, *db,
              std::string("SELECT ") + kFactColumns + " FROM facts f WHERE f.subject_id = ?1" +
                  live + " ORDER BY f.seq DESC LIMIT ?3");
    s.Bind(1, q.subject_id);
    s.Bind(2, q.type);
    s.Bind(3, limit);
    for (;;) {
      KEST_ASSIGN(bool row, s.Step());
      if (!row) break;
      out.push_back(ReadFact(s));
    }
    return out;
  }
  // Facts holding every word, best first; when none does, those holding some. Matches of the
  // words themselves (or their prefixes) come first, then those that hold a word only in
  // another form of it. Ranking reads each match's sizes and, once per query, how many facts
  // hold each word, which is what costs once a word is common: so the newest matches are
  // ranked, in a window that grows while it yields too few live facts, and only the first
  // search that finds anything is ranked; what a later one adds comes newest first.
  const std::string subject = "subject : \"" + SubjectToken(q.subject_id) + "\" AND ";
  // The facts earlier searches returned, so that a looser search does not list them twice.
  std::set<int64_t> seen;
  auto find = [&](const std::string& words) -> Status {
    // AND binds tighter than OR in FTS5, so without the parentheses "subject AND a OR b" would
    // match b in other subjects' facts.
    const std::string expr = subject + "(" + words + ")";
    const size_t before = out.size();
    const bool rank = out.empty();
    // A limit of 10 starts with at least 40 candidates, and each further round takes four times as
    // many.
    for (int64_t window = std::max<int64_t>(limit * 4, kRankWindow);; window *= 4) {
      std::vector<std::pair<double, int64_t>> ranked;  // (rank, seq)
      {
        KEST_STMT(s, *db,
                  // bm25 with the verbatim text weighing half the content and a stem a
                  // quarter; the subject column only narrows a search.
                  rank ? "SELECT kest_bm25(facts_fts, 0.0, 1.0, 0.5, 0.25), rowid FROM facts_fts "
                         "WHERE facts_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2"
                       : "SELECT 0.0, rowid FROM facts_fts WHERE facts_fts MATCH ?1 "
                         "ORDER BY rowid DESC LIMIT ?2");
        s.Bind(1, expr);
        s.Bind(2, window);
        for (;;) {
          KEST_ASSIGN(bool row, s.Step());
          if (!row) break;
          ranked.emplace_back(s.Double(0), s.Int(1));
        }
      }
      // Lower ranks are better; among equals the newer first.
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
      });
      // A wider window repeats the narrower one's candidates, so what this search added before is
      // taken back first.
      out.resize(before);
      std::vector<int64_t> taken;
      for (const auto& [r, seq] : ranked) {
        if (static_cast<int64_t>(out.size()) >= limit) break;
        if (seen.count(seq)) continue;
        // The statement is released at the end of each round, which lets the next one reuse the
        // cached text. ?1 stays unused here because the shared condition fixes the type at ?2.
        KEST_STMT(s, *db,
                  std::string("SELECT ") + kFactColumns + " FROM facts f WHERE f.seq = ?3" + live);
        s.Bind(2, q.type);
        s.Bind(3, seq);
        KEST_ASSIGN(bool row, s.Step());
        // The index still holds replaced and deleted versions and knows nothing of types, so a
        // candidate can fail here. That is why more are fetched than the limit asks for.
        if (!row) continue;
        out.push_back(ReadFact(s));
        taken.push_back(seq);
      }
      // Fewer candidates than the window means the index has no more matches, and a wider window
      // would bring nothing new.
      if (static_cast<int64_t>(out.size()) >= limit ||
          static_cast<int64_t>(ranked.size()) < window) {
        seen.insert(taken.begin(), taken.end());
        return Ok();
      }
    }
  };
  // Say the limit is 5 and two facts hold every word: the stem search may add up to three more,
  // and OR is not tried. OR runs only when both AND searches found nothing.
  for (const char* op : {"AND", "OR"}) {
    std::string words = FtsExpression(q.query, op, false);
    // A query of punctuation alone is not blank but has no words; it finds nothing rather than
    // listing the newest facts.
    if (words.empty()) break;
    KEST_TRY(find(words));
    if (static_cast<int64_t>(out.size()) < limit) KEST_TRY(find(FtsExpression(q.query, op, true)));
    if (!out.empty()) break;
  }
  return out;
}

// An edit does not change the old row's text: it adds a new version under a new id and points the
// old one at it. The caller must use the returned id from then on, as the old one now answers with
// a conflict.
Result<Fact> SqliteFactStore::Edit(const std::string& tenant, const std::string& id,
                                   const std::string& content) {
  KEST_TRY(CheckEdit(id, content));
  KEST_ASSIGN(auto db, open(tenant, false));
  if (!db) return FactNotFound();
  std::lock_guard<std::mutex> lk(db->mu);
  Tx tx(db->db);
  KEST_TRY(tx.Begin());
  // Read inside the transaction, so the fact cannot be edited or deleted elsewhere between this
  // check and the writes. The returns below roll back.
  KEST_ASSIGN(auto cur, db->Get(id));
  if (!cur) return FactNotFound();
  if (cur->status == "replaced") return FactReplaced("edit");
  if (cur->status == "deleted") return FactDeleted();
  Fact f = cur->fact;
  f.id = NewFactID();
  f.content = content;
  f.time = FormatRfc3339(Now());
  {
    // Everything but id, time and content is copied from the old row, root_id included, which
    // keeps the new version in the same history. The verbatim text also stays as it was.
    KEST_STMT(s, *db,
              "INSERT INTO facts(id, root_id, subject_id, type, subtype, temperature, scope, "
              "confidence, time, content, verbatim) SELECT ?1, root_id, subject_id, type, subtype, "
              "temperature, scope, confidence, ?2, ?3, verbatim FROM facts WHERE id = ?4");
    s.Bind(1, f.id);
    s.Bind(2, f.time);
    s.Bind(3, f.content);
    s.Bind(4, id);
    KEST_TRY(s.Run());
  }
  KEST_TRY(Index(*db, sqlite3_last_insert_rowid(db->db), f));
  {
    // The old version keeps its index entry; Resolve passes over it because replaced_by is now
    // set.
    KEST_STMT(s, *db, "UPDATE facts SET replaced_by = ?1 WHERE id = ?2");
    s.Bind(1, f.id);
    s.Bind(2, id);
    KEST_TRY(s.Run());
  }
  KEST_TRY(tx.Commit());
  return f;
}

// Flips one flag and leaves text and index alone, so Restore brings a fact back complete.
// Repeating a call is not an error: deleting a deleted fact succeeds again. Only the latest
// version can be changed.
Result<Fact> SqliteFactStore::setDeleted(const std::string& tenant, const std::string& id,
                                         bool deleted) {
  KEST_TRY(CheckFactID(id));
  KEST_ASSIGN(auto db, open(tenant, false));
  if (!db) return FactNotFound();
  std::lock_guard<std::mutex> lk(db->mu);
  KEST_ASSIGN(auto cur, db->Get(id));
  if (!cur) return FactNotFound();
  if (cur->status == "replaced") return FactReplaced("use");
  {
    KEST_STMT(s, *db, "UPDATE facts SET deleted = ?1 WHERE id = ?2");
    s.Bind(1, static_cast<int64_t>(deleted ? 1 : 0));
    s.Bind(2, id);
    KEST_TRY(s.Run());
  }
  return cur->fact;
}

Result<Fact> SqliteFactStore::Delete(const std::string& tenant, const std::string& id) {
  return setDeleted(tenant, id, true);
}

Result<Fact> SqliteFactStore::Restore(const std::string& tenant, const std::string& id) {
  return setDeleted(tenant, id, false);
}

Result<std::vector<FactVersion>> SqliteFactStore::History(const std::string& tenant,
                                                          const std::string& id) {
  KEST_TRY(CheckFactID(id));
  KEST_ASSIGN(auto db, open(tenant, false));
  if (!db) return FactNotFound();
  std::lock_guard<std::mutex> lk(db->mu);
  // Any version's id leads to the whole line, oldest first, since all share root_id. An unknown id
  // makes the inner SELECT NULL, which equals nothing, so no rows come back and the result is not
  // found.
  KEST_STMT(s, *db,
            std::string("SELECT ") + kFactColumns +
                " FROM facts f WHERE f.root_id = (SELECT root_id FROM facts WHERE id = ?1) "
                "ORDER BY f.seq");
  s.Bind(1, id);
  std::vector<FactVersion> out;
  for (;;) {
    KEST_ASSIGN(bool row, s.Step());
    if (!row) break;
    FactVersion v{ReadFact(s), "current"};
    if (!s.Text(10).empty())
      v.status = "replaced";
    else if (s.Int(11) != 0)
      v.status = "deleted";
    out.push_back(std::move(v));
  }
  if (out.empty()) return FactNotFound();
  return out;
}

// ---- Connections

Result<std::vector<Connection>> SqliteFactStore::ListConnections(const std::string& tenant) {
  KEST_ASSIGN(auto db, open(tenant, false));
  std::vector<Connection> out;
  // A tenant without a database has no connections, which is an empty list and not an error.
  if (!db) return out;
  std::lock_guard<std::mutex> lk(db->mu);
  KEST_STMT(s, *db,
            "SELECT kind, provider, display_name, status, time FROM connections ORDER BY kind, "
            "provider");
  for (;;) {
    KEST_ASSIGN(bool row, s.Step());
    if (!row) break;
    out.push_back(ReadConnection(s));
  }
  return out;
}

Result<Connection> SqliteFactStore::Connect(const std::string& tenant, const std::string& kind,
                                            const std::string& provider,
                                            const std::string& display_name) {
  KEST_ASSIGN(Connection c, NewConnection(kind, provider, display_name, Now()));
  // The database keeps the hash alone. The returned record carries the plain token, and it cannot
  // be read back later.
  std::string hash = c.token_ref.empty() ? "" : Sha256Hex(c.token_ref);
  KEST_ASSIGN(auto db, open(tenant, true));
  std::lock_guard<std::mutex> lk(db->mu);
  // Connecting again overwrites the existing row, so a consumer's earlier token stops matching as
  // soon as the new hash is in. NULLIF stores a source's empty hash as NULL.
  KEST_STMT(s, *db,
            "INSERT INTO connections(kind, provider, display_name, status, time, token_hash) "
            "VALUES(?1, ?2, ?3, ?4, ?5, NULLIF(?6, '')) ON CONFLICT(kind, provider) DO UPDATE SET "
            "display_name = excluded.display_name, status = excluded.status, time = "
            "excluded.time, token_hash = excluded.token_hash");
  s.Bind(1, c.kind);
  s.Bind(2, c.provider);
  s.Bind(3, c.display_name);
  s.Bind(4, c.status);
  s.Bind(5, c.time);
  s.Bind(6, hash);
  KEST_TRY(s.Run());
  return c;
}

Result<Connection> SqliteFactStore::Disconnect(const std::string& tenant, const std::string& kind,
                                               const std::string& provider) {
  KEST_TRY(CheckConnection(kind, provider));
  KEST_ASSIGN(auto db, open(tenant, false));
  if (!db) return ConnectionNotFound();
  std::lock_guard<std::mutex> lk(db->mu);
  {
    // The row stays in the list as disconnected, but without its hash the token no longer finds
    // the tenant.
    KEST_STMT(s, *db,
              "UPDATE connections SET status = 'disconnected', token_hash = NULL, time = ?3 "
              "WHERE kind = ?1 AND provider = ?2");
    s.Bind(1, kind);
    s.Bind(2, provider);
    s.Bind(3, FormatRfc3339(Now()));
    KEST_TRY(s.Run());
  }
  // Counts the rows the UPDATE matched; zero means there is no such connection. Disconnecting
  // twice still matches the row and succeeds.
  if (sqlite3_changes(db->db) == 0) return ConnectionNotFound();
  KEST_STMT(s, *db,
            "SELECT kind, provider, display_name, status, time FROM connections WHERE kind = ?1 "
            "AND provider = ?2");
  s.Bind(1, kind);
  s.Bind(2, provider);
  KEST_ASSIGN(bool row, s.Step());
  if (!row) return ConnectionNotFound();
  return ReadConnection(s);
}

Result<std::optional<std::string>> SqliteFactStore::TokenTenant(const std::string& token_hash) {
  std::optional<std::string> none;
  // Takes the hash, not the token itself; an empty one is answered without looking.
  if (token_hash.empty()) return none;
  // Tenants are the folders of the root that hold a memory database.
  std::vector<std::string> tenants;
  // A root that cannot be opened has no tenants, so the answer is none. Names are gathered first,
  // and the directory is closed before any database is opened.
  if (DIR* d = ::opendir(root_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (ValidTenant(name) && PathExists(dir(name) + "/memory.db")) tenants.push_back(name);
    }
    ::closedir(d);
  }
  for (const auto& t : tenants) {
    // An error in one tenant's database ends the search with that error instead of passing on to
    // the next tenant.
    KEST_ASSIGN(auto db, open(t, false));
    if (!db) continue;
    std::lock_guard<std::mutex> lk(db->mu);
    // All three conditions must hold, so the hash counts only for a consumer that is connected
    // now.
    KEST_STMT(s, *db,
              "SELECT 1 FROM connections WHERE token_hash = ?1 AND status = 'connected' AND kind "
              "= 'consumer'");
    s.Bind(1, token_hash);
    KEST_ASSIGN(bool row, s.Step());
    if (row) return std::optional<std::string>(t);
  }
  return none;
}

// Accepts a name that can be one folder below the root: separators and the two dot names would
// lead elsewhere, and a zero byte would cut the path short when it is passed on as a C string.
// Other characters, spaces included, are allowed.
bool ValidTenant(const std::string& t) {
  if (t.empty() || t == "." || t == ".." || t.size() > 255) return false;
  for (char c : t) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace kest::memory
