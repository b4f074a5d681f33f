/*
 * Stores a device identity and per-folder project markers as JSON files, and turns absolute paths
 * into flat directory-style names. Both kinds of record follow the same route: a loader parses the
 * file into a struct, and a writer serialises the struct and replaces the file atomically.
 * EnsureDevice joins the two for the device, writing only when something changed. The path
 * functions touch no files and share Unicode normalisation, so differently composed spellings of
 * one path agree.
 */
#include "identity/identity.h"

#include <cstdint>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "paths/paths.h"

namespace kest::identity {

std::string DeviceJson(const Device& d) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = d.device_id;
  j["name"] = d.name;
  return WriteJson(j, JsonStyle::kIndented);
}

// A missing file is not an error: it yields a Device with an empty id, which EnsureDevice takes as
// the cue to create one.
Result<Device> LoadDevice(const paths::Layout& at) {
  std::string path = at.DeviceFile();
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (IsNotFound(text.error())) return Device{};
    return std::move(text).error();
  }
  KEST_ASSIGN(Json j, ParseJsonObject(*text, path));
  Device d;
  KEST_TRY(ReadString(j, "device_id", d.device_id));
  KEST_TRY(ReadString(j, "name", d.name));
  return d;
}

Result<Device> EnsureDevice(const paths::Layout& at, const std::string& name) {
  KEST_ASSIGN(Device d, LoadDevice(at));
  bool changed = false;
  if (d.device_id.empty()) {
    d.device_id = NewID();
    changed = true;
  }
  // An empty name means "keep the stored one", so a caller without a name cannot erase it.
  if (!name.empty() && name != d.name) {
    d.name = name;
    changed = true;
  }
  if (changed) {
    KEST_TRY(MkdirPrivate(at.home));
    KEST_TRY(WriteFileAtomic(at.DeviceFile(), DeviceJson(d), 0644));
  }
  return d;
}

std::string NewID() {
  std::string b = RandomBytes(16);
  // Sets the version 4 and variant bits of a random UUID; the other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

namespace {

// Calls f with each UTF-16 code unit of s; an invalid UTF-8 byte counts as U+FFFD.
template <typename F>
void ForEachUtf16Unit(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      f(static_cast<uint32_t>(c));
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      f(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits: for n = 3, 0xE2 & 0x0F gives 2.
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, giving 0xD83D and
      // 0xDE00, hence two dashes in EncodeCWD.
      cp -= 0x10000;
      f(0xD800 + (cp >> 10));
      f(0xDC00 + (cp & 0x3FF));
    } else {
      f(cp);
    }
    i += n;
  }
}

std::string Base36(uint64_t v) {
  // The loop would return an empty string for zero.
  if (v == 0) return "0";
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace

std::string EncodeCWD(std::string_view abs_path) {
  // The assistant's rule, as measured: one "-" per UTF-16 code unit that is not an ASCII letter or
  // digit; names over 200 characters are cut and made unique by a hash of the path.
  constexpr size_t kMaxName = 200;
  std::string norm = Nfc(abs_path);
  std::string out;
  out.reserve(norm.size());
  ForEachUtf16Unit(norm, [&](uint32_t u) {
    bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    out += keep ? static_cast<char>(u) : '-';
  });
  if (out.size() <= kMaxName) return out;
  // Hashes the whole normalised path, not the cut name, so long paths with the same first 200
  // characters still differ by suffix. The arithmetic is unsigned because signed overflow is
  // undefined.
  int32_t h = 0;
  ForEachUtf16Unit(
      norm, [&](uint32_t u) { h = static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + u); });
  // Widened before negating, since the lowest int32_t has no positive counterpart in 32 bits.
  int64_t abs_h = h < 0 ? -static_cast<int64_t>(h) : h;
  out.resize(kMaxName);
  return out + "-" + Base36(static_cast<uint64_t>(abs_h));
}

std::string NormPath(std::string_view path) { return Nfc(path); }

std::string ProjectFilePath(const std::string& folder) {
  return JoinPath(JoinPath(folder, ".kest"), "project.json");
}

std::string ProjectJson(const Project& p) {
  OrderedJson j = OrderedJson::object();
  j["schema"] = p.schema;
  j["project_id"] = p.project_id;
  j["name"] = p.name;
  j["tenant"] = p.tenant;
  j["created"] = p.created;
  if (p.sync.is_object() && !p.sync.empty()) j["sync"] = ToOrdered(p.sync);
  return WriteJson(j, JsonStyle::kIndented);
}

Status WriteProject(const std::string& folder, const Project& marker) {
  KEST_TRY(MkdirAll(JoinPath(folder, ".kest"), 0755));
  return WriteFileAtomic(ProjectFilePath(folder), ProjectJson(marker), 0644);
}

// Unlike LoadDevice, a missing file is returned as an error here.
Result<Project> LoadProject(const std::string& folder) {
  std::string path = ProjectFilePath(folder);
  KEST_ASSIGN(std::string text, ReadFile(path));
  KEST_ASSIGN(Json j, ParseJsonObject(text, path));
  Project p;
  KEST_TRY(ReadString(j, "schema", p.schema));
  KEST_TRY(ReadString(j, "project_id", p.project_id));
  KEST_TRY(ReadString(j, "name", p.name));
  KEST_TRY(ReadString(j, "tenant", p.tenant));
  KEST_TRY(ReadString(j, "created", p.created));
  // A "sync" value that is not an object is ignored rather than rejected.
  if (auto it = j.find("sync"); it != j.end() && it->is_object()) p.sync = *it;
  return p;
}

}  // namespace kest::identity
