// The database of the tests that need one: KEST_PG_DSN from the ctest fixture "postgres"
// (scripts/pg-local.sh). Without it the test fails, or is skipped when KEST_SKIP_ENGINES=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "pgstore/pg.h"

namespace kest::pgstore::testenv {

inline std::string Dsn() {
  const char* d = std::getenv("KEST_PG_DSN");
  return d ? d : "";
}

inline bool SkipEngines() {
  const char* s = std::getenv("KEST_SKIP_ENGINES");
  return s && std::string(s) == "1";
}

// A tenant of the test's own, so tests sharing the database never see each other's rows.
inline std::string FreshTenant() { return "t-" + HexEncode(RandomBytes(6)); }

}  // namespace kest::pgstore::testenv

// Opens a migrated pool on the fixture's database, or fails / skips the test.
#define KEST_REQUIRE_POSTGRES(pool_var)                                                       \
  std::shared_ptr<::kest::pgstore::Pool> pool_var;                                            \
  do {                                                                                        \
    std::string dsn_ = ::kest::pgstore::testenv::Dsn();                                       \
    Status ping_ = dsn_.empty() ? Status(Err(ErrorCode::kUnreachable, "KEST_PG_DSN not set")) \
                                : ::kest::pgstore::Pool(dsn_).Ping();                         \
    if (!ping_.ok()) {                                                                        \
      if (::kest::pgstore::testenv::SkipEngines())                                            \
        GTEST_SKIP() << "no PostgreSQL (KEST_SKIP_ENGINES=1): " << ping_.error().message;     \
      FAIL() << "PostgreSQL needed (the ctest fixture \"postgres\", scripts/pg-local.sh): "   \
             << ping_.error().message;                                                        \
    }                                                                                         \
    pool_var = std::make_shared<::kest::pgstore::Pool>(dsn_);                                 \
    ASSERT_TRUE(::kest::pgstore::Migrate(*pool_var).ok());                                    \
  } while (0)
