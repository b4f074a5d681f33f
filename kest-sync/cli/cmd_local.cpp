// init, link and where: the commands that touch only the local state.
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "identity/identity.h"
#include "paths/paths.h"
#include "registry/registry.h"

namespace kest::cli {

Status cmdInit(const Args& args) {
  FlagSet fs("init");
  std::string* tenant = fs.String("tenant", "", "tenant id");
  std::string* device = fs.String("device", "", "device id");
  ParseOrExit(fs, args);

  registry::Registry reg;
  KEST_TRY(registry::Update([&](registry::Registry& r) {
    if (!tenant->empty()) r.tenant = *tenant;
    if (!device->empty()) r.device = *device;
    reg = r;
    return Ok();
  }));
  std::string name = reg.device.empty() ? HostName() : reg.device;
  KEST_ASSIGN(identity::Device dev, identity::EnsureDevice(name));
  Print(Sprintf("initialized: tenant=%s device=%s device_id=%s\n  registry: %s\n",
                Quote(reg.tenant).c_str(), Quote(reg.device).c_str(), dev.device_id.c_str(),
                paths::RegistryFile().c_str()));
  return Ok();
}

Status cmdLink(const Args& args) {
  FlagSet fs("link");
  std::string* id = fs.String("id", "", "project id (blank = reuse .kest/project.json or generate)");
  std::string* name = fs.String("name", "", "project name (blank = folder basename)");
  std::string* folder = fs.String("folder", ".", "project working folder");
  std::string* tfolder =
      fs.String("transport-folder", "", "folder-transport path (shared location); blank = local");
  std::string* tkest =
      fs.String("transport-kest", "", "kest server base URL (e.g. " + defaultServer() + ")");
  std::string* token = fs.String("token", "", "bearer token for kest transport");
  ParseOrExit(fs, args);

  KEST_ASSIGN(std::string abs, AbsPath(*folder));
  registry::Project p;
  p.project_id = *id;
  if (p.project_id.empty()) {
    auto marker = identity::LoadProject(abs);
    if (marker.ok() && !marker->project_id.empty()) p.project_id = marker->project_id;
  }
  if (p.project_id.empty()) p.project_id = identity::NewID();
  p.name = name->empty() ? BaseName(abs) : *name;
  p.folder = abs;
  if (!tkest->empty()) {
    std::string url = *tkest;
    while (!url.empty() && url.back() == '/') url.pop_back();
    p.transport = {"kest", url, *token};
  } else if (!tfolder->empty()) {
    p.transport = {"folder", *tfolder, ""};
  } else {
    p.transport = {"local", "", ""};
  }

  std::string tenant;
  KEST_TRY(registry::Update([&](registry::Registry& r) {
    registry::Upsert(r, p);
    tenant = r.tenant;
    return Ok();
  }));
  identity::Project marker;
  marker.schema = identity::kProjectSchema;
  marker.project_id = p.project_id;
  marker.name = p.name;
  marker.tenant = tenant;
  (void)identity::WriteProject(abs, marker);  // the registry entry is what counts

  Print(Sprintf("linked %s\n  id:        %s\n  folder:    %s\n  transport: %s %s\n  local dir: %s\n",
                Quote(p.name).c_str(), p.project_id.c_str(), abs.c_str(),
                p.transport.type.c_str(), p.transport.path.c_str(),
                JoinPath(paths::ClaudeProjects(), identity::EncodeCWD(abs)).c_str()));
  return Ok();
}

Status cmdWhere(const Args& args) {
  std::string folder = args.empty() ? "." : args[0];
  KEST_ASSIGN(std::string abs, AbsPath(folder));
  std::string enc = identity::EncodeCWD(abs);
  std::string out = "abs:      " + abs + "\n";
  out += "enc-cwd:  " + enc + "\n";
  out += "local:    " + JoinPath(paths::ClaudeProjects(), enc) + "\n";
  auto marker = identity::LoadProject(abs);
  if (!marker.ok()) {
    out += "project:  <none> (.kest/project.json not found)\n";
  } else {
    out += "project:  " + marker->project_id + " (" + marker->name + ")\n";
  }
  Print(out);
  return Ok();
}

}  // namespace kest::cli
