/*
 * Enrols the computer through the sidecar and works out which name it goes by. RunEnroll installs
 * the sidecar, runs it with the current computer name, parses its JSON and then adds the
 * assistant's hooks. DeviceName prefers the name saved at enrolment and otherwise falls back to
 * ComputerName, which tries its sources in turn until one gives a name.
 */
#include "desktop/core/enroll.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "desktop/core/proc.h"
#include "hooks/hooks.h"
#include "identity/identity.h"

namespace kest::desktop {

Status InstallHooks(const std::string& sidecar_path) {
  // The hooks go under the user's own home directory, not under the sync tool's home.
  auto report = hooks::Install(LocalLayout().user_home, sidecar_path);
  if (!report.ok()) return std::move(report).error();
  return {};
}

Result<Json> RunEnroll(const Host& host, const std::vector<std::string>& extra,
                       const std::optional<std::string>& app_version) {
  KEST_ASSIGN(std::string sidecar, InstallSidecar(host));
  std::vector<std::string> argv = {sidecar, "enroll"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Uses ComputerName and not DeviceName, so enrolling again picks up a computer's new name
  // instead of repeating the saved one.
  argv.insert(argv.end(), {"--name", ComputerName(), "--json"});
  if (app_version) argv.insert(argv.end(), {"--app-version", *app_version});
  auto run = RunCapture(argv);
  if (!run.ok()) return Wrap(std::move(run).error(), "run sidecar");
  if (run->exit_code != 0 || run->signal != 0) return SidecarFailure(*run, "enroll");
  Json out;
  try {
    out = Json::parse(run->out);
  } catch (const std::exception& e) {
    // The sidecar exited with success here, but its output could not be read as JSON, so the
    // caller gets an error and the hooks are not installed.
    return Err(ErrorCode::kInternal, std::string("parse enroll json: ") + e.what());
  }
  (void)InstallHooks(sidecar);
  return out;
}

bool IsEnrolled() { return LocalCredentials().HasSavedToken(); }

std::string DeviceName(const NameSources& src) {
  // The server and the Devices list know this device by the name it was enrolled with; the
  // computer may have been renamed since.
  if (IsEnrolled()) {
    // An unreadable device file or a blank name is no error; the computer's name is used instead.
    auto dev = identity::LoadDevice(LocalLayout());
    if (dev.ok() && !TrimSpace(dev->name).empty()) return dev->name;
  }
  return ComputerName(src);
}

namespace {

// Later assignments replace earlier ones. The line PRETTY_HOSTNAME="Office PC" gives Office PC;
// escapes inside the quotes are kept as written.
std::string PrettyFromMachineInfo(const std::string& text) {
  std::istringstream in(text);
  std::string line, found;
  while (std::getline(in, line)) {
    std::string t = TrimSpace(line);
    if (!StartsWith(t, "PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=".
    std::string v = TrimSpace(t.substr(16));
    // Quotes are removed only as a matching pair, and the size test keeps a single lone quote from
    // being taken for both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    found = v;
  }
  return TrimSpace(found);
}

}  // namespace

std::string ComputerName(const NameSources& src) {
  // The access test avoids starting a process where the tool is not installed. A tool that fails
  // or prints a blank name just leads on to the files.
  if (!src.hostnamectl.empty() && ::access(src.hostnamectl[0].c_str(), X_OK) == 0) {
    auto run = RunCapture(src.hostnamectl);
    if (run.ok() && run->signal == 0 && run->exit_code == 0) {
      std::string name = TrimSpace(LossyUtf8(run->out));
      if (!name.empty()) return name;
    }
  }
  if (auto info = ReadFile(src.machine_info); info.ok()) {
    std::string name = PrettyFromMachineInfo(LossyUtf8(*info));
    if (!name.empty()) return name;
  }
  if (auto host = ReadFile(src.hostname_file); host.ok()) {
    std::string name = TrimSpace(LossyUtf8(*host));
    if (!name.empty()) return name;
  }
  if (const char* v = std::getenv("COMPUTERNAME")) return v;
  if (const char* v = std::getenv("HOSTNAME")) return v;
  return "это устройство";
}

}  // namespace kest::desktop
