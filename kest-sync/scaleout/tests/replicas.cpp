// Replicas for the server's protocol tests (server/tests/test_server.cpp built with
// KEST_SERVER_REPLICAS): each test gets a fresh database on the fixture's PostgreSQL and an
// objects directory of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "pgstore/pg.h"

namespace kest::server {

namespace {
std::string g_dir, g_db;

std::string BaseDsn() {
  const char* d = std::getenv("KEST_PG_DSN");
  return d ? d : "";
}

bool SkipEngines() {
  const char* skip = std::getenv("KEST_SKIP_ENGINES");
  return skip && std::string(skip) == "1";
}
}  // namespace

std::vector<std::string> ReplicaFlags(const std::string& dir) {
  if (g_dir != dir || g_db.empty()) {
    std::string base = BaseDsn();
    Status st = base.empty() ? Status(Err(ErrorCode::kUnreachable, "KEST_PG_DSN not set"))
                             : pgstore::Pool(base).Ping();
    if (!st.ok()) {
      if (SkipEngines()) {
        []() { GTEST_SKIP(); }();
        return {};
      }
      ADD_FAILURE() << "PostgreSQL needed (the ctest fixture \"postgres\", scripts/pg-local.sh): "
                    << st.error().message;
      return {};
    }
    std::string db = "kest_" + HexEncode(RandomBytes(8));
    pgstore::Pool admin(base, 1);
    auto made = admin.Exec("CREATE DATABASE " + db);
    if (!made.ok()) {
      ADD_FAILURE() << made.message();
      return {};
    }
    g_dir = dir;
    g_db = db;
  }
  // A keyword given twice takes its last value.
  return {"--postgres", BaseDsn() + " dbname=" + g_db, "--objects-dir", dir + "/objects"};
}

void DropReplicaStore() {
  if (g_db.empty()) return;
  pgstore::Pool admin(BaseDsn(), 1);
  (void)admin.Exec("DROP DATABASE IF EXISTS " + g_db + " WITH (FORCE)");
  g_db.clear();
  g_dir.clear();
}

}  // namespace kest::server
