// Project records on the store and the matching of folders to them.
#include "ops/projects.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "identity/identity.h"
#include "ops/status.h"
#include "transport/kesthttp.h"
#include "transport/open.h"

namespace kest::ops {

namespace {

// Resolves symbolic links, so that the walk up to the repository's top and the path inside it use
// one spelling. realpath fails on a path that does not exist; the path then comes back unchanged.
std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out(r);
  std::free(r);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
  return out;
}

// "X" relative to base: base's own "gitdir:" and "commondir" files may name either.
std::string under(const std::string& base, const std::string& p) {
  // The join is plain text: base "/r/.git/worktrees/w" with "../.." gives
  // "/r/.git/worktrees/w/../..", which is left to the file calls to resolve.
  return !p.empty() && p[0] == '/' ? p : base + "/" + p;
}

// The path of a folder inside top: "/r/src/x" under "/r" gives "src/x", and top itself gives ".".
// The slash in the prefix keeps "/r2" from counting as inside "/r"; a path outside top gives "".
std::string relativeTo(const std::string& path, const std::string& top) {
  if (path == top) return ".";
  std::string prefix = top == "/" ? "/" : top + "/";
  return StartsWith(path, prefix) ? path.substr(prefix.size()) : "";
}

// The config's value: quotes removed, a comment after white space cut off.
std::string configValue(std::string_view v) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // Inside quotes, # and ; belong to the value.
    if (!quoted && (c == '#' || c == ';')) break;
    // A backslash takes the next character as it is, so an escaped quote is added to the value
    // without opening or closing a quoted part.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out += c;
  }
  return TrimSpace(out);
}

bool isOriginSection(std::string_view header) {
  // [remote "origin"]: the section name is case-insensitive, the subsection is not.
  std::string h = TrimSpace(header);
  // The name ends at the first blank. A header without one, such as [core], has no subsection and
  // cannot be the origin's.
  auto sp = h.find_first_of(" \t");
  if (sp == std::string::npos) return false;
  if (ToLower(h.substr(0, sp)) != "remote") return false;
  return TrimSpace(h.substr(sp)) == "\"origin\"";
}

// Records are small and asked for while the user waits (add-folder, link, the session hook): a
// server that does not answer costs seconds, not the sync's patience with large uploads.
constexpr int64_t kRecordTimeoutMs = 3000;

Result<std::unique_ptr<transport::Backend>> recordBackend(const context::Context& ctx,
                                                          const registry::Transport& transport) {
  KEST_ASSIGN(std::unique_ptr<transport::Backend> be, transport::New(ctx, transport));
  // Only the HTTP backend has these two limits to lower; the cast gives null for other kinds,
  // which are returned as opened.
  if (auto* k = dynamic_cast<transport::KestHTTP*>(be.get())) {
    k->connect_timeout_ms = kRecordTimeoutMs;
    k->stall_timeout_ms = kRecordTimeoutMs;
  }
  return be;
}

}  // namespace

// Scans line by line: each section header switches in_origin on or off, and the first url key seen
// while it is on is the answer.
std::string OriginURL(std::string_view config) {
  bool in_origin = false;
  size_t pos = 0;
  // The bound is inclusive, so an empty text takes one harmless pass. A last line without a
  // newline ends at size(), which moves pos to size() + 1 and ends the loop.
  while (pos <= config.size()) {
    size_t nl = config.find('\n', pos);
    if (nl == std::string_view::npos) nl = config.size();
    std::string line = TrimSpace(config.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      // A header with no closing bracket also switches in_origin off, so the keys below it are not
      // taken for the origin's.
      in_origin = close != std::string::npos && isOriginSection(line.substr(1, close - 1));
      continue;
    }
    if (!in_origin) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The whole key is compared, whatever its case, so "URL" matches and "pushurl" does not.
    if (ToLower(TrimSpace(line.substr(0, eq))) == "url") return configValue(line.substr(eq + 1));
  }
  return "";
}

// Climbs from the folder to the nearest parent holding ".git". The nearest one decides: a folder
// in a nested repository gets the inner one's origin, and a ".git" file without "gitdir:" ends the
// search with none.
std::optional<GitOrigin> ReadGitOrigin(const std::string& folder) {
  std::string real = realPath(folder);
  std::string dir = real;
  for (;;) {
    std::string dotgit = dir + "/.git";
    struct stat st;
    if (::stat(dotgit.c_str(), &st) == 0) {
      std::string gitdir = dotgit;
      if (!S_ISDIR(st.st_mode)) {
        // A linked worktree or submodule: ".git" is a file naming the real directory.
        auto text = ReadFile(dotgit);
        if (!text.ok() || !StartsWith(*text, "gitdir:")) return std::nullopt;
        gitdir = under(dir, TrimSpace(std::string_view(*text).substr(7)));
      }
      std::string confdir = gitdir;
      // A linked worktree's own directory has no shared config; its "commondir" file names the
      // directory that does. In an ordinary repository that file is absent and the config is read
      // from gitdir itself.
      if (auto common = ReadFile(gitdir + "/commondir"); common.ok()) {
        confdir = under(gitdir, TrimSpace(*common));
      }
      GitOrigin o;
      if (auto cfg = ReadFile(confdir + "/config"); cfg.ok()) {
        // Credentials go here because DeviceEntry copies this remote into the entry written to the
        // store. Without a readable config the remote stays "", yet the folder still gets its path
        // in the repository.
        o.remote = store::StripCredentials(OriginURL(*cfg));
      }
      o.path = relativeTo(real, dir);
      return o;
    }
    // Tested after the lookup, so a repository at "/" itself is still found before the climb ends.
    if (dir == "/" || dir.empty()) return std::nullopt;
    dir = DirName(dir);
  }
}

FolderFacts DescribeFolder(const context::Context& ctx, const std::string& folder) {
  FolderFacts f;
  f.folder = folder;
  std::string home = identity::NormPath(ctx.paths.user_home);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string norm = identity::NormPath(folder);
  // With home "/home/u", "/home/u/w/x" gives "w/x"; "/home/u2" fails on the slash and the home
  // itself has nothing after it, so both leave home_folder empty. A home of "/" is left out
  // because every absolute path would lie under it.
  if (!home.empty() && home != "/" && StartsWith(norm, home + "/")) {
    f.home_folder = norm.substr(home.size() + 1);
  }
  if (auto git = ReadGitOrigin(folder)) {
    f.git_remote = git->remote;
    f.git_path = git->path;
  }
  return f;
}

// Tries the git rule, then the home rule only if git found nothing. Several git matches therefore
// stay ambiguous and are not narrowed down by home path.
FolderMatch MatchFolder(const FolderFacts& facts,
                        const std::vector<store::ProjectRecord>& records) {
  FolderMatch m;
  // Collects the records with at least one device entry that passes pred. The break adds a record
  // once however many of its devices match, so one project linked on three computers is one match,
  // not three candidates.
  auto pick = [&](const std::function<bool(const store::ProjectDevice&)>& pred) {
    std::vector<store::ProjectRecord> out;
    for (const auto& r : records) {
      for (const auto& d : r.devices) {
        if (pred(d)) {
          out.push_back(r);
          break;
        }
      }
    }
    return out;
  };
  std::string key = facts.git_remote.empty() ? "" : store::RemoteKey(facts.git_remote);
  std::vector<store::ProjectRecord> found;
  if (!key.empty()) {
    found = pick([&](const store::ProjectDevice& d) {
      // Path and remote must both agree: "svc/a" and "svc/b" of one repository are two projects.
      return !d.git_remote.empty() && store::RemoteKey(d.git_remote) == key &&
             d.git_path == facts.git_path;
    });
    m.rule = "git";
  }
  if (found.empty() && !facts.home_folder.empty()) {
    std::string want = identity::NormPath(facts.home_folder);
    found = pick([&](const store::ProjectDevice& d) {
      if (d.home_folder.empty() || identity::NormPath(d.home_folder) != want) return false;
      // A remote unknown on either side does not block the home match; two known remotes must have
      // the same key. The path inside the repository plays no part here.
      return key.empty() || d.git_remote.empty() || store::RemoteKey(d.git_remote) == key;
    });
    m.rule = "home";
  }
  if (found.empty()) {
    // The rule still names the last one tried, so it is cleared when nothing matched. With several
    // matches it stays, id stays empty and the caller has to look at candidates.
    m.rule.clear();
  } else if (found.size() == 1) {
    m.id = found[0].project_id;
    m.name = found[0].name;
  } else {
    m.candidates = std::move(found);
  }
  return m;
}

std::string AmbiguousText(const std::string& folder,
                          const std::vector<store::ProjectRecord>& candidates) {
  std::string out =
      folder + ": matches " + std::to_string(candidates.size()) + " projects of the store:";
  for (const auto& c : candidates) {
    out += "\n  " + c.project_id + "  " + Quote(c.name);
    for (const auto& d : c.devices) {
      // The folder shown is the one on that device, which helps the user tell apart projects of
      // the same name.
      out += "\n      " + (d.device_name.empty() ? d.device : d.device_name) + ": " + d.folder;
    }
  }
  out += "\nnothing was joined; choose one: kest-sync join <id> " + folder;
  return out;
}

Result<std::vector<store::ProjectRecord>> StoreRecords(const context::Context& ctx,
                                                       const std::string& tenant,
                                                       const registry::Transport& transport) {
  KEST_ASSIGN(std::unique_ptr<transport::Backend> be, recordBackend(ctx, transport));
  auto records = be->ProjectRecords(tenant);
  if (!records.ok()) {
    // A store that keeps no records has nothing to match against.
    ErrorCode c = records.error().code;
    // Only these two codes read as "no records". Any other error is passed on, since taking an
    // unreachable store for an empty one would make a folder look unmatched when its project
    // exists.
    if (c == ErrorCode::kNotFound || c == ErrorCode::kInvalid) {
      return std::vector<store::ProjectRecord>{};
    }
    return std::move(records).error();
  }
  return records;
}

store::ProjectDevice DeviceEntry(const context::Context& ctx, const registry::Project& p) {
  store::ProjectDevice d;
  // A home without a device record (never initialised or enrolled) has no entry to write.
  auto dev = identity::LoadDevice(ctx.paths);
  // Without a device record, device stays "" even though the name below falls back to the host's.
  // PublishLinks tests device, not the name, before it writes.
  if (dev.ok()) {
    d.device = dev->device_id;
    d.device_name = dev->name;
  }
  if (d.device_name.empty()) d.device_name = HostName();
  // The facts are read from disk at each call, so a remote changed since the last write reaches
  // the store with the next one.
  FolderFacts f = DescribeFolder(ctx, p.folder);
  d.name = p.name;
  d.folder = p.folder;
  d.home_folder = f.home_folder;
  d.git_remote = f.git_remote;
  d.git_path = f.git_path;
  d.updated = ctx.clock->NowUnix();
  return d;
}

// One failure does not stop the rest: each project is tried in turn and only the first error is
// kept for the caller.
Status PublishLinks(const context::Context& ctx, const std::string& tenant,
                    const std::vector<registry::Project>& projects) {
  Status first;
  std::map<std::string, std::unique_ptr<transport::Backend>> backends;
  for (const auto& p : projects) {
    // Projects with the same type, path and token share one backend, opened on first use. If
    // opening fails the slot stays null, and the next project with this key tries again.
    std::string key = p.transport.type + "\n" + p.transport.path + "\n" + p.transport.token;
    auto& be = backends[key];
    if (!be) {
      auto made = recordBackend(ctx, p.transport);
      if (!made.ok()) {
        if (first.ok()) first = std::move(made).error();
        continue;
      }
      be = std::move(made).value();
    }
    store::ProjectDevice entry = DeviceEntry(ctx, p);
    if (entry.device.empty()) continue;
    Status st = be->WriteProjectDevice(tenant, p.project_id, entry);
    if (!st.ok() && first.ok()) first = std::move(st);
  }
  return first;
}

// Gathers local folders that are not linked yet, works out which project each would belong to,
// then pairs every store record with its linked folder or, failing that, a suggested one.
Result<std::vector<StoreProject>> ListStoreProjects(const context::Context& ctx,
                                                    const registry::Transport& transport) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  KEST_ASSIGN(std::unique_ptr<transport::Backend> be, transport::New(ctx, transport));
  KEST_ASSIGN(std::vector<store::ProjectRecord> records, be->ProjectRecords(reg.tenant));
  // The folders here that may belong to a project not linked yet: the assistant's working
  // folders, and each entry's home-relative folder under this home.
  std::vector<std::string> local;
  std::set<std::string> seen;
  auto consider = [&](const std::string& f) {
    // A home-relative path from another device is only a guess here, so the folder must exist. One
    // that is already linked is not offered again.
    if (f.empty() || registry::ByFolder(reg, f) != nullptr || !IsDir(f)) return;
    if (seen.insert(identity::NormPath(f)).second) local.push_back(f);
  };
  // A failed discovery costs only suggestions; the list itself is still returned.
  if (auto found = Discover(ctx, ""); found.ok()) {
    for (const auto& d : *found) consider(d.cwd);
  }
  std::string home = ctx.paths.user_home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (!home.empty()) {
    for (const auto& r : records) {
      for (const auto& d : r.devices) {
        if (!d.home_folder.empty()) consider(home + "/" + d.home_folder);
      }
    }
  }
  std::map<std::string, std::string> suggested;
  for (const auto& f : local) {
    std::string id;
    // The marker's id comes before any matching, as in linking. An ambiguous match returns an
    // empty id and so suggests nothing.
    if (auto marker = identity::LoadProject(f); marker.ok()) id = marker->project_id;
    if (id.empty()) id = MatchFolder(DescribeFolder(ctx, f), records).id;
    // emplace keeps the first folder for an id, so a discovered working folder wins over one built
    // from a home-relative path.
    if (!id.empty()) suggested.emplace(id, f);
  }
  std::vector<StoreProject> out;
  for (auto& r : records) {
    StoreProject sp;
    if (const registry::Project* p = registry::ByID(reg, r.project_id)) {
      sp.linked_folder = p->folder;
    } else if (auto it = suggested.find(r.project_id); it != suggested.end()) {
      sp.suggested_folder = it->second;
    }
    // Moved last, because the lookups above still read r.project_id.
    sp.record = std::move(r);
    out.push_back(std::move(sp));
  }
  return out;
}

OrderedJson StoreProjectsJson(const std::vector<StoreProject>& list) {
  OrderedJson projects = OrderedJson::array();
  for (const auto& sp : list) {
    OrderedJson j = OrderedJson::object();
    j["project_id"] = sp.record.project_id;
    j["name"] = sp.record.name;
    OrderedJson devices = OrderedJson::array();
    for (const auto& d : sp.record.devices) {
      OrderedJson dj = OrderedJson::object();
      dj["device_id"] = d.device;
      dj["device_name"] = d.device_name;
      dj["folder"] = d.folder;
      // Optional values are left out of the JSON when empty, not written as "".
      if (!d.home_folder.empty()) dj["home_folder"] = d.home_folder;
      if (!d.git_remote.empty()) dj["git_remote"] = d.git_remote;
      devices.push_back(std::move(dj));
    }
    j["devices"] = std::move(devices);
    j["linked"] = !sp.linked_folder.empty();
    if (!sp.linked_folder.empty()) j["folder"] = sp.linked_folder;
    if (!sp.suggested_folder.empty()) j["suggested_folder"] = sp.suggested_folder;
    projects.push_back(std::move(j));
  }
  OrderedJson out = OrderedJson::object();
  out["projects"] = std::move(projects);
  return out;
}

registry::Transport DefaultTransport(const registry::Registry& reg, const std::string& server) {
  // The first project's transport is taken whole, token included, and server is then ignored.
  if (!reg.projects.empty()) return reg.projects.front().transport;
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The token is left empty; only trailing slashes are cut from the address, so "host//" becomes
  // "host".
  return {"kest", s, ""};
}

}  // namespace kest::ops
