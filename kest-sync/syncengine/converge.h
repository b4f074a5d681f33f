// Convergence by content: how two versions of a transcript relate record by record, and how both
// become one without losing a turn of either side.
//
// Clocks decide nothing here. A version that only adds records to the other wins; versions that
// both added records are merged by record identity ("uuid"; the line itself for records without
// one), so every turn of both devices ends up in the live chat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"
#include "base/result.h"

namespace kest::syncengine {

// A transcript as its complete records.
struct Records {
  std::vector<std::string_view> lines;  // views into the text, without "\n"
  bool torn = false;                    // a last line that is no complete JSON record was left out
};
Records SplitRecords(std::string_view text);
// Each line followed by "\n".
std::string JoinRecords(const std::vector<std::string_view>& lines);

enum class Relation {
  kSame,         // the same records
  kLocalAhead,   // the stored records are a prefix of the local ones
  kRemoteAhead,  // the local records are a prefix of the stored ones
  kDiverged,     // each side holds records the other lacks
};
Relation Relate(const Records& local, const Records& remote);

// Remote ahead: the local records followed by the stored ones beyond them (local bytes stay, so
// values the store holds sanitised stay whole here).
std::string ExtendRecords(const Records& local, const Records& remote);

// Diverged: the stored records in their order, then the local records the store lacks. The first
// local record that hung from a shared record is relinked ("parentUuid") after the last stored
// one, so the chat's live thread runs through the turns of both sides.
std::string MergeRecords(const Records& local, const Records& remote);

// Whether the versions are records the merge can place: some record of either carries a uuid.
// Others (not the assistant's transcripts) keep the rule of the later time.
bool Mergeable(const Records& a, const Records& b);
// For versions that cannot be merged: the later time wins; within one second, the larger digest
// (both devices come to the same answer).
bool StoredWins(int64_t local_mod, std::string_view local, int64_t stored_mod,
                std::string_view stored);

// The record's "uuid", or "" when it has none or is not JSON.
std::string RecordUuid(std::string_view line);

// Replaces path by data (temporary file, flushed, renamed).
Status ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data);

// Copies src into conflicts_dir under name, a stamp and a random tag; returns the copy's path.
Result<std::string> KeepConflictCopy(FileSystem& fs, const std::string& src,
                                     const std::string& conflicts_dir, const std::string& name,
                                     int64_t mod_time);

}  // namespace kest::syncengine
