// Tying the computer in: the assistant's hooks, enrolment through the sidecar, and the name the
// device is enrolled under.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/core/daemon.h"

namespace kest::desktop {

// Adds the three hook entries running "<sidecar_path> hook <action>" to the assistant's settings.
Status InstallHooks(const std::string& sidecar_path);

// Runs "<sidecar> enroll <extra...> --name <computer name> --json [--app-version V]", then installs
// the hooks (their failure ignored); returns what the sidecar printed.
Result<Json> RunEnroll(const Host& host, const std::vector<std::string>& extra,
                       const std::optional<std::string>& app_version);

bool IsEnrolled();

// Where the pretty name is looked for; replaceable so tests need not depend on the machine.
struct NameSources {
  std::vector<std::string> hostnamectl = {"/usr/bin/hostnamectl", "--pretty"};
  std::string machine_info = "/etc/machine-info";
  std::string hostname_file = "/etc/hostname";
};

// The pretty host name, else PRETTY_HOSTNAME of machine-info, else /etc/hostname, else
// COMPUTERNAME, HOSTNAME, "это устройство".
std::string ComputerName(const NameSources& src = NameSources());

// The name the device was enrolled with (home/device.json) once it is enrolled, else
// ComputerName: the sidebar and the Devices list name this device alike.
std::string DeviceName(const NameSources& src = NameSources());

}  // namespace kest::desktop
