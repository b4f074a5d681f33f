// Folder and project changes of the registry.
#include "ops/folders.h"

#include <set>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "identity/identity.h"
#include "ops/projects.h"
#include "ops/status.h"

namespace kest::ops {

namespace {

// The one way a project is linked: its registry entry, and the marker in its folder that carries
// its id to a later link. The marker is best effort: the registry entry is what counts. A folder
// holds one project: an entry of another id in the same folder is replaced, and its id returned.
std::string linkOne(registry::Registry& reg, const registry::Project& p) {
  std::string replaced;
  std::string folder = identity::NormPath(p.folder);
  std::vector<registry::Project> keep;
  for (auto& q : reg.projects) {
    // Both paths are normalised, so two spellings of one folder count as the same. An entry with
    // p's own id is kept here and left to Upsert.
    if (q.project_id != p.project_id && identity::NormPath(q.folder) == folder) {
      // Should several entries share the folder, all of them are dropped but only the first id is
      // reported.
      if (replaced.empty()) replaced = q.project_id;
      continue;
    }
    keep.push_back(std::move(q));
  }
  reg.projects = std::move(keep);
  registry::Upsert(reg, p);
  identity::Project marker;
  marker.schema = identity::kProjectSchema;
  marker.project_id = p.project_id;
  marker.name = p.name;
  marker.tenant = reg.tenant;
  (void)identity::WriteProject(p.folder, marker);
  return replaced;
}

// How a folder gets its project id: the registry's, else its marker's, else the store project
// the matching names; "" when it needs a new one.
struct Choice {
  std::string id;
  bool registered = false;
  // The id came from the registry or the folder's marker, so the store was not needed for this
  // folder.
  bool had_id = false;
  bool joined = false;  // the id came from the store by matching
  bool skip = false;    // ambiguous, or the store could not be asked and offline was refused
  // Filled only when matching found several store projects and could not settle on one; id gets no
  // new value in that case until the user decides.
  std::vector<store::ProjectRecord> candidates;
  bool Ambiguous() const { return !candidates.empty(); }
};

// Chooses ids for folders (absolute) before the registry is locked: the store is asked at most
// once, and only when a folder has no id of its own. When the store cannot be asked, new_offline
// gives those folders new ids; otherwise they are skipped.
using Records = std::optional<Result<std::vector<store::ProjectRecord>>>;

// Returns one Choice per folder in the same order, and callers pair the two lists by index.
// records is both input and output: an answer already there is reused, and if it is still unset
// afterwards the store was not asked.
Result<std::vector<Choice>> choose(const context::Context& ctx,
                                   const std::vector<std::string>& folders,
                                   const registry::Transport& transport, bool new_offline,
                                   Records& records) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::vector<Choice> out;
  for (const auto& f : folders) {
    Choice c;
    c.registered = registry::ByFolder(reg, f) != nullptr;
    c.id = existingID(reg, f);
    c.had_id = !c.id.empty();
    if (!c.had_id) {
      // A failed answer is stored too, so a store that cannot be reached is tried once and not
      // again for each folder.
      if (!records) records = StoreRecords(ctx, reg.tenant, transport);
      if (records->ok()) {
        // A project linked here already keeps its folder: another copy of it on this computer
        // becomes a project of its own instead of taking the project away from the first.
        std::vector<store::ProjectRecord> free;
        for (const auto& r : **records) {
          if (registry::ByID(reg, r.project_id) == nullptr) free.push_back(r);
        }
        FolderMatch m = MatchFolder(DescribeFolder(ctx, f), free);
        // An empty id without candidates means no store project matched; linkChosen then makes a
        // new id.
        c.id = m.id;
        c.joined = !m.id.empty();
        if (m.Ambiguous()) {
          c.skip = true;
          c.candidates = std::move(m.candidates);
        }
      } else if (!new_offline) {
        // With new_offline set, this branch is not taken: the id stays empty, skip stays false,
        // and the folder gets a new id in linkChosen.
        c.skip = true;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Whether the store answered when asked for its records (or was not asked): a store that did not
// answer is not asked to write this device's entries either.
bool answered(const Records& records) { return !records || records->ok(); }

// Gathers all ambiguous folders into one kConflict error, so the user sees them together. Folders
// skipped because the store did not answer are not an error here.
Status ambiguity(const char* op, const std::vector<std::string>& folders,
                 const std::vector<Choice>& choices) {
  std::string text;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (choices[i].candidates.empty()) continue;
    if (!text.empty()) text += "\n";
    text += AmbiguousText(folders[i], choices[i].candidates);
  }
  if (text.empty()) return Ok();
  return Err(ErrorCode::kConflict, std::string(op) + ": " + text);
}

// Runs inside registry::Update and changes reg. The result has one entry per folder, skipped ones
// included, so indexes still match folders; linked_projects gets only the folders really linked
// and is what is published afterwards.
std::vector<LinkedFolder> linkChosen(registry::Registry& reg,
                                     const std::vector<std::string>& folders,
                                     std::vector<Choice>& choices,
                                     const registry::Transport& transport,
                                     std::vector<registry::Project>& linked_projects) {
  std::vector<LinkedFolder> out;
  for (size_t i = 0; i < folders.size(); ++i) {
    Choice& c = choices[i];
    LinkedFolder l;
    l.folder = folders[i];
    // Checked before the registry is looked at again, so a skipped folder stays skipped in this
    // run even if it has been linked since the choice.
    if (c.skip) {
      l.skipped = true;
      out.push_back(std::move(l));
      continue;
    }
    // The registry may have changed since the choice: what it holds now wins.
    if (const registry::Project* now = registry::ByFolder(reg, folders[i])) {
      c.id = now->project_id;
      // The flags follow the id, so AddFolder lists the folder under already and not under added.
      c.registered = c.had_id = true;
      c.joined = false;
    }
    if (c.id.empty()) c.id = identity::NewID();
    l.id = c.id;
    // The name is the last part of the path, also for a joined project whose name on the store may
    // differ.
    l.name = BaseName(folders[i]);
    l.registered = c.registered;
    l.had_id = c.had_id;
    l.joined = c.joined;
    registry::Project p{l.id, l.name, folders[i], transport};
    l.replaced = linkOne(reg, p);
    linked_projects.push_back(p);
    out.push_back(std::move(l));
  }
  return out;
}

// Keeps the order of found, so folders[i] and found[i] are the same folder; AddFolder relies on
// this.
std::vector<std::string> cwdsOf(const std::vector<Discovered>& found) {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& d : found) out.push_back(d.cwd);
  return out;
}

}  // namespace

// Empty arguments leave the registry's tenant and device as they are. The result is read back
// inside the update, so it shows the values that hold afterwards, not the arguments.
Result<InitResult> InitDevice(const context::Context& ctx, const std::string& tenant,
                              const std::string& device) {
  InitResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& r) {
    if (!tenant.empty()) r.tenant = tenant;
    if (!device.empty()) r.device = device;
    res.tenant = r.tenant;
    res.device = r.device;
    return Ok();
  }));
  // The host name only stands in for the call to EnsureDevice; it is not written to the registry,
  // and res.device stays empty.
  std::string name = res.device.empty() ? HostName() : res.device;
  KEST_ASSIGN(identity::Device dev, identity::EnsureDevice(ctx.paths, name));
  res.device_id = dev.device_id;
  return res;
}

// A given id is used as it is, without asking the store. With an empty id, choose tries the
// registry, the marker and the store in turn, and a new id is made when none of them has one.
Result<registry::Project> LinkProject(const context::Context& ctx, const std::string& folder,
                                      const std::string& id, const std::string& name,
                                      const registry::Transport& transport, std::string* replaced) {
  registry::Project p;
  p.project_id = id;
  Records records;
  if (p.project_id.empty()) {
    KEST_ASSIGN(std::vector<Choice> c, choose(ctx, {folder}, transport, true, records));
    // Returns before the registry is touched, so an ambiguous folder leaves everything as it was.
    KEST_TRY(ambiguity("link", {folder}, c));
    p.project_id = c[0].id;
  }
  if (p.project_id.empty()) p.project_id = identity::NewID();
  p.name = name.empty() ? BaseName(folder) : name;
  p.folder = folder;
  p.transport = transport;
  std::string was;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    was = linkOne(reg, p);
    return Ok();
  }));
  if (replaced != nullptr) *replaced = was;
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  // The result is ignored on purpose: the link in the registry is already made and stands even if
  // the store cannot be written. When an id was given, records is unset, which answered takes as
  // permission to publish.
  if (answered(records)) (void)PublishLinks(ctx, reg.tenant, {p});
  return p;
}

namespace {

// Links each folder as chosen, in one registry update, then publishes the new links to the store
// when it answered the choice.
Result<std::vector<LinkedFolder>> linkAndPublish(const context::Context& ctx,
                                                 const std::vector<std::string>& folders,
                                                 const std::vector<Choice>& choices,
                                                 const registry::Transport& transport,
                                                 const Records& records) {
  std::vector<LinkedFolder> linked;
  std::vector<registry::Project> projects;
  std::string tenant;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    // linkChosen appends to projects but returns linked whole, so only projects has to be emptied
    // when the change runs again.
    projects.clear();
    // linkChosen writes ids and flags into its choices. Working on a copy keeps what one run wrote
    // out of the next and leaves the caller's list, candidates included, as it was chosen.
    std::vector<Choice> c = choices;
    linked = linkChosen(reg, folders, c, transport, projects);
    tenant = reg.tenant;
    return Ok();
  }));
  // Done after the update has finished, so the registry is not held while the store is written.
  if (answered(records)) (void)PublishLinks(ctx, tenant, projects);
  return linked;
}

}  // namespace

// One ambiguous folder stops the whole call before anything is linked. LinkNewFolders, by
// contrast, links the others and reports the ambiguous one in its message.
Result<std::vector<LinkedFolder>> LinkFolders(const context::Context& ctx,
                                              const std::vector<Discovered>& found,
                                              const registry::Transport& transport) {
  std::vector<std::string> folders = cwdsOf(found);
  Records records;
  KEST_ASSIGN(std::vector<Choice> choices, choose(ctx, folders, transport, true, records));
  KEST_TRY(ambiguity("discover", folders, choices));
  return linkAndPublish(ctx, folders, choices, transport, records);
}

// Passes false for new_offline: a folder without an id is skipped when the store cannot be asked,
// instead of getting a new id that might duplicate a project already there. A later call can try
// it again.
Result<std::vector<LinkedFolder>> LinkNewFolders(const context::Context& ctx,
                                                 const std::vector<std::string>& folders,
                                                 const registry::Transport& transport) {
  Records records;
  KEST_ASSIGN(std::vector<Choice> choices, choose(ctx, folders, transport, false, records));
  KEST_ASSIGN(std::vector<LinkedFolder> linked,
              linkAndPublish(ctx, folders, choices, transport, records));
  for (size_t i = 0; i < linked.size(); ++i) {
    // Ambiguous folders are skipped too, so they are tested first; what is left in the second
    // branch was skipped because the store gave no answer.
    if (!choices[i].candidates.empty()) {
      linked[i].message = AmbiguousText(folders[i], choices[i].candidates);
    } else if (linked[i].skipped) {
      linked[i].message = folders[i] + ": the store could not be asked for its projects";
    }
  }
  return linked;
}

// Works in three steps. Discover finds folders with chats at or under path; then folders without
// chats are added if they already have a project to belong to; then ids are chosen for the whole
// list and linked in one registry update. Both calls of choose share one answer from the store.
Result<AddResult> AddFolder(const context::Context& ctx, const std::string& path,
                            const registry::Transport& transport) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  KEST_ASSIGN(std::vector<Discovered> found, Discover(ctx, abs));
  KEST_ASSIGN(registry::Registry before, registry::Load(ctx.paths));
  std::vector<std::string> folders = cwdsOf(found);
  Records records;
  // Asked even if every found folder has an id, because the devices in the records are needed to
  // find the folders without chats.
  records = StoreRecords(ctx, before.tenant, transport);
  // Folders without a chat here yet join the store's project of their copy elsewhere: the added
  // folder itself, and the folders under it at another device's home-relative path.
  std::set<std::string> known(folders.begin(), folders.end());
  std::vector<std::string> quiet;
  auto consider = [&](const std::string& f) {
    // The insert stands last, so only an existing, unlinked folder is marked as known, and one
    // that Discover found or that came up before is not added twice.
    if (IsDir(f) && registry::ByFolder(before, f) == nullptr && known.insert(f).second) {
      quiet.push_back(f);
    }
  };
  consider(abs);
  std::string home = ctx.paths.user_home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (records->ok() && !home.empty()) {
    for (const auto& r : **records) {
      for (const auto& d : r.devices) {
        // With home "/h/u" and home_folder "src/x" this gives "/h/u/src/x", which is considered
        // when abs is "/h/u/src" or the folder itself.
        std::string f = home + "/" + d.home_folder;
        if (!d.home_folder.empty() && (f == abs || StartsWith(f, abs + "/"))) consider(f);
      }
    }
  }
  KEST_ASSIGN(std::vector<Choice> quiet_choices, choose(ctx, quiet, transport, true, records));
  for (size_t i = 0; i < quiet.size(); ++i) {
    const Choice& c = quiet_choices[i];
    // A folder that would only get a new id is left out, since it has neither chats nor a project.
    // Ambiguous ones are kept so that the check below reports them instead of dropping them
    // silently.
    if (c.joined || c.had_id || c.Ambiguous()) {
      folders.push_back(quiet[i]);
      // Both lists grow together to stay parallel. The count is 0 because Discover found no chat
      // for this folder.
      found.push_back({quiet[i], 0});
    }
  }
  KEST_ASSIGN(std::vector<Choice> choices, choose(ctx, folders, transport, true, records));
  KEST_TRY(ambiguity("add-folder", folders, choices));
  AddResult res;
  res.path = abs;
  std::vector<registry::Project> projects;
  std::string tenant;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    // Update may in principle retry the change; start from nothing each time.
    res.added.clear();
    res.already.clear();
    res.root.reset();
    projects.clear();
    std::vector<Choice> c = choices;
    std::vector<LinkedFolder> linked = linkChosen(reg, folders, c, transport, projects);
    for (size_t i = 0; i < found.size(); ++i) {
      const Discovered& d = found[i];
      // linked[i] belongs to found[i] because linkChosen returns an entry for each folder. None is
      // skipped at this point: ambiguous ones have already ended the call, and new_offline was
      // set.
      ProjectRef ref{linked[i].id, linked[i].name, d.cwd, d.sessions};
      (linked[i].registered ? res.already : res.added).push_back(ref);
      if (d.cwd == abs) res.root = ref;
    }
    // The root is recorded even when no folder was found, so RescanRoots can pick up chats that
    // appear under it later.
    registry::AddRoot(reg, abs);
    tenant = reg.tenant;
    return Ok();
  }));
  if (answered(records)) (void)PublishLinks(ctx, tenant, projects);
  return res;
}

namespace {

// The root "/" is a case of its own: adding a slash would give "//", which no normal path starts
// with. For "/a" the prefix is "/a/", so "/ab" is not under it.
bool under(const std::string& folder, const std::string& root) {
  return folder == root || StartsWith(folder, root == "/" ? "/" : root + "/");
}

// The transport a new folder under root gets: that of the projects already under it, else of
// any project here, else fallback.
registry::Transport rootTransport(const registry::Registry& reg, const std::string& root,
                                  const registry::Transport& fallback) {
  // The first project in registry order decides, not the one nearest to root.
  for (const auto& p : reg.projects) {
    if (under(p.folder, root)) return p.transport;
  }
  return reg.projects.empty() ? fallback : reg.projects.front().transport;
}

}  // namespace

// Handles one root at a time and returns at the first error. Links made for earlier roots stay in
// the registry, though the caller does not get them in the result.
Result<std::vector<LinkedFolder>> RescanRoots(const context::Context& ctx,
                                              const registry::Transport& fallback) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  std::vector<LinkedFolder> out;
  std::set<std::string> taken;
  for (const auto& root : reg.roots) {
    auto found = Discover(ctx, root);
    if (!found.ok()) return std::move(found).error();
    std::vector<std::string> fresh;
    for (const auto& d : *found) {
      // reg was loaded once and does not show links made in this loop. taken covers roots that
      // overlap: with "/a" and "/a/b", the folder "/a/b/c" is found twice but linked only for the
      // first.
      if (registry::ByFolder(reg, d.cwd) == nullptr && taken.insert(d.cwd).second) {
        fresh.push_back(d.cwd);
      }
    }
    // With nothing new under a root, the store is not asked at all.
    if (fresh.empty()) continue;
    KEST_ASSIGN(std::vector<LinkedFolder> linked,
                LinkNewFolders(ctx, fresh, rootTransport(reg, root, fallback)));
    for (auto& l : linked) out.push_back(std::move(l));
  }
  return out;
}

// An empty optional means there was nothing to do: the folder is linked already or lies under no
// root. A folder that was tried but skipped does come back, with skipped and message set.
Result<std::optional<LinkedFolder>> LinkUnderRoot(const context::Context& ctx,
                                                  const std::string& folder,
                                                  const registry::Transport& fallback) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  if (registry::ByFolder(reg, folder) != nullptr) return std::optional<LinkedFolder>();
  for (const auto& root : reg.roots) {
    if (!under(folder, root)) continue;
    KEST_ASSIGN(std::vector<LinkedFolder> linked,
                LinkNewFolders(ctx, {folder}, rootTransport(reg, root, fallback)));
    // front() is valid because the call returns one entry for each folder passed, skipped or not,
    // and one was passed.
    return std::optional<LinkedFolder>(std::move(linked.front()));
  }
  return std::optional<LinkedFolder>();
}

// project may be an id or a name. An id match wins even if other projects bear that text as their
// name; a name counts only when exactly one project has it.
Result<JoinResult> Join(const context::Context& ctx, const std::string& project,
                        const std::string& folder, const registry::Transport& transport) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  KEST_ASSIGN(std::vector<store::ProjectRecord> records, StoreRecords(ctx, reg.tenant, transport));
  const store::ProjectRecord* pick = nullptr;
  std::vector<const store::ProjectRecord*> by_name;
  // pick and by_name point into records, so records must stay unchanged until the function is done
  // with them.
  for (const auto& r : records) {
    if (r.project_id == project) pick = &r;
    if (r.name == project) by_name.push_back(&r);
  }
  if (pick == nullptr && by_name.size() > 1) {
    std::string text =
        "join: " + std::to_string(by_name.size()) + " projects are named " + Quote(project) + ":";
    for (const auto* r : by_name) text += "\n  " + r->project_id;
    text += "\nname one by its id: kest-sync join <id> " + folder;
    return Err(ErrorCode::kConflict, text);
  }
  if (pick == nullptr && by_name.size() == 1) pick = by_name.front();
  if (pick == nullptr) {
    return Err(ErrorCode::kNotFound, "join: no project " + Quote(project) +
                                         " on the store; kest-sync projects lists them");
  }
  JoinResult res;
  // Passing the id makes LinkProject skip the matching. The local name is the folder's own, not
  // the store's.
  KEST_ASSIGN(res.project, LinkProject(ctx, folder, pick->project_id, BaseName(folder), transport,
                                       &res.replaced));
  return res;
}

// Drops the project in the folder and those in folders under it. The marker files are not touched,
// so linking such a folder again finds its old id through existingID. A path with no projects is a
// success with an empty list.
Result<RemoveResult> RemoveFolder(const context::Context& ctx, const std::string& path) {
  KEST_ASSIGN(std::string abs, AbsPath(path));
  RemoveResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    res.removed.clear();
    std::string want = identity::NormPath(abs);
    std::vector<registry::Project> keep;
    for (auto& p : reg.projects) {
      std::string f = identity::NormPath(p.folder);
      // The slash keeps siblings: removing "/a/b" takes "/a/b/c" along but leaves "/a/bc".
      if (f == want || StartsWith(f, want + "/")) {
        res.removed.push_back(p.project_id);
      } else {
        keep.push_back(std::move(p));
      }
    }
    reg.projects = std::move(keep);
    // If the root stayed, the next RescanRoots could link the same folders again.
    registry::RemoveRoot(reg, abs);
    return Ok();
  }));
  return res;
}

// An unknown id is not an error; removed just stays empty. Roots are kept, so a folder with chats
// under one can be linked again by a rescan.
Result<RemoveResult> RemoveProject(const context::Context& ctx, const std::string& id) {
  RemoveResult res;
  KEST_TRY(registry::Update(ctx.paths, [&](registry::Registry& reg) {
    res.removed.clear();
    if (registry::RemoveProject(reg, id)) res.removed.push_back(id);
    return Ok();
  }));
  return res;
}

OrderedJson ProjectRefJson(const ProjectRef& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["folder"] = r.folder;
  j["sessions"] = r.sessions;
  return j;
}

// An empty list becomes null, not [], so readers of the output have to accept both null and an
// array.
static OrderedJson refsOrNull(const std::vector<ProjectRef>& refs) {
  if (refs.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : refs) list.push_back(ProjectRefJson(r));
  return list;
}

OrderedJson AddResultJson(const AddResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["path"] = r.path;
  j["added"] = refsOrNull(r.added);
  j["already"] = refsOrNull(r.already);
  // Unlike added and already, root is left out altogether when the added folder is not a project
  // itself.
  if (r.root) j["root"] = ProjectRefJson(*r.root);
  return j;
}

OrderedJson RemoveResultJson(const RemoveResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  // Follows the same rule as refsOrNull: nothing removed is written as null.
  if (r.removed.empty()) {
    j["removed"] = nullptr;
  } else {
    j["removed"] = r.removed;
  }
  return j;
}

}  // namespace kest::ops
