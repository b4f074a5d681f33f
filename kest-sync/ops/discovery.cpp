// Discovery and the small counting and lookup helpers of the status.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "identity/identity.h"
#include "ops/status.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "store/names.h"

namespace kest::ops {

namespace {

// FirstCwd gives up after this many lines. Blank and unparsable lines count too, so a transcript
// that names no cwd costs a bounded read.
constexpr int kCwdScanLines = 300;
// 16u << 20 is 16777216 bytes, 16 MiB. A longer line ends the scan of its file instead of being
// skipped.
constexpr size_t kCwdLineMax = 16u << 20;

struct Entry {
  std::string name;
  bool is_dir = false;  // the entry itself, links not followed
  // False when fstatat failed: size and mtime_ns then stay 0, and is_dir rests on what readdir
  // reported.
  bool stat_ok = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

// The entries of dir in name order; errno-style error when it cannot be opened.
Result<std::vector<Entry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysErr("open " + dir + ": " + ErrnoText(errno), errno);
  std::vector<Entry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry en;
    en.name = e->d_name;
    struct stat st {};
    // The lookup is relative to the open directory. Because links are not followed, a link to a
    // directory has is_dir false, and Discover passes over it.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      en.stat_ok = true;
      en.is_dir = S_ISDIR(st.st_mode);
      en.size = st.st_size;
      en.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    } else {
      en.is_dir = e->d_type == DT_DIR;
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  // readdir promises no order. Sorting keeps LocalChatsFingerprint the same for unchanged files
  // and makes Discover try transcripts in a fixed order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Reads lines of at most a given length from a file without holding more than one line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Got { kLine, kEnd, kTooLong };
  // Fills line with the next line, without its newline. The part of buf_ from pos_ on is what has
  // been read but not yet handed out; a line that crosses the end of the buffer is put together
  // over several passes of the loop.
  Got Next(std::string& line, size_t max) {
    line.clear();
    for (;;) {
      if (pos_ < buf_.size()) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', buf_.size() - pos_);
        size_t n = nl ? static_cast<const char*>(nl) - start : buf_.size() - pos_;
        // Tested before the append, so line never grows past max. pos_ is not moved past the rest
        // of the long line, so a caller has to stop after kTooLong.
        if (line.size() + n > max) return Got::kTooLong;
        line.append(start, n);
        pos_ += n;
        if (nl) {
          ++pos_;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return Got::kLine;
        }
      }
      // Text after the last newline still counts as a line; the call after that finds line empty
      // and reports kEnd.
      if (eof_) return line.empty() ? Got::kEnd : Got::kLine;
      buf_.resize(1 << 16);
      ssize_t k;
      do {
        k = ::read(fd_, buf_.data(), buf_.size());
      } while (k < 0 && errno == EINTR);
      // A read error ends the input just as the end of the file does, so callers see kEnd or a
      // last, possibly shortened line.
      if (k <= 0) {
        eof_ = true;
        buf_.clear();
      } else {
        buf_.resize(static_cast<size_t>(k));
      }
      pos_ = 0;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

// Gives 0 when the registry cannot be loaded. A project whose transcript directory cannot be read
// adds only its id, so the value changes once the directory can be read.
uint64_t LocalChatsFingerprint(const context::Context& ctx) {
  auto reg = registry::Load(ctx.paths);
  if (!reg.ok()) return 0;
  // FNV-1a over each linked project's transcripts: their names, sizes and modification times.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The extra 0xff step marks where a string ends; without it "ab" then "c" would hash the same
    // as "a" then "bc".
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& p : reg->projects) {
    mix(p.project_id);
    auto entries = readDir(JoinPath(ctx.paths.ClaudeProjects(), identity::EncodeCWD(p.folder)));
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      if (e.is_dir || !store::HasTranscriptExt(e.name)) continue;
      mix(e.name);
      mix(std::to_string(e.size) + ":" + std::to_string(e.mtime_ns));
    }
  }
  return h;
}

// An unreadable or missing directory counts as 0. Entries whose stat failed are counted here,
// while countSessionsBySize leaves them out for want of a size.
int64_t CountSessions(const std::string& dir) {
  auto entries = readDir(dir);
  if (!entries.ok()) return 0;
  int64_t n = 0;
  for (const auto& e : *entries)
    if (!e.is_dir && store::HasTranscriptExt(e.name)) ++n;
  return n;
}

SessionCounts countSessionsBySize(const std::string& dir, int64_t limit) {
  SessionCounts c;
  auto entries = readDir(dir);
  if (!entries.ok()) return c;
  for (const auto& e : *entries) {
    if (e.is_dir || !store::HasTranscriptExt(e.name) || !e.stat_ok) continue;
    // A limit below 1 means no limit, and a file of exactly the limit still passes: with limit
    // 100, size 100 is syncable and 101 is held.
    if (limit < 1 || e.size <= limit) {
      ++c.syncable;
    } else {
      ++c.held;
    }
  }
  return c;
}

int64_t countRemoteChats(const std::vector<transport::FileMeta>& files,
                         const std::set<std::string>& hidden) {
  return std::count_if(files.begin(), files.end(), [&](const transport::FileMeta& f) {
    // This test has to come first: the substr below subtracts the extension's length, which is
    // only sound for a name that ends in it. hidden holds names without the extension.
    if (!store::IsTopLevelTranscript(f.name)) return false;
    return hidden.count(f.name.substr(0, f.name.size() - store::kTranscriptExt.size())) == 0;
  });
}

// Returns "" both when the file cannot be opened and when no scanned line has a non-empty string
// under "cwd".
std::string FirstCwd(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  LineReader lr(fd);
  std::string line, cwd;
  for (int i = 0; i < kCwdScanLines; ++i) {
    if (lr.Next(line, kCwdLineMax) != LineReader::Got::kLine) break;
    auto obj = ParseJsonObject(line, path);
    if (!obj.ok()) continue;
    auto it = obj->find("cwd");
    if (it != obj->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      cwd = it->get<std::string>();
      break;
    }
  }
  ::close(fd);
  return cwd;
}

// A folder's path comes from the cwd inside its transcripts, not from the name of the directory
// that holds them. With parent "/a/b", "/a/b" and "/a/b/c" are taken but "/a/bc" is not, because
// the prefix test includes the slash.
Result<std::vector<Discovered>> Discover(const context::Context& ctx, const std::string& parent) {
  std::string root = ctx.paths.ClaudeProjects();
  auto entries = readDir(root);
  if (!entries.ok()) {
    // A missing root just means there are no chats yet and gives an empty list; other errors go to
    // the caller.
    if (IsNotFound(entries.error())) return std::vector<Discovered>{};
    return std::move(entries).error();
  }
  std::vector<Discovered> out;
  std::set<std::string> taken;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    std::string dir = JoinPath(root, e.name);
    auto inner = readDir(dir);
    if (!inner.ok()) continue;
    std::vector<std::string> transcripts;
    for (const auto& t : *inner)
      if (store::HasTranscriptExt(t.name)) transcripts.push_back(JoinPath(dir, t.name));
    if (transcripts.empty()) continue;
    std::string cwd;
    for (const auto& t : transcripts) {
      cwd = FirstCwd(t);
      if (!cwd.empty()) break;
    }
    // A cwd is listed once, for the first directory in name order that yields it, with that
    // directory's transcript count.
    if (cwd.empty() || taken.count(cwd)) continue;
    if (cwd == parent || StartsWith(cwd, parent + "/")) {
      taken.insert(cwd);
      out.push_back({cwd, static_cast<int64_t>(transcripts.size())});
    }
  }
  return out;
}

// The registry wins over the marker file in the folder. A marker that cannot be loaded counts as
// no id, so the caller goes on to matching or a new id.
std::string existingID(const registry::Registry& reg, const std::string& folder) {
  if (const registry::Project* p = registry::ByFolder(reg, folder)) return p->project_id;
  auto marker = identity::LoadProject(folder);
  if (marker.ok() && !marker->project_id.empty()) return marker->project_id;
  return "";
}

}  // namespace kest::ops
