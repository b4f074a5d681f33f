// The status record as JSON: keys in the record's order, empty lists as [] where the record says
// so, optional keys left out.
#include "ops/status.h"

namespace kest::ops {

// Turns a filled-in status record into ordered JSON, building from the inside out. StatusJson
// makes the daemon, server and folder objects, calls ProjectStatusJson for each project, and moves
// every finished child into its parent. Neither function reads disk or network or alters its
// input, so the result depends on the record alone.
OrderedJson ProjectStatusJson(const ProjectStatus& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["folder"] = p.folder;
  j["transport"] = p.transport;
  j["state"] = p.state;
  j["sessionsLocal"] = p.sessions_local;
  j["sessionsRemote"] = p.sessions_remote;
  // A zero drops these three keys, while the two session counts above are written whatever they
  // hold, so an offline project shows "sessionsRemote": -1.
  if (p.held_local != 0) j["heldLocal"] = p.held_local;
  if (p.conflicts != 0) j["conflicts"] = p.conflicts;
  if (p.failed_chats != 0) j["failedChats"] = p.failed_chats;
  if (p.lease) {
    OrderedJson l = OrderedJson::object();
    l["held"] = p.lease->held;
    l["byDevice"] = p.lease->by_device;
    j["lease"] = std::move(l);
  } else {
    // "lease" is present either way: no lease gives null, whereas an empty list of leased chats
    // leaves its key out.
    j["lease"] = nullptr;
  }
  if (!p.leased_chats.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& c : p.leased_chats) {
      OrderedJson e = OrderedJson::object();
      e["sessionId"] = c.session_id;
      e["byDevice"] = c.by_device;
      list.push_back(std::move(e));
    }
    j["leasedChats"] = std::move(list);
  }
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

OrderedJson StatusJson(const StatusRecord& s) {
  OrderedJson j = OrderedJson::object();
  OrderedJson d = OrderedJson::object();
  d["version"] = s.daemon.version;
  d["healthy"] = s.daemon.healthy;
  d["contour"] = s.daemon.contour;
  j["daemon"] = std::move(d);
  j["loggedIn"] = s.logged_in;
  j["tenant"] = s.tenant;
  j["device"] = s.device;
  // Tests whether the flag is set, not its value: a known false is written as false.
  if (s.admin) j["admin"] = *s.admin;
  OrderedJson srv = OrderedJson::object();
  srv["url"] = s.server.url;
  srv["reachable"] = s.server.reachable;
  if (s.server.refused) srv["refused"] = true;
  j["server"] = std::move(srv);
  j["syncing"] = s.syncing;
  OrderedJson folders = OrderedJson::array();
  for (const auto& f : s.folders) {
    OrderedJson fj = OrderedJson::object();
    fj["path"] = f.path;
    OrderedJson projects = OrderedJson::array();
    for (const auto& p : f.projects) projects.push_back(ProjectStatusJson(p));
    fj["projects"] = std::move(projects);
    folders.push_back(std::move(fj));
  }
  j["folders"] = std::move(folders);
  return j;
}

}  // namespace kest::ops
