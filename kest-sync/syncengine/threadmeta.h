// Building a chat's thread metadata record (store/records.h) from its transcript's title records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "store/records.h"

namespace simdjson::dom {
class parser;
}

namespace kest::syncengine {

struct Titles {
  std::string custom_title;
  std::string ai_title;
};

// Picks the title records out of a transcript's lines, so that a pass that reads the transcript
// for another reason can collect its titles on the way.
class TitleScanner {
 public:
  TitleScanner();
  ~TitleScanner();
  TitleScanner(const TitleScanner&) = delete;
  TitleScanner& operator=(const TitleScanner&) = delete;

  // Notes one line (without its ending) when it is a title record; later records win. The line
  // must be followed by LineReader::kPadding readable bytes.
  void Line(std::string_view text, Titles& out);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// Reads the transcript's title records (later ones win) into out. On a read error (also a line
// over 64 MiB) the error is returned and out holds the titles found before it.
Status scanTitles(const std::string& path, Titles& out);

// The record for a transcript whose titles are known. mod_time is the transcript's modification
// time in Unix seconds.
store::ThreadMeta threadMetaFrom(const Titles& t, std::string_view sid, std::string_view folder,
                                 int64_t mod_time);

// The record for a transcript: fails only when the transcript could not be read and no title was
// found.
Result<store::ThreadMeta> buildThreadMeta(const std::string& path, std::string_view sid,
                                          std::string_view folder, int64_t mod_time);

}  // namespace kest::syncengine
