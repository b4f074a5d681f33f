// Pull: a project's stored chats into the assistant's directory on this device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/filesystem.h"
#include "base/fs.h"
#include "base/stream.h"
#include "base/sys.h"
#include "base/text.h"
#include "syncengine/engine.h"
#include "transport/fileio.h"

namespace kest::syncengine {

using transport::SysError;

namespace {

// True when the file at local holds exactly the first bytes of the file at incoming: the incoming
// copy only adds to it, so replacing it loses nothing.
Result<bool> isPrefixOf(const std::string& local, const std::string& incoming) {
  KEST_ASSIGN(auto a, FdReader::Open(local));
  KEST_ASSIGN(auto b, FdReader::Open(incoming));
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    size_t na = 0;
    // Fill whole chunks so both sides compare the same byte ranges.
    while (na < ba.size()) {
      KEST_ASSIGN(size_t k, a->Read(ba.data() + na, ba.size() - na));
      if (k == 0) break;
      na += k;
    }
    if (na == 0) return true;
    size_t nb = 0;
    while (nb < na) {
      KEST_ASSIGN(size_t k, b->Read(bb.data() + nb, na - nb));
      if (k == 0) break;
      nb += k;
    }
    if (nb < na || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na < ba.size()) return true;
  }
}

// Copies the local file into the conflicts directory under a name no other copy can have.
Result<std::string> keepConflictCopy(const std::string& src, const std::string& conflicts_dir,
                                     const std::string& name, int64_t mod_time) {
  std::string base = JoinPath(conflicts_dir, name);
  KEST_TRY(MkdirAll(DirName(base), 0755));
  std::string stamp = FormatRfc3339(NowUnix());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  for (int attempt = 0;; attempt++) {
    std::string path = base + "." + stamp + "-" + HexEncode(RandomBytes(4)) + ".conflict";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return SysError("open", path, errno);
    }
    auto in = FdReader::Open(src);
    if (!in.ok()) {
      ::close(fd);
      ::unlink(path.c_str());
      return std::move(in).error();
    }
    auto n = transport::CopyToFd(**in, fd, path);
    if (::close(fd) != 0 && n.ok()) n = SysError("close", path, errno);
    if (!n.ok()) {
      ::unlink(path.c_str());
      return std::move(n).error();
    }
    (void)transport::SetModTime(path, mod_time);
    return path;
  }
}

}  // namespace

Status Engine::pullFile(const registry::Project& p, const transport::FileMeta& entry,
                        const std::string& dst) const {
  KEST_ASSIGN(auto in, backend->OpenRemote(tenant, p.project_id, entry.name));
  KEST_TRY(MkdirAll(DirName(dst), 0755));
  std::string tmp = dst + ".tmp";
  transport::NewFileOptions opts;
  opts.mod_time = entry.mod_time;  // set before the rename: the file appears with its time
  KEST_ASSIGN(int64_t got, transport::CopyToNewFile(*in, tmp, 0666, opts));
  in.reset();
  if (entry.size > 0 && got != entry.size) {
    ::unlink(tmp.c_str());
    return Err(Sprintf("short read: got %lld of %lld bytes", static_cast<long long>(got),
                       static_cast<long long>(entry.size)));
  }
  // A local file holding turns the incoming copy lacks (the chat went on here and elsewhere) is
  // kept in the conflicts directory before it is replaced; the later copy still wins.
  // Only chat content is authored here; metadata files and manifests are derived and just replaced.
  struct stat st;
  bool chat_content = isTopLevelJSONL(entry.name) || entry.name.find('/') != std::string::npos;
  if (chat_content && ::stat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool prefix = false;
    if (st.st_size <= got) {
      auto r = isPrefixOf(dst, tmp);
      if (!r.ok()) {
        ::unlink(tmp.c_str());
        return std::move(r).error();
      }
      prefix = *r;
    }
    if (!prefix) {
      auto kept = keepConflictCopy(dst, conflictsDir(p), entry.name, st.st_mtim.tv_sec);
      if (!kept.ok()) {
        ::unlink(tmp.c_str());
        return Wrap(std::move(kept).error(), "keep diverged local copy");
      }
      log("pull %s: kept diverged local copy of %s at %s", p.name.c_str(), entry.name.c_str(),
          kept->c_str());
    }
  }
  return RenameDurable(RealFileSystem(), tmp, dst);
}

RunResult Engine::Pull(const registry::Project& p) const {
  RunResult out;
  std::string dir = LocalDir(p);
  auto listed = backend->RemoteList(tenant, p.project_id);
  if (!listed.ok()) {
    out.status = std::move(listed).error();
    return out;
  }
  std::set<std::string> hidden = hiddenSidsFromRemote(p, *listed);
  for (const auto& sid : hidden) {
    Status s = ArchiveLocalChat(p, sid);
    if (!s.ok()) {
      out.status = std::move(s);
      return out;
    }
  }
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    // Names come from the store: only a clean relative path may be joined under dir.
    if (!validRemoteName(name) || excludedSession(name, exclude) ||
        EndsWith(name, ".tombstone.json")) {
      continue;
    }
    std::string sid = chatMemberSid(name);
    if (!sid.empty() && hidden.count(sid)) continue;
    std::string dst = dir + "/" + name;
    struct stat st;
    if (::stat(dst.c_str(), &st) == 0 && st.st_mtim.tv_sec >= entry.mod_time) {
      out.current++;
      continue;
    }
    Status s = pullFile(p, entry, dst);
    if (s.ok()) {
      out.names.push_back(name);
      log("pull ok %s (%lld b)", name.c_str(), static_cast<long long>(entry.size));
    } else {
      out.failed.push_back(name);
      log("pull FAIL %s (%lld b): %s", name.c_str(), static_cast<long long>(entry.size),
          s.message().c_str());
    }
  }
  if (!out.names.empty() || !out.failed.empty()) {
    log("pull %s: %zu ok, %d current, %zu failed", p.name.c_str(), out.names.size(), out.current,
        out.failed.size());
  }
  if (!out.failed.empty()) {
    out.status = Err(Sprintf("pull: %zu file(s) failed (e.g. %s)", out.failed.size(),
                             out.failed.front().c_str()));
  }
  return out;
}

}  // namespace kest::syncengine
