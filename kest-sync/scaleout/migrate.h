// Moving a folder store (the default `serve --store`) into PostgreSQL and an object store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/filesystem.h"
#include "base/result.h"
#include "pgstore/pg.h"
#include "scaleout/scaleout.h"

namespace kest::scaleout {

struct MigrateSummary {
  int tenants = 0;
  int devices = 0;
  int pairing_codes = 0;
  int jwt_ids = 0;
  int leases = 0;
  int files = 0;
  int64_t bytes = 0;
  int checked = 0;  // files read back whose size and SHA-256 match the source
};

// Copies every tenant under root: devices, pairing codes, used JWT ids, leases and session files;
// then reads every copied file back and compares its size and SHA-256 with the source's. Records
// already there are replaced, so a second run after a failed one completes the copy. Fails on the
// first mismatch.
Result<MigrateSummary> MigrateFolder(FileSystem& fs, const std::string& root,
                                     const std::shared_ptr<pgstore::Pool>& pool,
                                     const std::shared_ptr<Objects>& objects);

}  // namespace kest::scaleout
