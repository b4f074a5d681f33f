// Transcript lines through the sanitizer with small thresholds, so extraction happens often. A
// rewritten transcript has as many lines as the input, each ending in "\n", and the manifest of
// what was taken out reads back to itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "syncengine/sanitize.h"

namespace {

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kest-fuzz-sanitize." +
         std::to_string(::getpid()) + ".jsonl";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = TempPath();
  std::string in(reinterpret_cast<const char*>(data), size);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  auto res = kest::syncengine::sanitizeTranscript(path, nullptr, 64, 128);
  if (!res.ok()) std::abort();  // the file is small and readable; nothing else may fail
  if (res->changed) {
    size_t want = 0, got = 0;
    for (char c : in) want += c == '\n';
    if (!in.empty() && in.back() != '\n') ++want;
    for (char c : res->data) got += c == '\n';
    if (got != want || res->data.empty() || res->data.back() != '\n') std::abort();
    if (res->attachments.empty()) std::abort();
  }
  for (const auto& a : res->attachments) {
    // Not every ref need appear in the output: of duplicate keys only the last value stays.
    if (a.ref != a.sha256 || a.line < 1 || a.bytes < 0) std::abort();
  }
  kest::syncengine::Manifest m{"sid", res->attachments};
  std::string text = kest::syncengine::WriteManifest(m);
  auto j = kest::ParseJson(text, "manifest");
  if (!j.ok()) std::abort();
  auto back = kest::syncengine::ManifestFromJson(*j);
  if (!back.ok() || kest::syncengine::WriteManifest(*back) != text) std::abort();
  ::unlink(path.c_str());
  return 0;
}
