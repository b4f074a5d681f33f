// Replicas for the server's protocol tests (server/tests/test_server.cpp built with
// KEST_SERVER_REPLICAS): each test gets a fresh database on the fixture's PostgreSQL and a bucket
// of its own on the fixture's S3 gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "pgstore/pg.h"
#include "testing/testing.h"

namespace kest::server {

namespace {
std::string g_dir, g_db;

std::string BaseDsn() {
  const char* d = std::getenv("KEST_PG_DSN");
  return d ? d : "";
}

// The S3 gateway's endpoint and keys, as the fixture "ceph" wrote them; empty when it did not.
std::map<std::string, std::string> CephEnv() { return kest::testing::ReadEnvFile(KEST_CEPH_ENV); }

bool SkipEngines() {
  const char* skip = std::getenv("KEST_SKIP_ENGINES");
  return skip && std::string(skip) == "1";
}
}  // namespace

std::vector<std::string> ReplicaFlags(const std::string& dir,
                                      std::map<std::string, std::string>& env) {
  auto s3 = CephEnv();
  if (s3["KEST_S3_ENDPOINT"].empty()) {
    if (SkipEngines()) {
      []() { GTEST_SKIP(); }();
      return {};
    }
    ADD_FAILURE() << "an S3 gateway is needed (the ctest fixture \"ceph\"): no " << KEST_CEPH_ENV;
    return {};
  }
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
  env["AWS_ACCESS_KEY_ID"] = s3["AWS_ACCESS_KEY_ID"];
  env["AWS_SECRET_ACCESS_KEY"] = s3["AWS_SECRET_ACCESS_KEY"];
  // Bucket names take no underscore.
  return {"--postgres",  BaseDsn() + " dbname=" + g_db, "--s3-endpoint", s3["KEST_S3_ENDPOINT"],
          "--s3-bucket", "kr-" + g_db.substr(5)};
}

void DropReplicaStore() {
  if (g_db.empty()) return;
  pgstore::Pool admin(BaseDsn(), 1);
  (void)admin.Exec("DROP DATABASE IF EXISTS " + g_db + " WITH (FORCE)");
  g_db.clear();
  g_dir.clear();
}

}  // namespace kest::server
