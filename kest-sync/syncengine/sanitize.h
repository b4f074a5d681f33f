// The transcript sanitizer: before a large transcript goes to the shared store, every large value
// in it (base64 images and documents, long tool outputs) is replaced by a short reference, its
// bytes are kept in this device's blob store, and a manifest lists what was taken out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "syncengine/blobstore.h"
#include "syncengine/threadmeta.h"

namespace kest::syncengine {

// Thresholds the push passes: lines up to kLineThreshold bytes are copied without parsing, base64
// values longer than kBinaryThreshold and other strings longer than kTextThreshold are extracted.
inline constexpr int64_t kBinaryThreshold = 8192;
inline constexpr int64_t kTextThreshold = 262144;

// The prefix of the reference that replaces an extracted base64 value.
inline constexpr std::string_view kRefPrefix = "kest-ref:";

// One value taken out of a transcript.
struct Attachment {
  std::string ref;         // the digest put into the transcript
  std::string sha256;      // the digest again
  int64_t bytes = 0;       // blob length (decoded length for base64)
  std::string media_type;  // media type found next to a binary value; may be empty
  std::string encoding;    // "base64" (blob holds the decoded bytes) or "raw" (the value's bytes)
  std::string kind;        // "binary" or "text"
  bool truncated = false;  // true for "text": the transcript keeps a head and a tail
  int line = 0;            // 1-based transcript line where the value was first found
};

// The store file "<sid>.attachments.json" that goes next to a sanitised transcript.
struct Manifest {
  std::string sid;
  std::vector<Attachment> attachments;
};

// Record forms, keys in the record's order; media_type left out when empty, truncated when false.
OrderedJson AttachmentJson(const Attachment& a);
OrderedJson ManifestJson(const Manifest& m);
// The manifest as stored: compact, no final newline.
std::string WriteManifest(const Manifest& m);
Result<Attachment> AttachmentFromJson(const Json& j);
Result<Manifest> ManifestFromJson(const Json& j);

struct SanitizeResult {
  // The sanitised transcript, every line ending in "\n". Left empty when nothing changed: the
  // caller pushes the file itself then, so building a copy would be wasted.
  std::string data;
  std::vector<Attachment> attachments;  // one entry per distinct ref, first occurrence kept
  bool changed = false;                 // false: nothing was extracted, push the file itself
};

// Sanitises the transcript at path. store may be null (nothing is kept, the references are still
// written). Lines of at most bin_t bytes, lines that are not JSON and lines without an extractable
// value keep their bytes; "\r\n" endings become "\n" and a final "\n" is added when missing. A
// rewritten line is compact JSON with keys in byte order. Fails when the file cannot be read (a
// line over 512 MiB is a read error) or a value taken out could not be kept in the store. When
// titles is given, the transcript's title records are collected into it in the same pass (as
// scanTitles would).
Result<SanitizeResult> sanitizeTranscript(const std::string& path, blobStore* store, int64_t bin_t,
                                          int64_t txt_t, Titles* titles = nullptr);

// Replaces the large values inside value in place, appending one attachment per extracted value
// (line is the transcript line number). Top-level strings, numbers, booleans and null stay.
void sanitizeValue(Json& value, int line, blobStore* store, int64_t bin_t, int64_t txt_t,
                   std::vector<Attachment>& attachments);

// Keeps a base64 (or base64-looking) value in the store and returns its digest. Canonical
// standard base64 is stored decoded (encoding "base64"); anything else as its own bytes ("raw").
// A store error does not stop it (the reference goes into the transcript regardless): it is
// counted in the store, and sanitizeTranscript fails for it.
std::string extractBinary(std::string_view text, std::string_view media_type, int line,
                          blobStore* store, std::vector<Attachment>& attachments);

// Keeps a long text in the store and returns what the transcript holds instead: its first 1536
// bytes, a truncation marker naming its length and digest, and its last 512 bytes (texts of at
// most 2048 bytes stay whole, followed by the marker).
std::string extractText(std::string_view text, int line, blobStore* store,
                        std::vector<Attachment>& attachments);

}  // namespace kest::syncengine
