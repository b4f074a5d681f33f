// kest-desktop: one window showing the page, a copy of kest-sync kept installed and, once the
// device is enrolled, its daemon kept running.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/sys.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/daemon.h"
#include "desktop/core/enroll.h"
#include "desktop/host/shell.h"

namespace kd = kest::desktop;

namespace {

// resources/ beside the program in the build tree; lib/kest-desktop/resources once installed.
std::string ResourceDir() {
  auto exe = kest::ExecutablePath();
  if (!exe.ok()) return "";
  std::string dir = kest::DirName(*exe);
  if (kest::IsDir(kest::JoinPath(dir, "resources"))) return dir;
  return kest::JoinPath(kest::DirName(dir), "lib/kest-desktop");
}

void StartBackgroundThreads(const kd::Host& host) {
  // Makes the sidecar present and current soon after start, before the page asks for the daemon.
  std::thread([host] { (void)kd::InstallSidecar(host); }).detach();
  // Keeps a daemon running and answering once the device is enrolled (before that only the page
  // starts one): checked every 5 s, so one silent for three checks (~15 s) is replaced.
  std::thread([host] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (!kd::IsEnrolled()) continue;
      (void)kd::SuperviseDaemon(host);
    }
  }).detach();
}

struct App {
  kd::Shell* shell = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  kd::ShellOptions options;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0 && i + 1 < argc) {
      options.self_test_dir = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;

  static kd::HostState state;
  kd::Host host{ResourceDir(), kd::Settings().server_base, &state};

  // One instance per user: a second start hands its kest:// URL to the first and ends. The
  // self-test runs beside a running instance.
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  if (!options.self_test_dir.empty()) {
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  GtkApplication* app = gtk_application_new(kd::Settings().bundle_id, flags);
  kd::Shell shell(app, options, host);
  App data{&shell};

  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*, gpointer h) {
                     StartBackgroundThreads(*static_cast<kd::Host*>(h));
                   }),
                   &host);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer d) {
                     static_cast<App*>(d)->shell->Present();
                   }),
                   &data);
  g_signal_connect(app, "open",
                   G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer d) {
                     auto* a = static_cast<App*>(d);
                     a->shell->Present();
                     for (gint i = 0; i < count; ++i) {
                       gchar* uri = g_file_get_uri(files[i]);
                       if (uri != nullptr && g_str_has_prefix(uri, "kest:")) {
                         a->shell->DeliverDeepLink(uri);
                       }
                       g_free(uri);
                     }
                   }),
                   &data);
  int status = g_application_run(G_APPLICATION(app), n, args.data());
  g_object_unref(app);
  if (status != 0) return status;
  return shell.exit_code();
}
