// The sync state; see syncstate.h.
#include "syncengine/syncstate.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/stream.h"
#include "base/sys.h"

namespace kest::syncengine {

namespace {

// One line per file: the numbers, the digest and the stored version ("-" when empty), then the
// name, which may hold blanks and so comes last. Names with a line break are not recorded.
constexpr std::string_view kHeader = "kest sync state 1\n";
constexpr int kNumbers = 9;

bool token(std::string_view& line, std::string_view& out) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  out = line.substr(0, sp);
  line.remove_prefix(sp + 1);
  return true;
}

template <typename T>
bool number(std::string_view s, T& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseLine(std::string_view line, std::string& name, Agreed& a) {
  int64_t n[kNumbers - 1];
  std::string_view t;
  for (int i = 0; i < kNumbers - 1; i++) {
    if (!token(line, t) || !number(t, n[i])) return false;
  }
  if (!token(line, t) || !number(t, a.local.ino)) return false;
  a.local.size = n[0];
  a.local.mtime = n[1];
  a.local.mtime_ns = n[2];
  a.local.ctime = n[3];
  a.local.ctime_ns = n[4];
  a.recorded = n[5];
  a.stored_size = n[6];
  a.stored_mod = n[7];
  std::string_view digest, version;
  if (!token(line, digest) || !token(line, version) || line.empty()) return false;
  a.digest = digest == "-" ? "" : std::string(digest);
  a.stored_version = version == "-" ? "" : std::string(version);
  name = std::string(line);
  return true;
}

bool plainToken(const std::string& s) { return s.find_first_of(" \n\r\t") == std::string::npos; }

}  // namespace

LocalStamp LocalStamp::Of(const struct stat& st) {
  LocalStamp s;
  s.size = st.st_size;
  s.mtime = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  return s;
}

SyncState SyncState::Load(FileSystem& fs, const std::string& path) {
  SyncState s;
  s.fs_ = &fs;
  s.path_ = path;
  if (path.empty()) return s;
  auto text = ReadFile(path);
  if (!text.ok()) return s;
  std::string_view rest = *text;
  if (rest.substr(0, kHeader.size()) != kHeader) return s;
  rest.remove_prefix(kHeader.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a cut last line: that file is compared again
    std::string name;
    Agreed a;
    if (parseLine(rest.substr(0, nl), name, a)) s.files_[std::move(name)] = std::move(a);
    rest.remove_prefix(nl + 1);
  }
  return s;
}

Status SyncState::Save() {
  if (!dirty_ || path_.empty()) return Ok();
  std::string out(kHeader);
  out.reserve(files_.size() * 160);
  char buf[256];
  for (const auto& [name, a] : files_) {
    int n = std::snprintf(
        buf, sizeof buf, "%lld %lld %lld %lld %lld %lld %lld %lld %llu ",
        static_cast<long long>(a.local.size), static_cast<long long>(a.local.mtime),
        static_cast<long long>(a.local.mtime_ns), static_cast<long long>(a.local.ctime),
        static_cast<long long>(a.local.ctime_ns), static_cast<long long>(a.recorded),
        static_cast<long long>(a.stored_size), static_cast<long long>(a.stored_mod),
        static_cast<unsigned long long>(a.local.ino));
    out.append(buf, static_cast<size_t>(n));
    out += a.digest.empty() ? "-" : a.digest;
    out += ' ';
    out += a.stored_version.empty() ? "-" : a.stored_version;
    out += ' ';
    out += name;
    out += '\n';
  }
  KEST_TRY(fs_->MkdirAll(DirName(path_), 0755));
  KEST_TRY(WriteFileDurable(*fs_, path_, out, 0644));
  dirty_ = false;
  return Ok();
}

const Agreed* SyncState::Find(const std::string& name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

void SyncState::Record(const std::string& name, Agreed a) {
  if (name.find_first_of("\n\r") != std::string::npos || !plainToken(a.digest)) return;
  if (!plainToken(a.stored_version)) a.stored_version.clear();
  files_[name] = std::move(a);
  dirty_ = true;
}

void SyncState::Forget(const std::string& name) {
  if (files_.erase(name) > 0) dirty_ = true;
}

bool SyncState::StoredSame(const Agreed& a, const transport::FileMeta& m) {
  // A store that tags its versions is believed by the tag alone together with size and time; one
  // that gives none (an older server) by size and time, as before.
  return a.stored_size == m.size && a.stored_mod == m.mod_time && a.stored_version == m.version;
}

LocalChange SyncState::Local(const Agreed& a, const LocalStamp& now) {
  if (!(a.local == now)) return LocalChange::kChanged;
  // Recorded in the second of the last change (or the clock went back): a write later in that
  // second may have left every time as it was.
  if (now.ctime >= a.recorded) return LocalChange::kUnsure;
  return LocalChange::kSame;
}

Result<std::string> FileDigest(const std::string& path) {
  KEST_ASSIGN(auto in, FdReader::Open(path));
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    KEST_ASSIGN(size_t n, in->Read(buf.data(), buf.size()));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), n));
  }
  auto d = h.Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Agreed AgreedNow(const LocalStamp& st, std::string digest, const transport::FileMeta& m) {
  Agreed a;
  a.local = st;
  a.recorded = NowUnix();
  a.digest = std::move(digest);
  a.stored_size = m.size;
  a.stored_mod = m.mod_time;
  a.stored_version = m.version;
  return a;
}

}  // namespace kest::syncengine
