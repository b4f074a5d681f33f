#include <csignal>
#include <functional>
#include <iostream>
#include <map>

#include "cli/commands.h"
#include "cli/common.h"

namespace kest::cli {

int Main(int argc, char** argv) {
  // Network peers that go away must surface as errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  using Handler = std::function<Status(const context::Context&, const Args&)>;
  static const std::map<std::string, Handler> kCommands = {
      {"init", cmdInit},
      {"link", cmdLink},
      {"where", cmdWhere},
      {"push", [](const context::Context& c, const Args& a) { return cmdSync(c, a, false, true); }},
      {"pull", [](const context::Context& c, const Args& a) { return cmdSync(c, a, true, false); }},
      {"sync", [](const context::Context& c, const Args& a) { return cmdSync(c, a, true, true); }},
      {"open", [](const context::Context& c, const Args& a) { return cmdSession(c, a, "open"); }},
      {"flush", [](const context::Context& c, const Args& a) { return cmdSession(c, a, "flush"); }},
      {"close", [](const context::Context& c, const Args& a) { return cmdSession(c, a, "close"); }},
      {"hook", cmdHook},
      {"serve", cmdServe},
      {"daemon", cmdDaemon},
      {"login", cmdLogin},
      {"enroll", cmdEnroll},
      {"update-check", cmdUpdateCheck},
      {"status", cmdStatus},
      {"discover", cmdDiscover},
      {"add-folder", cmdAddFolder},
      {"conflicts", cmdConflicts},
      {"install-hooks", cmdInstallHooks},
  };
  if (argc < 2) usage();
  auto it = kCommands.find(argv[1]);
  if (it == kCommands.end()) usage();
  Args args(argv + 2, argv + argc);
  // The one place the command line reads its home, credentials and server from the environment.
  const context::Context ctx = context::Context::FromEnvironment();
  Status st = it->second(ctx, args);
  if (!st.ok()) {
    std::cout << std::flush;
    std::cerr << "error: " << st.error().message << "\n" << std::flush;
    return 1;
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace kest::cli
