// open, flush, close and the assistant's hook.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "identity/identity.h"
#include "ops/account.h"
#include "ops/engine.h"
#include "ops/folders.h"
#include "ops/projects.h"
#include "ops/synclock.h"
#include "registry/registry.h"
#include "store/names.h"
#include "syncengine/engine.h"
#include "transport/backend.h"
#include "transport/open.h"

namespace kest::cli {

namespace {

constexpr int64_t kLeaseTTL = 900;
// The hook event is a small object; anything larger than this is not one.
constexpr size_t kMaxEventBytes = 64u << 20;

struct HookEvent {
  std::string session_id;
  std::string cwd;
};

// Finds the end of the first JSON object of a text that arrives piece by piece, looking at each
// byte once.
class ObjectScanner {
 public:
  enum class State { kMore, kDone, kNotObject };
  // Scans text from where the last call stopped; on kDone, End() is the object's length.
  State Scan(std::string_view text) {
    for (; pos_ < text.size(); ++pos_) {
      char c = text[pos_];
      if (depth_ == 0) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '{') return State::kNotObject;
        depth_ = 1;
        continue;
      }
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        ++pos_;
        return State::kDone;
      }
    }
    return State::kMore;
  }
  size_t End() const { return pos_; }

 private:
  size_t pos_ = 0;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
};

// Reads standard input up to the end of its first JSON object and takes the two keys the hook
// uses. Empty input, text that is not a JSON object, or an endless one gives an empty event.
HookEvent readHookEvent() {
  HookEvent ev;
  std::string in;
  char buf[65536];
  ObjectScanner scanner;
  ObjectScanner::State state = ObjectScanner::State::kMore;
  while (state == ObjectScanner::State::kMore && in.size() <= kMaxEventBytes) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    state = scanner.Scan(in);
  }
  if (state != ObjectScanner::State::kDone) return ev;
  auto obj = ParseJsonObject(std::string_view(in).substr(0, scanner.End()), "hook input");
  if (!obj.ok()) return ev;
  auto take = [&](const char* key, std::string& out) {
    auto it = obj->find(key);
    if (it != obj->end() && it->is_string()) out = it->get<std::string>();
  };
  take("session_id", ev.session_id);
  take("cwd", ev.cwd);
  return ev;
}

std::string leaseDevice(const context::Context& ctx, const registry::Registry& reg) {
  auto dev = identity::LoadDevice(ctx.paths);
  if (dev.ok() && !dev->device_id.empty()) return dev->device_id;
  if (!reg.device.empty()) return reg.device;
  return "unknown";
}

}  // namespace

// The body of open, flush and close: a no-op in folders that are not linked. At a chat's start a
// folder under a root that is not linked yet is linked first, so its first chat syncs at once.
Status doSession(const context::Context& ctx, const std::string& action,
                 const std::string& session_id, const std::string& folder) {
  KEST_ASSIGN(std::string abs, AbsPath(folder));
  KEST_ASSIGN(registry::Registry reg, registry::Load(ctx.paths));
  const registry::Project* found = registry::ByFolder(reg, abs);
  if (found == nullptr && action == "open" && !reg.roots.empty()) {
    auto linked = ops::LinkUnderRoot(ctx, abs, ops::DefaultTransport(reg, ops::serverBase(ctx)));
    if (linked.ok() && linked->has_value() && (*linked)->skipped) {
      Print("⚠ " + (*linked)->message + "\n");
    }
    KEST_ASSIGN(reg, registry::Load(ctx.paths));
    found = registry::ByFolder(reg, abs);
  }
  if (found == nullptr) return Ok();
  registry::Project p = *found;
  if (!session_id.empty() && !store::ValidElement(session_id)) {
    return Err(ErrorCode::kInvalid, "invalid session id " + Quote(session_id));
  }
  // Hooks run inside the assistant: no progress lines, no archive moves under its feet, and no
  // wait for another sync that outlasts the assistant's patience.
  std::chrono::milliseconds wait = action == "flush"  ? ops::syncwait::kHookFlush
                                   : action == "open" ? ops::syncwait::kHookOpen
                                                      : ops::syncwait::kHookClose;
  KEST_ASSIGN(syncengine::Engine eng,
              ops::EngineFor(ctx, reg.tenant, p.transport,
                             {.archive = false, .log = nullptr, .lock_wait = wait}));
  const std::shared_ptr<transport::Backend>& backend = eng.backend;
  std::string device = leaseDevice(ctx, reg);

  if (action == "open") {
    syncengine::RunResult pulled = eng.Pull(p);
    if (!pulled.ok()) return pulled.status;
    Print(Sprintf("[open] %s: pulled %zu file(s)\n", p.name.c_str(), pulled.names.size()));
    if (session_id.empty()) return Ok();
    KEST_ASSIGN(transport::AcquireResult got,
                backend->LeaseAcquire(reg.tenant, p.project_id, session_id, device, kLeaseTTL));
    if (!got.acquired) {
      Print(
          Sprintf("⚠ chat already open on device %s — writing from two devices at once is not "
                  "recommended\n",
                  Quote(got.lease.device).c_str()));
    }
    return Ok();
  }
  if (action == "flush") {
    syncengine::RunResult pushed = eng.Push(p);
    if (!pushed.ok()) return pushed.status;
    Print(Sprintf("[flush] %s: pushed %zu file(s)\n", p.name.c_str(), pushed.names.size()));
    return Ok();
  }
  if (action == "close") {
    syncengine::RunResult pushed = eng.Push(p);
    if (!pushed.ok()) return pushed.status;
    if (!session_id.empty()) {
      KEST_TRY(backend->LeaseRelease(reg.tenant, p.project_id, session_id, device));
    }
    Print(Sprintf("[close] %s: pushed %zu file(s), lease released\n", p.name.c_str(),
                  pushed.names.size()));
    return Ok();
  }
  return Err(ErrorCode::kInvalid, "unknown action " + Quote(action));
}

Status cmdSession(const context::Context& ctx, const Args& args, const std::string& action) {
  FlagSet fs(action);
  std::string* session = fs.String("session", "", "session id (the <sid> in <sid>.jsonl)");
  std::string* cwd = fs.String("cwd", ".", "project working folder (default: current dir)");
  // What follows the flags is left alone, as the assistant's hook entries may pass more.
  ParseOrExit(fs, args, args.size());
  return doSession(ctx, action, *session, *cwd);
}

Status cmdHook(const context::Context& ctx, const Args& args) {
  if (args.empty()) return Err(ErrorCode::kInvalid, "usage: kest-sync hook <open|flush|close>");
  Status st;
  try {
    HookEvent ev = readHookEvent();
    std::string folder = ev.cwd;
    if (folder.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) != nullptr) folder = buf;
    }
    st = doSession(ctx, args[0], ev.session_id, folder);
  } catch (const std::exception& e) {
    st = Err(ErrorCode::kInternal, std::string("unexpected fault: ") + e.what());
  } catch (...) {
    st = Err(ErrorCode::kInternal, "unexpected fault");
  }
  // The assistant must never be blocked by a sync problem: report and succeed.
  if (!st.ok()) {
    std::cout << std::flush;
    std::cerr << "kest-sync hook: " << st.error().message << "\n" << std::flush;
  }
  return Ok();
}

}  // namespace kest::cli
