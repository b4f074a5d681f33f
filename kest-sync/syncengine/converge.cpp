// Convergence by content of transcripts; see converge.h.
#include "syncengine/converge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/stream.h"
#include "base/sys.h"
#include "syncengine/sanitize.h"
#include "transport/fileio.h"

namespace kest::syncengine {

namespace {

bool isJsonRecord(std::string_view line) {
  auto j = ParseJson(line, "record");
  return j.ok() && j->is_object();
}

struct Ids {
  std::string uuid, parent;
};

Ids recordIds(std::string_view line) {
  Ids ids;
  auto j = ParseJson(line, "record");
  if (!j.ok() || !j->is_object()) return ids;
  auto u = j->find("uuid");
  if (u != j->end() && u->is_string()) ids.uuid = u->get<std::string>();
  auto pu = j->find("parentUuid");
  if (pu != j->end() && pu->is_string()) ids.parent = pu->get<std::string>();
  return ids;
}

// A line the sanitiser rewrote: it stands for the whole record of the same uuid.
bool isSanitizedForm(std::string_view line) {
  return line.find(kRefPrefix) != std::string_view::npos ||
         line.find("[kest truncated ") != std::string_view::npos;
}

bool sameRecord(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!isSanitizedForm(a) && !isSanitizedForm(b)) return false;
  std::string ua = RecordUuid(a);
  return !ua.empty() && ua == RecordUuid(b);
}

// A record's identity: its uuid; for a record without one, its bytes and how many times the same
// bytes came before (titles and similar records repeat verbatim).
class Keys {
 public:
  std::string operator()(std::string_view line) {
    std::string u = RecordUuid(line);
    if (!u.empty()) return "U" + u;
    std::string text(line);
    int n = seen_[text]++;
    return "L" + std::to_string(n) + ":" + text;
  }

 private:
  std::map<std::string, int> seen_;
};

// The line with its "parentUuid" pointing at parent instead; the rest keeps its bytes.
std::string relink(std::string_view line, const std::string& old_parent,
                   const std::string& parent) {
  std::string s(line);
  std::string from = "\"parentUuid\":\"" + old_parent + "\"";
  auto at = s.find(from);
  if (at == std::string::npos) return s;
  s.replace(at, from.size(), "\"parentUuid\":\"" + parent + "\"");
  return s;
}

}  // namespace

Records SplitRecords(std::string_view text) {
  Records r;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      r.lines.push_back(text.substr(pos));
      break;
    }
    r.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Only the last line can be cut short by a writer still at work (or killed while at it): the
  // assistant ends every record with "\n", so a last line without one that is no JSON record is
  // cut.
  while (!r.lines.empty() && r.lines.back().empty()) r.lines.pop_back();
  if (!r.lines.empty() && !text.empty() && text.back() != '\n' && !isJsonRecord(r.lines.back())) {
    r.lines.pop_back();
    r.torn = true;
  }
  return r;
}

std::string JoinRecords(const std::vector<std::string_view>& lines) {
  size_t n = 0;
  for (auto l : lines) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (auto l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

Relation Relate(const Records& local, const Records& remote) {
  size_t n = std::min(local.lines.size(), remote.lines.size());
  for (size_t i = 0; i < n; i++) {
    if (!sameRecord(local.lines[i], remote.lines[i])) return Relation::kDiverged;
  }
  if (local.lines.size() == remote.lines.size()) return Relation::kSame;
  return local.lines.size() > remote.lines.size() ? Relation::kLocalAhead : Relation::kRemoteAhead;
}

std::string ExtendRecords(const Records& local, const Records& remote) {
  std::vector<std::string_view> all = local.lines;
  for (size_t i = local.lines.size(); i < remote.lines.size(); i++) all.push_back(remote.lines[i]);
  return JoinRecords(all);
}

std::string MergeRecords(const Records& local, const Records& remote) {
  std::map<std::string, size_t> local_keys;
  std::vector<std::string> keys_of_local;
  Keys lk, rk;
  for (size_t i = 0; i < local.lines.size(); i++) {
    keys_of_local.push_back(lk(local.lines[i]));
    local_keys.emplace(keys_of_local.back(), i);
  }
  std::set<std::string> remote_keys;
  std::string out, last_uuid;
  for (auto line : remote.lines) {
    std::string key = rk(line);
    remote_keys.insert(key);
    // The stored version of a shared record wins, except that a sanitised stand-in yields to the
    // whole record this device still holds.
    auto it = local_keys.find(key);
    if (it != local_keys.end() && isSanitizedForm(line) &&
        !isSanitizedForm(local.lines[it->second])) {
      line = local.lines[it->second];
    }
    out += line;
    out += '\n';
    std::string u = RecordUuid(line);
    if (!u.empty()) last_uuid = u;
  }
  std::set<std::string> own;  // uuids of the local records appended so far
  for (size_t i = 0; i < local.lines.size(); i++) {
    std::string_view line = local.lines[i];
    if (remote_keys.count(keys_of_local[i])) continue;
    Ids ids = recordIds(line);
    if (!ids.parent.empty() && !own.count(ids.parent) && !last_uuid.empty() &&
        ids.parent != last_uuid) {
      out += relink(line, ids.parent, last_uuid);
    } else {
      out += line;
    }
    out += '\n';
    if (!ids.uuid.empty()) {
      own.insert(ids.uuid);
      last_uuid = ids.uuid;
    }
  }
  return out;
}

std::string RecordUuid(std::string_view line) { return recordIds(line).uuid; }

bool Mergeable(const Records& a, const Records& b) {
  for (const Records* r : {&a, &b}) {
    for (auto it = r->lines.rbegin(); it != r->lines.rend(); ++it) {
      if (!RecordUuid(*it).empty()) return true;
    }
  }
  return false;
}

bool StoredWins(int64_t local_mod, std::string_view local, int64_t stored_mod,
                std::string_view stored) {
  if (stored_mod != local_mod) return stored_mod > local_mod;
  return Sha256Hex(stored) > Sha256Hex(local);
}

Status ReplaceFile(FileSystem& fs, const std::string& path, std::string_view data) {
  struct stat st;
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return WriteFileDurable(fs, path, data, mode);
}

Result<std::string> KeepConflictCopy(FileSystem& fs, const std::string& src,
                                     const std::string& conflicts_dir, const std::string& name,
                                     int64_t mod_time) {
  std::string base = JoinPath(conflicts_dir, name);
  KEST_TRY(MkdirAllDurable(fs, DirName(base), 0755));
  std::string stamp = FormatRfc3339(NowUnix());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  for (int attempt = 0;; attempt++) {
    std::string path = base + "." + stamp + "-" + HexEncode(RandomBytes(4)) + ".conflict";
    auto in = FdReader::Open(src);
    if (!in.ok()) return std::move(in).error();
    auto file = fs.CreateNew(path, 0644);
    if (!file.ok()) {
      if (file.error().sys_errno == EEXIST && attempt < 8) continue;
      return std::move(file).error();
    }
    WritableFile& f = **file;
    Status n = Ok();
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto got = (*in)->Read(buf.data(), buf.size());
      if (!got.ok()) {
        n = std::move(got).error();
        break;
      }
      if (*got == 0) break;
      n = WriteFully(f, std::string_view(buf.data(), *got), path);
      if (!n.ok()) break;
    }
    // The copy may be the only one left of its side once the chat is replaced: on the disk
    // before that happens.
    if (n.ok()) (void)f.SetModTime(mod_time, 0);
    if (n.ok()) n = f.Sync();
    Status closed = f.Close();
    if (n.ok()) n = closed;
    if (n.ok()) n = fs.SyncDir(DirName(path));
    if (!n.ok()) {
      (void)fs.Remove(path);
      return std::move(n).error();
    }
    return path;
  }
}

}  // namespace kest::syncengine
