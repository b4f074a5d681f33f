// BuildStatus and its per-project part, and the server probes.
#include "ops/status.h"

#include <map>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "context/context.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "ops/sync.h"
#include "paths/paths.h"
#include "syncengine/engine.h"
#include "transport/open.h"
#include "transport/serverclient.h"

namespace kest::ops {

namespace {

// Limits only the WhoAmI request, to 4 seconds; the health probe keeps its client's own limit.
constexpr int64_t kAdminProbeTimeoutMs = 4000;

// The added slash keeps "/w/ab" from counting as under "/w/a".
bool underRoot(const std::string& folder, const std::string& root) {
  return folder == root || StartsWith(folder, root + "/");
}

}  // namespace

bool probe(const std::string& base_url, const std::string& ca_file) {
  return transport::ServerClient(base_url, "", ca_file).Healthy();
}

AdminProbe probeAdmin(const std::string& base_url, const std::string& token,
                      const std::string& ca_file) {
  AdminProbe out;
  // Without a token there is nobody to ask about, so the result is neither admin nor refused.
  if (token.empty()) return out;
  transport::ServerClient server(base_url, token, ca_file);
  server.timeout_ms = kAdminProbeTimeoutMs;
  auto who = server.WhoAmI();
  if (!who.ok()) {
    // Only errors that WhoAmIRefused recognises mark the token as refused; others leave the
    // default, not admin and not refused.
    out.refused = WhoAmIRefused(who.error());
    return out;
  }
  if (!who->has_value()) return out;
  const Json& body = **who;
  auto it = body.find("admin");
  // Admin needs a real boolean: a missing field, or a string such as "true", leaves it off.
  if (it != body.end() && it->is_boolean()) out.admin = it->get<bool>();
  return out;
}

namespace {

constexpr char kRefusedPrefix[] = "the server no longer accepts this device: ";

// What the project's status says from this device's files alone.
ProjectStatus localStatus(const context::Context& ctx, const registry::Project& p) {
  ProjectStatus s;
  s.id = p.project_id;
  s.name = p.name;
  s.folder = p.folder;
  s.transport = p.transport.type;
  s.sessions_local =
      CountSessions(JoinPath(ctx.paths.ClaudeProjects(), identity::EncodeCWD(p.folder)));
  // The copies are local files, so they count even when the store cannot be reached.
  s.conflicts = CountConflicts(ctx.paths.ConflictsDir(), p.project_id);
  return s;
}

// The server a sync-server project is asked through, with the token it is asked with.
std::string serverKey(const registry::Transport& t) {
  // The token is part of the key because a refusal concerns the token: two projects on one server
  // with different tokens are judged apart.
  return CanonicalUrl(t.path) + "\n" + t.token;
}

}  // namespace

ProjectStatus projectStatus(const context::Context& ctx, const std::string& tenant,
                            const std::string& this_device, const registry::Project& p) {
  // The local part is filled in first, so the early returns below still report session and
  // conflict counts.
  ProjectStatus s = localStatus(ctx, p);
  std::string local = JoinPath(ctx.paths.ClaudeProjects(), identity::EncodeCWD(p.folder));

  auto be = transport::New(ctx, p.transport);
  if (!be.ok()) {
    s.state = "error";
    s.error = be.message();
    return s;
  }
  // A reference only: be owns the backend and has to stay alive for the calls below.
  transport::Backend& backend = **be;
  auto remote = backend.RemoteList(tenant, p.project_id);
  if (!remote.ok()) {
    s.state = "offline";
    // -1 means unknown, as distinct from 0, a store that was asked and holds no sessions.
    s.sessions_remote = -1;
    // Forbidden may be this project alone; unauthorized is the device's token itself.
    s.refused = remote.error().code == ErrorCode::kUnauthorized;
    s.error = s.refused ? kRefusedPrefix + remote.message() : remote.message();
    return s;
  }
  s.sessions_remote =
      countRemoteChats(*remote, syncengine::HiddenSids(backend, tenant, p.project_id, *remote));
  SessionCounts counts = countSessionsBySize(local, kMaxFileBytes);
  s.held_local = counts.held;

  auto leases = backend.LeaseList(tenant, p.project_id);
  // A failed lease listing is not an error of the project: the status goes on without lease
  // details.
  if (leases.ok()) {
    bool mine = false;
    std::string first_other;
    for (const auto& l : *leases) {
      if (l.lease.device == this_device) {
        mine = true;
        continue;
      }
      s.leased_chats.push_back({l.session_id, l.lease.device});
      if (first_other.empty()) first_other = l.lease.device;
    }
    // Another device's lease takes precedence over this one's, and the first listed stands for all
    // of them; leased_chats has the full list without this device's own.
    if (!s.leased_chats.empty()) {
      s.lease = LeaseInfo{true, first_other};
    } else if (mine) {
      s.lease = LeaseInfo{true, this_device};
    }
  }
  // Compares counts, not contents: 5 syncable here against 3 on the store is "syncing", 3 against
  // 5 is "synced". Held sessions are reported in held_local and do not affect the state.
  s.state = counts.syncable > s.sessions_remote ? "syncing" : "synced";
  return s;
}

Result<StatusRecord> BuildStatus(const context::Context& ctx, bool syncing) {
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  StatusRecord st;
  st.syncing = syncing;
  st.tenant = reg.tenant;
  auto dev = identity::LoadDevice(ctx.paths);
  // This must be the name leases are held under, since projectStatus compares it with each lease's
  // device to tell its own from others'.
  st.device = dev.ok() && !dev->device_id.empty() ? dev->device_id : reg.device;

  // The first sync-server project with an address names the server to probe; the token's issuer is
  // used only when there is none.
  for (const auto& p : reg.projects) {
    if (p.transport.type == "kest" && !p.transport.path.empty()) {
      st.server.url = p.transport.path;
      break;
    }
  }
  if (st.server.url.empty()) {
    if (auto issuer = ctx.creds.TokenServer()) st.server.url = issuer->url;
  }
  std::string token = ctx.creds.DeviceTokenFor(st.server.url);
  st.logged_in = !ctx.creds.env_token.empty() || ctx.creds.HasSavedToken();
  const std::string ca_file = ctx.creds.CAFileFor(st.server.url);
  st.server.reachable = probe(st.server.url, ca_file);
  // An unreachable server is not asked who the device is, which spares the wait for a second
  // request.
  if (st.logged_in && st.server.reachable) {
    AdminProbe who = probeAdmin(st.server.url, token, ca_file);
    st.admin = who.admin;
    st.server.refused = who.refused;
  }

  std::vector<ProjectStatus> projects;
  projects.reserve(reg.projects.size());
  // A server that refused this device's token refuses every listing asked with it: it is asked
  // once, not three times a project at every poll while the device waits to be paired again.
  std::set<std::string> refused_by;
  if (st.server.refused)
    refused_by.insert(serverKey(registry::Transport{"kest", st.server.url, ""}));
  for (const auto& p : reg.projects) {
    const bool on_server = p.transport.type == "kest" && !p.transport.path.empty();
    if (on_server && refused_by.count(serverKey(p.transport))) {
      ProjectStatus s = localStatus(ctx, p);
      s.state = "offline";
      s.sessions_remote = -1;
      s.refused = true;
      s.error = kRefusedPrefix + std::string("unauthorized");
      projects.push_back(std::move(s));
      continue;
    }
    projects.push_back(projectStatus(ctx, reg.tenant, st.device, p));
    if (!projects.back().refused) continue;
    st.server.refused = true;
    // Later projects with the same server and token now take the local branch above, without
    // another request.
    if (on_server) refused_by.insert(serverKey(p.transport));
  }

  std::vector<bool> grouped(projects.size(), false);
  for (const auto& root : reg.roots) {
    FolderStatus f{root, {}};
    for (size_t i = 0; i < projects.size(); ++i) {
      if (underRoot(projects[i].folder, root)) {
        // Copied, not moved: with nested roots such as "/w" and "/w/a", a project in "/w/a" is
        // listed under both.
        f.projects.push_back(projects[i]);
        grouped[i] = true;
      }
    }
    // A root with no project under it gets no row.
    if (!f.projects.empty()) st.folders.push_back(std::move(f));
  }
  // A registry from before one folder held one project may name a folder twice: one row for it.
  std::map<std::string, size_t> row;
  for (size_t i = 0; i < projects.size(); ++i) {
    if (grouped[i]) continue;
    // The value is the index the next row will have. It is stored only when the folder is new, and
    // exactly then one row is appended, so the index stays right.
    auto [it, fresh] = row.emplace(identity::NormPath(projects[i].folder), st.folders.size());
    if (fresh) {
      st.folders.push_back(FolderStatus{projects[i].folder, {projects[i]}});
    } else {
      st.folders[it->second].projects.push_back(projects[i]);
    }
  }
  return st;
}

}  // namespace kest::ops
