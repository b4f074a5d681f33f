// The content-addressed blob store: values taken out of transcripts stay on this device, one file
// per SHA-256 digest. Nothing in the system deletes blobs; the store only grows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/filesystem.h"
#include "base/result.h"

namespace kest::syncengine {

struct blobStore {
  // Root of the store (the home's "blobs" directory). Empty turns every operation into a no-op,
  // as does having no store at all (callers pass a null pointer).
  std::string dir;
  // Bytes newly written by this value's puts; blobs that already existed do not count.
  int64_t added = 0;
  // Where blobs are written: the engine's file system. Required for a store with a dir.
  FileSystem* fs = nullptr;
  // Puts that failed through this value, and the latest one's error: callers that go on after a
  // failed put (the sanitizer writes the reference regardless) report it afterwards.
  int failures = 0;
  Status last_failure;
  // Sub-directories already swept of temporary files left by writers that died.
  std::set<std::string> swept;

  // dir / first two characters of digest / digest.
  std::string blobPath(std::string_view digest) const;

  // Stores bytes under digest (64 lowercase hexadecimal characters, the SHA-256 of bytes) unless
  // a blob of that digest exists already. Directories are made 0755, blob files 0644. The file is
  // written under a temporary name unique to this call, flushed and renamed into place (the
  // directory flushed after), so concurrent pushes of the same blob never expose a partial file
  // and a crash never leaves one under the blob's name.
  Status put(std::string_view digest, std::string_view bytes);
};

}  // namespace kest::syncengine
