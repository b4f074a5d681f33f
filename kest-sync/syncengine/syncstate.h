// The sync state: for every file of a project this device synced, the version it last agreed with
// the store. One file per project under the home (home/sync-state/<project id>), replaced whole.
//
// A change is decided against it, never by comparing the clocks of two devices: "changed here"
// when the local file's size, times, inode or status change time differ from what was recorded
// (or, when those cannot prove sameness, its content digest does), "changed there" when the store
// lists another version than the one agreed. Status change times come from this device's clock
// alone and no tool can set them, so an edit whose modification time was put back is still seen.
// An entry recorded in the same second as the file's last change is "racy": a later write in that
// second would leave every time the same, so its content is compared instead.
//
// The state is a cache of agreement. Losing it, or any entry, costs only a comparison of content
// with the store; it never lets a change pass unseen. Not thread-safe: one engine run owns it,
// under the home's sync lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/filesystem.h"
#include "base/result.h"
#include "transport/backend.h"

namespace kest::syncengine {

// What stat tells of a local file.
struct LocalStamp {
  int64_t size = 0;
  int64_t mtime = 0, mtime_ns = 0;
  int64_t ctime = 0, ctime_ns = 0;
  uint64_t ino = 0;

  static LocalStamp Of(const struct stat& st);
  bool operator==(const LocalStamp&) const = default;
};

// One file's agreed version: the local file as it was and the store's version it matched.
struct Agreed {
  LocalStamp local;
  int64_t recorded = 0;  // this device's clock (Unix seconds) when the entry was made
  std::string digest;    // SHA-256 (hex) of the local bytes; "" when not known
  int64_t stored_size = 0;
  int64_t stored_mod = 0;
  std::string stored_version;  // the store's version tag; "" when the store gives none
};

enum class LocalChange {
  kSame,     // the file is the agreed one
  kChanged,  // written since (or at least touched: its content may still be the same)
  kUnsure,   // the times cannot tell: compare the content's digest
};

class SyncState {
 public:
  // The state kept at path (none yet: empty). An unreadable or damaged file is an empty state:
  // every file is then compared by content once. path "" keeps the state in memory only.
  // Saves go through fs.
  static SyncState Load(FileSystem& fs, const std::string& path);

  // Writes the state when it changed (temporary file, flushed, renamed).
  Status Save();

  const Agreed* Find(const std::string& name) const;
  void Record(const std::string& name, Agreed a);
  void Forget(const std::string& name);

  // Whether the store still lists the version that was agreed.
  static bool StoredSame(const Agreed& a, const transport::FileMeta& m);
  // How the local file now stands against its agreed version.
  static LocalChange Local(const Agreed& a, const LocalStamp& now);

  size_t size() const { return files_.size(); }

 private:
  FileSystem* fs_ = nullptr;
  std::string path_;
  std::map<std::string, Agreed> files_;
  bool dirty_ = false;
};

// SHA-256 (hex) of a file's bytes.
Result<std::string> FileDigest(const std::string& path);

// Builds an entry for a local file (stamp st, bytes digest) agreed with the stored version m, as of
// now (this device's clock).
Agreed AgreedNow(const LocalStamp& st, std::string digest, const transport::FileMeta& m);

}  // namespace kest::syncengine
