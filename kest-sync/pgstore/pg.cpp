/*
 * Runs SQL over libpq for the stores: queries on one connection, a bounded pool of connections,
 * and the schema's steps. A pooled statement or transaction takes a connection, runs on it through
 * Conn::Exec and gives it back, which keeps or closes it. Conn::Exec turns libpq's outcome into
 * rows or into an error whose code and text Pool::Tx reads to decide on a retry. The pool's mutex
 * guards the idle list and the open count; queries and connecting run outside it. Migrate works on
 * a connection of its own.
 */
#include "pgstore/pg.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "server/server.h"

namespace kest::pgstore {

namespace {

bool Unreachable(const char* state) {
  if (!state) return false;
  std::string_view s(state);
  // Connection exceptions, and the server shutting down or starting up.
  return s.substr(0, 2) == "08" || s == "57P01" || s == "57P02" || s == "57P03";
}

std::string Trimmed(const char* msg) { return TrimSpace(msg ? std::string(msg) : std::string()); }

Error ConnError(pg_conn* c) {
  return server::StoreUnavailable("database unreachable: " + Trimmed(PQerrorMessage(c)));
}

}  // namespace

// An empty string, which is also how a NULL column arrives, gives 0. Parsing stops at the first
// character that is no digit ("12.5" gives 12), and a value out of range ends at the nearest int64
// limit.
int64_t ToInt(const std::string& s) { return s.empty() ? 0 : std::strtoll(s.c_str(), nullptr, 10); }

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

bool Conn::ok() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

// The pointers collected here lead into params and carry no lengths, so a value ends at its first
// NUL byte. An absent Param becomes a null pointer, which libpq sends as SQL NULL, not as an empty
// string.
QueryResult Conn::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Without parameters the text may hold several statements (the schema's steps).
  PGresult* res = params.empty() ? PQexec(c_, sql.c_str())
                                 : PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()),
                                                nullptr, values.data(), nullptr, nullptr, 0);
  if (!res) return ConnError(c_);
  std::unique_ptr<PGresult, void (*)(PGresult*)> hold(res, PQclear);
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string msg = Trimmed(PQresultErrorMessage(res));
    if (PQstatus(c_) != CONNECTION_OK || Unreachable(state))
      return server::StoreUnavailable("database unreachable: " + msg);
    std::string s = state ? state : "";
    // 23505 is a taken unique key, 40001 a serialisation failure, 40P01 a deadlock. Pool::Tx tells
    // the last two from the first by the code in brackets at the very end of the text, so another
    // ending would stop its retries.
    if (s == "23505" || s == "40001" || s == "40P01")
      return Error{"database: " + msg + " (" + s + ")", 0, ErrorCode::kConflict};
    return Err(ErrorCode::kInternal, "database: " + msg);
  }
  Rows out;
  int n = PQntuples(res), cols = PQnfields(res);
  out.rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j)
      row.emplace_back(PQgetvalue(res, i, j), static_cast<size_t>(PQgetlength(res, i, j)));
    out.rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(res);
  out.affected = affected && *affected ? std::strtoll(affected, nullptr, 10) : 0;
  return out;
}

Result<std::unique_ptr<Conn>> Connect(const std::string& dsn) {
  // connect_timeout first: a value in the DSN, expanded from dbname, overrides it.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* vals[] = {"5", dsn.c_str(), nullptr};
  pg_conn* c = PQconnectdbParams(keys, vals, 1);
  if (!c) return server::StoreUnavailable("database unreachable: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to c and goes with PQfinish, so it is copied into the error first.
    Error e = ConnError(c);
    PQfinish(c);
    return e;
  }
  auto conn = std::make_unique<Conn>(c);
  // Quiet notices (e.g. "relation already exists, skipping") stay out of the server's output.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return conn;
}

Pool::Pool(std::string dsn, size_t max_conns) : dsn_(std::move(dsn)), max_(max_conns) {}

Pool::~Pool() = default;

// Prefers an idle connection, the last one returned first, and opens a new one while fewer than
// max_ exist. open_ counts idle, lent and still connecting ones alike, so each successful take
// needs one give, or its slot stays used.
Result<std::unique_ptr<Conn>> Pool::take() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    bool got =
        cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !idle_.empty() || open_ < max_; });
    if (!got) return server::StoreUnavailable("database: every connection busy");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // The slot is reserved before the lock is let go, so callers connecting at the same time
    // cannot pass max_ together. Connecting can take seconds and must not hold up the others.
    ++open_;
  }
  auto c = Connect(dsn_);
  if (!c.ok()) {
    std::lock_guard<std::mutex> lk(mu_);
    --open_;
    cv_.notify_one();
  }
  return c;
}

void Pool::give(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> lk(mu_);
  // A transaction left open, for instance after a failed ROLLBACK, would swallow the next
  // borrower's statements, so such a connection is closed. A null c also takes the other branch
  // and still frees its slot.
  if (c && c->ok() && PQtransactionStatus(c->raw()) == PQTRANS_IDLE) {
    idle_.push_back(std::move(c));
  } else {
    c.reset();
    --open_;
  }
  cv_.notify_one();
}

QueryResult Pool::Exec(const std::string& sql, const std::vector<Param>& params) {
  // An idle connection may have died with a server restart: one more try on a fresh one.
  for (int attempt = 0;; ++attempt) {
    KEST_ASSIGN(auto c, take());
    auto r = c->Exec(sql, params);
    bool dead = !c->ok();
    give(std::move(c));
    if (r.ok() || !dead || attempt > 0) return r;
  }
}

// fn may run up to six times, so it must work through the Conn it is given and set afresh whatever
// it captures.
Status Pool::Tx(const std::function<Status(Conn&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    KEST_ASSIGN(auto c, take());
    Status st = c->Exec("BEGIN").status();
    if (st.ok()) {
      st = fn(*c);
      if (st.ok()) {
        st = c->Exec("COMMIT").status();
      } else if (c->ok()) {
        (void)c->Exec("ROLLBACK");
      }
    }
    bool dead = !c->ok();
    give(std::move(c));
    if (st.ok()) return st;
    // A lost connection earns a repeat only after the first run. 40001 and 40P01 earn one while
    // attempt is below 5, so the sixth run is the last. A taken unique key is kConflict too, but
    // its ending "(23505)" matches neither and it is returned at once.
    bool retry =
        (dead && attempt == 0) ||
        (st.error().code == ErrorCode::kConflict &&
         (EndsWith(st.error().message, "(40001)") || EndsWith(st.error().message, "(40P01)")) &&
         attempt < 5);
    if (!retry) return st;
  }
}

Status Pool::Ping() { return Exec("SELECT 1").status(); }

// Call it inside Pool::Tx: PostgreSQL frees this lock when the transaction ends, which for a lone
// statement is at once. The key is hashed to 64 bits; two keys with the same hash merely wait for
// each other.
Status LockKey(Conn& c, const std::string& key) {
  return c.Exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key}).status();
}

namespace {

// The schema, one step per version; a step is never edited once released, only added to.
const char* const kMigrations[] = {
    // 1: devices, used JWT ids, pairing codes, leases, the file index.
    R"sql(
CREATE TABLE devices (
  tenant text NOT NULL,
  device_id text NOT NULL,
  name text NOT NULL DEFAULT '',
  platform text NOT NULL DEFAULT '',
  app_version text NOT NULL DEFAULT '',
  last_project text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'active',
  created bigint NOT NULL DEFAULT 0,
  last_seen bigint NOT NULL DEFAULT 0,
  token_hash text NOT NULL DEFAULT '',
  rustdesk_id text NOT NULL DEFAULT '',
  rustdesk_secret_enc text NOT NULL DEFAULT '',
  subject text NOT NULL DEFAULT '',
  PRIMARY KEY (tenant, device_id)
);
CREATE INDEX devices_by_token ON devices (tenant, token_hash) WHERE token_hash <> '';
CREATE TABLE jwt_used (
  tenant text NOT NULL,
  jti_hash text NOT NULL,
  exp bigint NOT NULL,
  PRIMARY KEY (tenant, jti_hash)
);
CREATE TABLE pairing_codes (
  tenant text NOT NULL,
  code text NOT NULL,
  created bigint NOT NULL,
  expires bigint NOT NULL,
  PRIMARY KEY (tenant, code)
);
CREATE TABLE leases (
  tenant text NOT NULL,
  project text NOT NULL,
  session_id text NOT NULL,
  device text NOT NULL,
  since bigint NOT NULL,
  ttl bigint NOT NULL,
  heartbeat bigint NOT NULL,
  PRIMARY KEY (tenant, project, session_id)
);
CREATE INDEX leases_by_device ON leases (tenant, device);
CREATE TABLE files (
  tenant text NOT NULL,
  project text NOT NULL,
  name text NOT NULL,
  size bigint NOT NULL,
  mod_time bigint NOT NULL,
  object_key text NOT NULL,
  PRIMARY KEY (tenant, project, name)
);
)sql",
    // 2: failed pairing codes per client address, shared by the replicas.
    R"sql(
CREATE TABLE pairing_failures (
  address text PRIMARY KEY,
  start bigint NOT NULL,
  failures int NOT NULL
);
)sql",
    // 3: the memory: facts (every version a row) and connections.
    R"sql(
CREATE TABLE memory_facts (
  seq bigserial PRIMARY KEY,
  tenant text NOT NULL,
  id text NOT NULL,
  root_id text NOT NULL,
  subject_id text NOT NULL,
  type text NOT NULL,
  subtype text NOT NULL,
  temperature text NOT NULL,
  scope text NOT NULL,
  confidence double precision NOT NULL,
  time text NOT NULL,
  content text NOT NULL,
  verbatim text NOT NULL,
  replaced_by text,
  deleted boolean NOT NULL DEFAULT false,
  search tsvector NOT NULL,
  UNIQUE (tenant, id)
);
CREATE INDEX memory_facts_live ON memory_facts (tenant, subject_id, seq)
  WHERE replaced_by IS NULL AND NOT deleted;
CREATE INDEX memory_facts_root ON memory_facts (tenant, root_id, seq);
CREATE INDEX memory_facts_search ON memory_facts USING gin (search);
CREATE TABLE memory_connections (
  tenant text NOT NULL,
  kind text NOT NULL,
  provider text NOT NULL,
  display_name text NOT NULL,
  status text NOT NULL,
  time text NOT NULL,
  token_hash text,
  PRIMARY KEY (tenant, kind, provider)
);
CREATE INDEX memory_connections_token ON memory_connections (token_hash)
  WHERE token_hash IS NOT NULL;
)sql",
    // 4: which way a fact's search vector was made (pgstore::Facts rebuilds older ones).
    R"sql(
ALTER TABLE memory_facts ADD COLUMN search_version int NOT NULL DEFAULT 1;
)sql",
    // 5: the device whose pairing code enrolled a device, and the minting device of a code.
    R"sql(
ALTER TABLE devices ADD COLUMN paired_by text NOT NULL DEFAULT '';
ALTER TABLE pairing_codes ADD COLUMN minted_by text NOT NULL DEFAULT '';
)sql",
};

constexpr int64_t kMigrationLock = 0x6b657374;  // one lock id for every replica

}  // namespace

// The advisory lock belongs to the session, so the steps run on the one connection that took it.
// They sit in a lambda so that an early error return still reaches the unlock at the end.
Status Migrate(Pool& pool) {
  KEST_ASSIGN(auto c, Connect(pool.dsn()));
  KEST_TRY(c->Exec("SELECT pg_advisory_lock($1)", {P(kMigrationLock)}).status());
  Status st = [&]() -> Status {
    KEST_TRY(c->Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version int PRIMARY KEY, "
                     "applied bigint NOT NULL)")
                 .status());
    KEST_ASSIGN(Rows have, c->Exec("SELECT coalesce(max(version), 0) FROM schema_migrations"));
    int64_t done = ToInt(have[0][0]);
    int64_t n = static_cast<int64_t>(std::size(kMigrations));
    // Version v is entry v - 1: with 3 recorded and 5 steps, entries 3 and 4 run as versions 4 and
    // 5. An empty table counts as 0 and runs them all; a database already past n runs none.
    for (int64_t v = done + 1; v <= n; ++v) {
      KEST_TRY(c->Exec("BEGIN").status());
      // The step and its version row commit together. A failure part of the way undoes both, as
      // PostgreSQL's table changes are transactional, and the next start tries the same version
      // again; versions committed before it stay.
      Status step = c->Exec(kMigrations[v - 1]).status();
      if (step.ok())
        step =
            c->Exec("INSERT INTO schema_migrations VALUES ($1, extract(epoch from now()))", {P(v)})
                .status();
      if (step.ok()) step = c->Exec("COMMIT").status();
      if (!step.ok()) {
        (void)c->Exec("ROLLBACK");
        return Wrap(std::move(step).error(), "schema version " + std::to_string(v));
      }
    }
    return Ok();
  }();
  (void)c->Exec("SELECT pg_advisory_unlock($1)", {P(kMigrationLock)});
  return st;
}

}  // namespace kest::pgstore
