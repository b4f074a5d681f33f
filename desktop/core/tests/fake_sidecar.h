// A stand-in for the packaged kest-sync: a shell script placed where the host looks for the
// resource. What it does is chosen by FAKE_MODE in the environment it inherits; it records its
// arguments, one a line, in $HOME/sidecar-args. Like kest-sync, it honours KEST_HOME.
#pragma once

#include <sys/stat.h>

#include <string>

#include "desktop/core/build_settings.h"
#include "desktop/core/daemon.h"
#include "testing/testing.h"

namespace kest::desktop::testing {

inline const char* kFakeSidecar = R"SH(#!/bin/sh
: > "$HOME/sidecar-args"
for a in "$@"; do printf '%s\n' "$a" >> "$HOME/sidecar-args"; done
case "$1:$FAKE_MODE" in
  daemon:silent) echo $$ > "$HOME/fake.pid"; exec sleep 30 ;;
  daemon:*)
    echo $$ > "$HOME/fake.pid"
    echo "daemon starting"
    printf '{"port":4567,"token":"dtok","contour":"v0","pid":%s}' $$ > "${KEST_HOME:-$HOME/.kest}/daemon.json"
    exec sleep 30 ;;
  *:fail1) echo "error: code expired" >&2; exit 1 ;;
  *:fail2) exit 2 ;;
  *:exit*) exit "${FAKE_MODE#exit}" ;;
  *:text) echo "linked"; exit 0 ;;
  *:killed) kill -9 $$ ;;
  enroll:*) printf '{"device_id":"d1","tenant":"t1"}\n' ;;
  link:*) printf '{"project_id":"p-json","folder":"/x"}\n' ;;
esac
)SH";

// A host whose resource directory holds the fake sidecar (resource_dir/resources/...).
class SidecarTest : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host_.resource_dir = dir_.Sub("app");
    host_.server_base = "http://127.0.0.1:1";
    host_.state = &state_;
    WriteResource(kFakeSidecar);
  }
  void WriteResource(const std::string& bytes) {
    std::string path = host_.resource_dir + "/" + Settings().sidecar_resource;
    kest::testing::WriteAll(path, bytes);
    ::chmod(path.c_str(), 0755);
  }
  std::string HomeDir() const { return dir_.Sub("home"); }
  std::string SidecarPath() const { return HomeDir() + "/.kest/bin/kest-sync"; }
  std::string Args() const { return kest::testing::ReadAll(HomeDir() + "/sidecar-args"); }

  HostState state_;
  Host host_;
};

}  // namespace kest::desktop::testing
