// The sync engine: moves one project's chats between the assistant's directory on this device and
// the project's store (a transport::Backend).
//
// Push sends changed transcripts (large ones sanitised, see sanitize.h) and a thread metadata file
// per chat; Pull brings newer stored files in, keeping chats hidden by a tombstone out; the chat
// operations archive and restore chats on every device through tombstones and the local archive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/filesystem.h"
#include "base/json.h"
#include "base/result.h"
#include "registry/registry.h"
#include "store/records.h"
#include "syncengine/blobstore.h"
#include "syncengine/syncstate.h"
#include "transport/backend.h"

namespace kest::syncengine {

inline constexpr int64_t kDefaultMaxFileBytes = 26214400;  // 25 MiB
// Transfers a push or pull keeps in flight on a store that can be reached from several threads.
inline constexpr int kDefaultTransfers = 4;

// A progress log line (already formatted); empty means no log.
using LogFn = std::function<void(const std::string&)>;

// What a Push or Pull did. Per-file failures do not stop the run: the files that went through are
// in names even when status holds the run's error.
struct RunResult {
  std::vector<std::string> names;   // pushed or pulled names, in the order they were handled
  std::vector<std::string> failed;  // names that failed, in order
  ErrorCode failed_kind = ErrorCode::kInternal;  // the first failure's kind, the run error's
  int current = 0;                               // pull: files already up to date
  int conflicts = 0;                             // local versions kept in the conflicts directory
  int merges = 0;                                // transcripts merged from two diverged versions
  int failed_chats = 0;  // chats the store holds incompletely after this run
  Status status;         // the run's error ("push: 2 file(s) failed (e.g. x)")

  // Records name as failed; the first failure's kind becomes the run error's.
  void Fail(std::string name, ErrorCode kind) {
    if (failed.empty()) failed_kind = kind;
    failed.push_back(std::move(name));
  }
  // Sets failed_chats from failed (a name outside any chat counts as its own).
  void countFailedChats();

  bool ok() const { return status.ok(); }
  std::string message() const { return status.message(); }
};

// The configured engine: one per project run; copies are cheap (the backend is shared).
struct Engine {
  Engine() = default;
  Engine(std::shared_ptr<transport::Backend> backend, std::string tenant, FileSystem& fs)
      : tenant(std::move(tenant)), backend(std::move(backend)), fs(&fs) {}

  std::string tenant;      // passed to every backend call
  std::string claude_dir;  // the assistant's projects directory
  std::shared_ptr<transport::Backend> backend;
  // Every write of chats, conflict copies, blobs and the sync state goes through it: the entry
  // point's (context::Context::fs), so a test can fail or "crash" any step. Required.
  FileSystem* fs = nullptr;
  std::set<std::string> exclude;  // transcript names ("<sid>.jsonl") left alone, with sub-dirs
  int64_t max_file_bytes = kDefaultMaxFileBytes;  // <= 0: no limit
  // Requests in flight at once (each on a handle of its own, Backend::Fork); 1: one at a time.
  int transfers = kDefaultTransfers;
  bool emit_thread_meta = true;
  bool split_attachments = true;
  std::string blob_dir;
  std::string cache_dir;     // carried for callers; unused here
  LogFn logf;                // none: no log lines
  bool skip_stubs = true;    // leave chats without a conversation yet
  std::string archive_root;  // "" disables the local archive
  // Where diverged local copies go before a pull replaces them (home/conflicts, from the caller).
  std::string conflicts_root;
  // Where each project's sync state lives (home/sync-state, from the caller); "" keeps it in memory
  // for the run only.
  std::string state_root;
  // Whatever the engine's maker keeps alive as long as the engine (the home's sync lock).
  std::shared_ptr<const void> hold;

  // ClaudeDir / EncodeCWD(folder): the assistant's directory of the project.
  std::string LocalDir(const registry::Project& p) const;

  RunResult Push(const registry::Project& p) const;
  RunResult Pull(const registry::Project& p) const;

  // Writes a tombstone ("archived" or "deleted") and moves the chat's local files to the archive.
  Status ArchiveChat(const registry::Project& p, const std::string& sid, const std::string& action,
                     const std::string& by_device, int64_t ts) const;
  // Writes a "restored" tombstone and moves the chat's files back from the archive.
  Status RestoreChat(const registry::Project& p, const std::string& sid,
                     const std::string& by_device, int64_t ts) const;
  Status ArchiveLocalChat(const registry::Project& p, const std::string& sid) const;
  Status RestoreLocalChat(const registry::Project& p, const std::string& sid) const;

  // The sids the store hides (archived or deleted); an unreadable tombstone hides its chat.
  std::set<std::string> hiddenSidsFromRemote(const registry::Project& p,
                                             const std::vector<transport::FileMeta>& remote) const;

  // Internal steps, public for tests.
  struct Sanitized {
    std::vector<std::string> written;  // names written to the store
    bool done = false;                 // false: nothing to extract, push the file itself
    std::string version;               // the stored transcript's version tag ("" unknown)
  };
  Result<Sanitized> pushSanitized(const registry::Project& p, const std::string& name,
                                  const std::string& path, int64_t size, int64_t mod_time,
                                  const std::map<std::string, transport::FileMeta>& remote,
                                  blobStore* store) const;
  // conflicts, when given, counts a diverged local file kept in the conflicts directory.
  // state, when given, records the file as agreed once it is in place.
  Status pullFile(const registry::Project& p, const transport::FileMeta& entry,
                  const std::string& dst, int* conflicts = nullptr,
                  SyncState* state = nullptr) const;
  // A stored transcript into an existing local one by content; true when the local one changed.
  Result<bool> pullTranscript(const registry::Project& p, const transport::FileMeta& entry,
                              const std::string& dst, RunResult& out,
                              SyncState* state = nullptr) const;
  Status writeTombstone(const registry::Project& p, const store::Tombstone& t) const;
  // Turns written here to a chat the store hides go into its stored transcript (which stays
  // hidden), so that a restore anywhere brings them back; true when the store was written.
  Result<bool> keepHiddenTurns(const registry::Project& p, const std::string& sid,
                               const std::vector<transport::FileMeta>& remote) const;
  std::string archiveProjectDir(const registry::Project& p) const;
  std::string conflictsDir(const registry::Project& p) const;
  std::string statePath(const registry::Project& p) const;

 private:
  // pullFile through the backend b, for a worker of its own; agreed (when given) receives the
  // file's agreed version once it is in place, and flusher shares directory flushes.
  Status pullFileWith(transport::Backend& b, const registry::Project& p,
                      const transport::FileMeta& entry, const std::string& dst, int* conflicts,
                      std::optional<Agreed>* agreed, DirFlusher* flusher) const;
  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// A chat's files in the assistant's directory, in the order they move.
std::vector<std::string> chatFiles(const std::string& sid);

// Local-directory vocabulary.
Result<std::set<std::string>> topLevelSessions(const std::string& dir);
bool hasConversation(const std::string& path);
enum class TranscriptKind {
  kConversation,  // holds a turn (or cannot be told otherwise)
  kStub,          // records, but no turn yet
  kNotJson,       // lines, none of them a JSON record
};
TranscriptKind classifyTranscript(const std::string& path);
bool inScope(const std::string& name, const std::set<std::string>& sids,
             const std::set<std::string>& exclude);
bool excludedSession(const std::string& name, const std::set<std::string>& exclude);
std::string mustRel(const std::string& base, const std::string& target);

// The sids a store's listing hides (archived or deleted), reading each tombstone; one that cannot
// be read hides its chat: better hidden than resurrected.
std::set<std::string> HiddenSids(transport::Backend& backend, const std::string& tenant,
                                 const std::string& project_id,
                                 const std::vector<transport::FileMeta>& listing);

// Moves source to destination (rename, or copy and delete across file systems); an existing
// destination is left alone and the source stays.
Status moveTree(FileSystem& fs, const std::string& src, const std::string& dst);
// Copies a file or directory tree, keeping modification times.
Status copyTree(FileSystem& fs, const std::string& src, const std::string& dst);

}  // namespace kest::syncengine
