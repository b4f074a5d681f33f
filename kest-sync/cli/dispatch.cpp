#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "base/text.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/help.h"
#include "ops/account.h"

namespace kest::cli {

namespace {

// "unknown command", the nearest command when one is close, and the usage line; exits 2.
[[noreturn]] void unknownCommand(const std::string& name) {
  std::string line = "kest-sync: unknown command " + Quote(name);
  if (std::string near = NearestCommand(name); !near.empty())
    line += " (did you mean " + Quote(near) + "?)";
  std::cerr << line << "\n" << std::flush;
  usage();
}

}  // namespace

int Main(int argc, char** argv) {
  // Network peers that go away must surface as errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  using Handler = std::function<Status(const context::Context&, const Args&)>;
  static const std::set<std::string> kFlagless = {"where", "hook"};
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
      {"serve-migrate", cmdServeMigrate},
      {"daemon", cmdDaemon},
      {"login", cmdLogin},
      {"enroll", cmdEnroll},
      {"update-check", cmdUpdateCheck},
      {"status", cmdStatus},
      {"discover", cmdDiscover},
      {"add-folder", cmdAddFolder},
      {"projects", cmdProjects},
      {"join", cmdJoin},
      {"conflicts", cmdConflicts},
      {"pair", cmdPair},
      {"devices", cmdDevices},
      {"revoke", cmdRevoke},
      {"install-hooks", cmdInstallHooks},
  };
  if (argc < 2) usage();
  std::string name = argv[1];
  // --insecure-http belongs to no one client command: every command that may send a token takes
  // it, so it is taken out wherever it stands before "--". `serve` has a flag of that name of its
  // own (what it serves), which stays its.
  bool insecure_http = false;
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (name == "serve") {
      args.push_back(std::move(a));
      continue;
    }
    if (a == "--") {
      args.insert(args.end(), argv + i, argv + argc);
      break;
    }
    if (a == "--insecure-http" || a == "-insecure-http") {
      insecure_http = true;
      continue;
    }
    args.push_back(std::move(a));
  }
  if (name == "help" || name == "--help" || name == "-h" || name == "-help") {
    if (args.empty()) {
      std::cout << HelpText() << std::flush;
      return 0;
    }
    if (args.size() > 1) {
      std::cerr << "unexpected argument " << Quote(args[1]) << "\n"
                << "usage: kest-sync help [command]\n"
                << std::flush;
      return 2;
    }
    // `help <command>` is `<command> --help`.
    name = args[0];
    if (name == "help" || name == "version") {
      const CommandHelp* c = FindCommand(name);
      std::cout << c->summary << "\n" << CommandUsage(*c) << std::flush;
      return 0;
    }
    if (kCommands.count(name) == 0) unknownCommand(name);
    args = {"--help"};
  }
  if (name == "version" || name == "--version") {
    std::cout << "kest-sync " << kVersion << " (" << ops::Platform() << ")\n" << std::flush;
    return 0;
  }
  auto it = kCommands.find(name);
  if (it == kCommands.end()) unknownCommand(name);
  // Commands without flags of their own answer --help here; the others through their flags.
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") &&
      kFlagless.count(name) > 0) {
    if (const CommandHelp* c = FindCommand(name)) {
      std::cerr << "Usage of " << name << ":\n" << CommandUsage(*c) << std::flush;
      return 0;
    }
  }
  // The one place the command line reads its home, credentials and server from the environment.
  context::Context ctx = context::Context::FromEnvironment();
  ctx.insecure_http = insecure_http;
  // A token saved before tokens recorded their server is bound now, before anything sends it.
  if (Status bound = ops::BindLegacyToken(ctx); !bound.ok()) {
    std::cerr << "error: " << bound.error().message << "\n" << std::flush;
    return ExitStatusFor(bound.error().code);
  }
  Status st = it->second(ctx, args);
  if (!st.ok()) {
    std::cout << std::flush;
    std::cerr << "error: " << st.error().message << "\n" << std::flush;
    return ExitStatusFor(st.error().code);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace kest::cli
