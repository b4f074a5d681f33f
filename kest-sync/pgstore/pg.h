// A small pool of PostgreSQL connections (libpq) and the query helpers every store here uses.
//
// Every query is parameterised ($1...) and runs in text format. A connection that failed is
// dropped, and the next query opens a fresh one, so the pool recovers by itself when the server
// comes back. Errors: the server cannot be reached (or went away) -> server::StoreUnavailable's
// kind (kUnreachable, answered 503); a unique key taken -> kConflict; anything else kInternal.
// The DSN may hold a password: it never reaches an error text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct pg_conn;

namespace kest::pgstore {

// One parameter: text, or SQL NULL.
using Param = std::optional<std::string>;

// The rows of a result, every value as text (empty for NULL).
struct Rows {
  std::vector<std::vector<std::string>> rows;
  int64_t affected = 0;  // rows changed by an INSERT, UPDATE or DELETE

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  const std::vector<std::string>& operator[](size_t i) const { return rows[i]; }
};

// A query's answer; status() for statements whose rows do not matter.
class QueryResult : public Result<Rows> {
 public:
  using Result<Rows>::Result;
  Status status() const& {
    if (ok()) return Ok();
    return error();
  }
};

int64_t ToInt(const std::string& s);
inline std::string P(int64_t v) { return std::to_string(v); }

// One open connection, lent by the pool.
class Conn {
 public:
  explicit Conn(pg_conn* c) : c_(c) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  QueryResult Exec(const std::string& sql, const std::vector<Param>& params = {});
  // Whether the connection still works; a failed one is not given back to the pool.
  bool ok() const;
  pg_conn* raw() { return c_; }

 private:
  pg_conn* c_;
};

// Opens a connection to dsn (a keyword string or a URI); waits at most a few seconds.
Result<std::unique_ptr<Conn>> Connect(const std::string& dsn);

class Pool {
 public:
  explicit Pool(std::string dsn, size_t max_conns = 16);
  ~Pool();

  const std::string& dsn() const { return dsn_; }

  // One statement on any connection (its own transaction).
  QueryResult Exec(const std::string& sql, const std::vector<Param>& params = {});
  // fn inside BEGIN ... COMMIT on one connection; rolled back when fn fails. A serialisation
  // failure or deadlock runs it again (a few times).
  Status Tx(const std::function<Status(Conn&)>& fn);
  // SELECT 1: whether the server answers now.
  Status Ping();

 private:
  Result<std::unique_ptr<Conn>> take();
  void give(std::unique_ptr<Conn> c);

  std::string dsn_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
};

// Takes a transaction-scoped advisory lock named by key: callers changing one record queue up,
// including those about to create it.
Status LockKey(Conn& c, const std::string& key);

// Applies the schema's migrations not applied yet, in order, under an advisory lock, so replicas
// starting together apply each once.
Status Migrate(Pool& pool);

}  // namespace kest::pgstore
