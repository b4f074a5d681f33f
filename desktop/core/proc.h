// Running other programs: the sidecar with captured output, and the daemon left to run on its own.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kest::desktop {

struct ProcOutput {
  int exit_code = 0;  // valid when signal == 0
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path), standard input closed, and waits; the error is the system's text
// when it could not be started.
Result<ProcOutput> RunCapture(const std::vector<std::string>& argv);

// Starts argv with standard output and error on log_fd (or /dev/null when log_fd < 0), inheriting
// standard input; nobody waits for it but a reaper thread, so it never lingers as a zombie that a
// liveness test would mistake for a live process. Returns its pid.
Result<int> SpawnDetached(const std::vector<std::string>& argv, int log_fd);

// "exited with code N" style text for a status that left no message: the code, or the signal.
std::string ExitText(const ProcOutput& p);

// The kind of a kest-sync command that ended without success, from its exit status: 3
// unauthorized, 4 unreachable, 5 conflict, 6 not found, 7 invalid, 2 (usage) invalid, anything
// else (1, a signal) internal.
ErrorCode KindOfExit(const ProcOutput& p);
// The error of a sidecar command that ended without success: what it said on standard error, else
// "<command> завершился с кодом N", of the kind its exit status names.
Error SidecarFailure(const ProcOutput& p, const std::string& command);

// UTF-8 with each invalid byte replaced by U+FFFD.
std::string LossyUtf8(const std::string& s);

}  // namespace kest::desktop
