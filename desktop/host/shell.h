// The window of kest-desktop: the web view showing the compiled-in page, the bridge from the page
// to the named commands and to the shell's own features, and events sent back to the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "desktop/core/daemon.h"
#include "desktop/core/webfetch.h"

namespace kest::desktop {

struct ShellOptions {
  std::string self_test_dir;  // when set: run the page's self-test, write a screenshot, quit
};

class Shell {
 public:
  Shell(GtkApplication* app, ShellOptions options, Host host);
  ~Shell();

  // Creates the window on first use and shows it.
  void Present();
  // A kest:// URL the program was opened with (first start or a later one).
  void DeliverDeepLink(const std::string& url);
  // Sends an event to the page's listeners.
  void Emit(const std::string& event, const Json& payload);

  int exit_code() const { return exit_code_; }

 private:
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager* m, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static void OnSelfTestMessage(WebKitUserContentManager* m, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean OnSelfTestShot(WebKitUserContentManager* m, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  // Answers one bridge call; the reply may come later, from the main loop.
  void Handle(const std::string& name, const Json& args, JSCContext* ctx,
              WebKitScriptMessageReply* reply);
  bool HandleShellFeature(const std::string& name, const Json& args, JSCContext* ctx,
                          WebKitScriptMessageReply* reply);
  void FinishSelfTest(const std::string& results);
  // The folder chooser of choose_folder: the chosen absolute path, none on cancel.
  std::optional<std::string> ChooseFolder();

  GtkApplication* app_;
  ShellOptions options_;
  Host host_;
  std::unique_ptr<CookieJar> cookies_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  std::optional<std::string> deep_link_;  // the latest kest:// URL
  int exit_code_ = 0;
};

}  // namespace kest::desktop
