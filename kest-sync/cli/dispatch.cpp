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
  using Handler = std::function<Status(const Args&)>;
  static const std::map<std::string, Handler> kCommands = {
      {"init", cmdInit},
      {"link", cmdLink},
      {"where", cmdWhere},
      {"push", [](const Args& a) { return cmdSync(a, false, true); }},
      {"pull", [](const Args& a) { return cmdSync(a, true, false); }},
      {"sync", [](const Args& a) { return cmdSync(a, true, true); }},
      {"open", [](const Args& a) { return cmdSession(a, "open"); }},
      {"flush", [](const Args& a) { return cmdSession(a, "flush"); }},
      {"close", [](const Args& a) { return cmdSession(a, "close"); }},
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
  };
  if (argc < 2) usage();
  auto it = kCommands.find(argv[1]);
  if (it == kCommands.end()) usage();
  Args args(argv + 2, argv + argc);
  Status st = it->second(args);
  if (!st.ok()) {
    std::cout << std::flush;
    std::cerr << "error: " << st.error().message << "\n" << std::flush;
    return 1;
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace kest::cli
