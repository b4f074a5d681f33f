// Names a request brings (project ids, session ids, stored names) and the store's own checks. What
// is accepted holds no NUL, is valid UTF-8, has no element "." or "..", no "/" in a single element,
// stays under the directory it is joined to, and comes back whole from its URL encoding.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "server/server.h"
#include "store/names.h"

namespace {

void CheckCommon(std::string_view s) {
  if (s.empty() || s.find('\0') != std::string_view::npos || !kest::IsValidUtf8(s)) std::abort();
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    std::string_view el = s.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (el.empty() || el == "." || el == ".." || el.size() > kest::store::kMaxElementBytes)
      std::abort();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Joined under a root it names something below the root.
  std::filesystem::path root("/store/t/p");
  auto joined = (root / std::string(s)).lexically_normal();
  auto rel = joined.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") std::abort();
}

void CheckElement(std::string_view s) {
  CheckCommon(s);
  if (s.find_first_of("/\\") != std::string_view::npos) std::abort();
  std::string enc = kest::EscapePathSegment(s);
  if (enc.find('/') != std::string::npos) std::abort();
  auto dec = kest::PercentDecode(enc);
  if (!dec.ok() || *dec != s) std::abort();
}

void CheckName(std::string_view s) {
  CheckCommon(s);
  std::string enc = kest::EscapePath(s);
  auto dec = kest::PercentDecode(enc);
  if (!dec.ok() || *dec != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  namespace server = kest::server;
  namespace store = kest::store;

  bool elem = store::ValidElement(s);
  bool name = store::ValidStoredName(s);
  if (elem) CheckElement(s);
  if (name) CheckName(s);
  // An element is a stored name of one element.
  if (elem && !name) std::abort();

  auto pid = server::CheckProjectID(s);
  auto sid = server::CheckSessionID(s);
  auto stored = server::CheckStoredName(s);
  if (pid.ok()) {
    if (!elem) std::abort();
    for (auto reserved : server::kRecordDirs)
      if (s == reserved) std::abort();
  }
  if (sid.ok() != elem) std::abort();
  if (stored.ok() != name) std::abort();
  for (const auto* st : {&pid, &sid, &stored})
    if (!st->ok() && st->error().code != kest::ErrorCode::kInvalid) std::abort();

  // What the store derives from a valid session id stays one element.
  if (elem) {
    for (const std::string& derived : {store::TranscriptName(s), store::ThreadMetaName(s),
                                       store::ManifestName(s), store::TombstoneName(s)}) {
      if (derived.find('/') != std::string::npos) std::abort();
    }
    if (store::IsTopLevelTranscript(store::TranscriptName(s)) &&
        store::SidOf(store::TranscriptName(s)) != s)
      std::abort();
  }
  if (name) {
    std::string sid_of = store::SidOf(s);
    std::string member = store::ChatMemberSid(s);
    // Stored names may hold "\\", so the chat they belong to is one element but not necessarily
    // a valid session id.
    if (!member.empty() &&
        (member.find('/') != std::string::npos || member == "." || member == ".."))
      std::abort();
    (void)sid_of;
  }
  return 0;
}
