/*
 * Maps command names to handlers through one table and runs them for the page. Invoke looks the
 * name up, checks the arguments against that entry's specs and only then calls the handler, so the
 * handlers read their arguments without checking again. The handlers are thin: the work is done by
 * the daemon, enrolment and tool-call code, and their results are turned into ordered JSON, with
 * null for "nothing to report". Errors travel back as Result values, which BridgeErrorText can
 * turn into text.
 */
#include "desktop/core/commands.h"

#include "base/text.h"
#include "desktop/core/enroll.h"
#include "desktop/core/mcp.h"
#include "desktop/core/proc.h"
#include "registry/registry.h"

namespace kest::desktop {

namespace {

OrderedJson Ordered(const Json& j) { return ToOrdered(j); }

// A key that is absent and one that is null both give nullopt. A value of another type would make
// get throw; the string check in Invoke rules that out beforehand.
std::optional<std::string> OptText(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Needs a key declared kText in the table: at and get throw on a missing key or a value that is
// not a string, and Invoke has refused both by then.
std::string Text(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

// Shared by both enrolment commands, which differ only in the sidecar flag and in the argument
// that holds its value. Flag and value go as two separate argv entries, so the value needs no
// quoting.
Result<OrderedJson> Enroll(const Host& host, const char* flag, const Json& args, const char* key) {
  KEST_ASSIGN(Json out, RunEnroll(host, {flag, Text(args, key)}, OptText(args, "appVersion")));
  return Ordered(out);
}

// Each entry holds the name, the argument specs, the network flag and the handler. An argument
// that a handler reads with Text must be listed here as kText, or nothing has checked it.
std::vector<Command> BuildTable() {
  using A = ArgType;
  std::vector<Command> t;
  t.push_back({"ensure_daemon", {}, false, [](const Host& h, const Json&) -> Result<OrderedJson> {
                 KEST_ASSIGN(DaemonCoords c, EnsureDaemonCore(h));
                 return c.ToJson();
               }});
  t.push_back({"get_daemon", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 // Reports only what the daemon file says: it neither starts a daemon nor checks
                 // that the recorded pid is alive, unlike ensure_daemon.
                 auto c = ReadDaemonFile();
                 return c ? c->ToJson() : OrderedJson(nullptr);
               }});
  t.push_back({"ensure_hooks", {}, false, [](const Host& h, const Json&) -> Result<OrderedJson> {
                 // The sidecar comes first because the hook entries contain its installed path.
                 KEST_ASSIGN(std::string sidecar, InstallSidecar(h));
                 KEST_TRY(InstallHooks(sidecar));
                 return OrderedJson(nullptr);
               }});
  t.push_back({"enroll_device",
               {{"code", A::kText}, {"appVersion", A::kTextOrNull}},
               false,
               [](const Host& h, const Json& a) { return Enroll(h, "--code", a, "code"); }});
  t.push_back({"enroll_device_jwt",
               {{"jwt", A::kText}, {"appVersion", A::kTextOrNull}},
               false,
               [](const Host& h, const Json& a) { return Enroll(h, "--jwt", a, "jwt"); }});
  t.push_back({"is_enrolled", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 return OrderedJson(IsEnrolled());
               }});
  t.push_back({"device_name", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 return OrderedJson(DeviceName());
               }});
  t.push_back({"link_project",
               {{"projectId", A::kText}, {"name", A::kText}, {"folder", A::kText}},
               false,
               [](const Host& h, const Json& a) {
                 return LinkProject(h, Text(a, "projectId"), Text(a, "name"), Text(a, "folder"));
               }});
  t.push_back({"local_project_ids", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 return OrderedJson(LocalProjectIds());
               }});
  t.push_back({"list_projects", {}, true, [](const Host& h, const Json&) -> Result<OrderedJson> {
                 KEST_ASSIGN(Json out, ListProjects(h));
                 return Ordered(out);
               }});
  t.push_back({"list_chats",
               {{"pid", A::kText}},
               true,
               [](const Host& h, const Json& a) -> Result<OrderedJson> {
                 KEST_ASSIGN(Json out, ListChats(h, Text(a, "pid")));
                 return Ordered(out);
               }});
  t.push_back({"mcp_call",
               {{"tool", A::kText}, {"args", A::kAny}},
               true,
               [](const Host& h, const Json& a) -> Result<OrderedJson> {
                 // kAny arguments are not checked, so "args" may be absent. The contains test must
                 // come first, since operator[] on a const object requires the key to exist.
                 Json args = a.contains("args") ? a["args"] : Json(nullptr);
                 KEST_ASSIGN(Json out, McpCall(h, Text(a, "tool"), args));
                 return Ordered(out);
               }});
  t.push_back({"mcp_bearer", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 auto t = ReadClaudeKestToken();
                 return t ? OrderedJson(*t) : OrderedJson(nullptr);
               }});
  t.push_back({"has_mcp_cred", {}, false, [](const Host& h, const Json&) -> Result<OrderedJson> {
                 // Tells only that some token was found locally; no request is made to see whether
                 // the server accepts it.
                 return OrderedJson(!ReadMcpCandidates(h.server_base).empty());
               }});
  t.push_back({"clear_mcp_token", {}, false, [](const Host&, const Json&) -> Result<OrderedJson> {
                 KEST_TRY(ClearMcpToken());
                 return OrderedJson(nullptr);
               }});
  // Runs on the window's thread: the chooser is modal to the window.
  t.push_back({"choose_folder", {}, false, [](const Host& h, const Json&) -> Result<OrderedJson> {
                 if (!h.choose_folder) {
                   return Err(ErrorCode::kInternal, "выбор папки доступен только в окне");
                 }
                 auto folder = h.choose_folder();
                 // A cancelled chooser is a normal outcome, null, and not an error.
                 return folder ? OrderedJson(*folder) : OrderedJson(nullptr);
               }});
  return t;
}

}  // namespace

// Built once, on first use, and constant afterwards. That is why the pointers FindCommand returns
// into the vector stay valid.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = BuildTable();
  return table;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

Result<OrderedJson> Invoke(const Host& host, const std::string& name, const Json& args) {
  const Command* cmd = FindCommand(name);
  if (cmd == nullptr) return Err(ErrorCode::kNotFound, "command " + name + " not found");
  // A call without arguments may pass null; it is treated as {} so that commands with no required
  // arguments still run.
  Json given = args.is_null() ? Json::object() : args;
  if (!given.is_object()) {
    return Err(ErrorCode::kInvalid, "command " + name + ": arguments must be a JSON object");
  }
  // Walks the declared arguments only, so extra keys in the call are passed over. For
  // enroll_device, {"code":null} is refused as missing and {"code":5} as not a string, while
  // {"code":"x","appVersion":null} passes.
  for (const ArgSpec& a : cmd->args) {
    auto it = given.find(a.name);
    bool present = it != given.end() && !it->is_null();
    switch (a.type) {
      case ArgType::kText:
        if (!present) {
          return Err(ErrorCode::kInvalid,
                     "command " + name + ": missing required argument " + a.name);
        }
        // A required text is present by now, so it shares the string check below.
        [[fallthrough]];
      case ArgType::kTextOrNull:
        if (present && !it->is_string()) {
          return Err(ErrorCode::kInvalid,
                     "command " + name + ": argument " + a.name + " must be a string");
        }
        break;
      case ArgType::kAny:
        break;
    }
  }
  return cmd->run(host, given);
}

std::string BridgeErrorText(const Error& e) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = ErrorCodeName(e.code);
  // Messages can carry raw bytes from a sidecar's output or a server's reply, so they are made
  // valid UTF-8 before they go into JSON.
  j["message"] = LossyUtf8(e.message);
  return WriteJson(j, JsonStyle::kCompact);
}

Result<OrderedJson> LinkProject(const Host& host, const std::string& project_id,
                                const std::string& name, const std::string& folder) {
  KEST_ASSIGN(std::string sidecar, InstallSidecar(host));
  auto run = RunCapture({sidecar, "link", "--id", project_id, "--name", name, "--folder", folder,
                         "--transport-kest", host.server_base});
  if (!run.ok()) return Wrap(std::move(run).error(), "run sidecar link");
  // Both fields are tested, so a sidecar ended by a signal counts as a failure just as a non-zero
  // exit does.
  if (run->exit_code != 0 || run->signal != 0) return SidecarFailure(*run, "link");
  try {
    return OrderedJson::parse(run->out);
  } catch (const std::exception&) {
    // The exit status has already shown success, so output that is not JSON does not turn the link
    // into an error; a minimal answer with the same project id is built instead.
    OrderedJson ok = OrderedJson::object();
    ok["ok"] = true;
    ok["project_id"] = project_id;
    return ok;
  }
}

std::vector<std::string> LocalProjectIds() {
  std::vector<std::string> ids;
  // A home without a registry, or one that cannot be read, links nothing here yet.
  auto reg = registry::Load(LocalLayout());
  if (!reg.ok()) return ids;
  for (const registry::Project& p : reg->projects) ids.push_back(p.project_id);
  return ids;
}

}  // namespace kest::desktop
