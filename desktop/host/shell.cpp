/*
 * Shows one local page in a WebKitGTK window and answers the calls it makes. Present wires
 * everything up before loading the page: the custom scheme feeds it assets, and an injected script
 * turns its calls into JSON messages. OnMessage checks a message's shape, Handle routes it either
 * to the shell's own features or to the command table, and Reply settles the page's promise. Slow
 * work goes through ReplyLater to a thread of its own and returns to the main loop, because GTK
 * and WebKit objects may be touched only there. In a self-test run, extra handlers take
 * screenshots, print results to stdout and quit the program.
 */
#include "desktop/host/shell.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/commands.h"
#include "desktop/core/updater.h"
#include "desktop/host/assets.h"

namespace kest::desktop {

namespace {

// Present registers this scheme, while kEntry and kCsp spell it out again, so the three have to
// change together.
constexpr const char* kScheme = "kest-app";
// "app" is the host part of the address; OnSchemeRequest looks only at the path, here
// "/index.html".
constexpr const char* kEntry = "kest-app://app/index.html";

// The page may load only its own files and talk only to itself and the daemon on loopback.
constexpr const char* kCsp =
    "default-src 'self' kest-app:; script-src 'self' kest-app:; style-src 'self' 'unsafe-inline' "
    "kest-app:; img-src 'self' kest-app: data:; font-src 'self' kest-app: data:; connect-src "
    "'self' kest-app: http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*";

// Injected before the page's own scripts: window.kest.invoke(name, args) and events.
constexpr const char* kBridgeJs = R"JS(
(() => {
  const listeners = new Map();
  const post = (cmd, args) =>
    window.webkit.messageHandlers.kest.postMessage({cmd, args: args === undefined ? {} : args})
      .catch((e) => { throw (typeof e === 'string' ? e : (e && e.message) || String(e)); });
  window.__kestEmit = (event, payload) => {
    for (const cb of listeners.get(event) || []) {
      try { cb({event, payload}); } catch (e) { console.error(e); }
    }
  };
  window.kest = {
    invoke: post,
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    emit: (event, payload) => post('plugin:event|emit', {event, payload}),
  };
})();
)JS";

// Settles a call at once and must run on the main loop. Success is parsed into a value in the
// caller's context, so the page gets an object rather than JSON text. The reply is only borrowed:
// a caller that outlives its signal handler holds its own reference.
void Reply(JSCContext* ctx, WebKitScriptMessageReply* reply, const Result<OrderedJson>& r) {
  if (r.ok()) {
    std::string text = WriteJson(*r, JsonStyle::kCompact);
    JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
    // The page's promise has to settle even when no value could be made, so it then resolves with
    // null.
    if (v == nullptr) v = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    // The page tells failures apart by kind; the message is what it shows.
    webkit_script_message_reply_return_error_message(reply, BridgeErrorText(r.error()).c_str());
  }
}

// A self-test shot's pending reply, answered once from the main loop.
struct PendingShot {
  void* shell;
  JSCContext* ctx;
  WebKitScriptMessageReply* reply;
  std::string path;
  // Settles the reply, drops both references and frees the object, so it may be called once only
  // and the shot must not be touched afterwards.
  void Answer(const Result<OrderedJson>& r) {
    Reply(ctx, reply, r);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
    delete this;
  }
};

// Runs work on a thread of its own and replies from the main loop when it is done.
void ReplyLater(JSCContext* ctx, WebKitScriptMessageReply* reply,
                std::function<Result<OrderedJson>()> work) {
  // Belongs to one thread at a time: the worker fills in the result, then the idle callback reads
  // it and deletes the job.
  struct Job {
    JSCContext* ctx;
    WebKitScriptMessageReply* reply;
    std::function<Result<OrderedJson>()> work;
    std::optional<Result<OrderedJson>> result;
  };
  // The signal handler returns before the work is done, so the job takes its own references to the
  // context and the reply; the idle callback gives them back.
  auto* job = new Job{JSC_CONTEXT(g_object_ref(ctx)), webkit_script_message_reply_ref(reply),
                      std::move(work), std::nullopt};
  // The work runs outside the main loop, so it must not touch GTK or WebKit, and whatever it
  // captures has to stay valid until it ends.
  std::thread([job] {
    job->result.emplace(job->work());
    // g_idle_add may be called from any thread, which makes it the way back to the main loop.
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          Reply(j->ctx, j->reply, *j->result);
          webkit_script_message_reply_unref(j->reply);
          g_object_unref(j->ctx);
          delete j;
          // Removing the source keeps the callback from running a second time on the deleted job.
          return G_SOURCE_REMOVE;
        },
        job);
  }).detach();
}

// The page's background before it paints. The page takes the theme stored in its own storage,
// else the system's preference; the host cannot read the page's storage, so it follows the system
// the way WebKitGTK reports it to the page (a dark GTK theme or the dark-theme preference). The
// colours are --bg of desktop/ui/src/app/tokens.css.
GdkRGBA StartBackground() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // Without default settings both values keep their initial state, and the light colour is chosen.
  if (settings != nullptr) {
    // The theme name comes back as a newly allocated string, hence the g_free below, which also
    // accepts null.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
  }
  // Either sign is enough: a theme called "Adwaita-dark" counts as dark even when the preference
  // is off, and lowering the case lets "Dark" match too.
  bool dark = prefer_dark || (theme != nullptr && ToLower(theme).find("dark") != std::string::npos);
  g_free(theme);
  GdkRGBA c{};
  gdk_rgba_parse(&c, dark ? "#0e0e10" : "#ffffff");
  return c;
}

// The page plays no media, draws no 3D and never navigates back: what WebKit would set up for
// those only costs the window memory.
void DisableUnusedFeatures(WebKitSettings* s) {
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_media(s, FALSE);
  webkit_settings_set_enable_webaudio(s, FALSE);
  webkit_settings_set_enable_mediasource(s, FALSE);
  webkit_settings_set_enable_encrypted_media(s, FALSE);
  webkit_settings_set_enable_media_stream(s, FALSE);
  webkit_settings_set_enable_webrtc(s, FALSE);
}

// A JSON string is also a valid JavaScript literal, so quotes, backslashes and line breaks in the
// text cannot end it early: a"b becomes "a\"b".
std::string JsString(const std::string& s) { return WriteJson(Json(s), JsonStyle::kCompact); }

// Goes two levels up from the program: /opt/x/bin/app gives /opt/x/bin, then /opt/x. The result is
// empty when the program's path cannot be found.
std::string InstallPrefix() {
  auto exe = ExecutablePath();
  if (!exe.ok()) return "";
  return DirName(DirName(*exe));
}

// A script message's value as JSON ("null" for a value JSON cannot say).
Result<Json> MessageJson(JSCValue* value, const char* what) {
  char* text = jsc_value_to_json(value, 0);
  auto msg = ParseJson(text ? text : "null", what);
  g_free(text);
  return msg;
}

}  // namespace

// The folder chooser is bound to this object, so each copy of host_ also points back here and must
// not be used after the shell is gone. ChooseFolder opens a GTK dialog, so a command that uses it
// has to run on the main loop, not as a network command.
Shell::Shell(GtkApplication* app, ShellOptions options, Host host)
    : app_(app), options_(std::move(options)), host_(std::move(host)) {
  host_.choose_folder = [this] { return ChooseFolder(); };
  std::string cache =
      JoinPath(JoinPath(g_get_user_cache_dir(), Settings().bundle_id), "cookies.json");
  cookies_ = std::make_unique<CookieJar>(cache);
}

Shell::~Shell() = default;

// The first call builds the view and window; later calls only bring the existing window forward.
// The order matters: scheme, script and message handlers are in place before the load at the end,
// so the page's first call already finds someone to answer it.
void Shell::Present() {
  if (window_ != nullptr) {
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  WebKitWebContext* context = webkit_web_context_new();
  // One local page that never navigates: no page cache or memory cache worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &Shell::OnSchemeRequest, this, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Document start puts window.kest in place before the page's own scripts run, and top frame only
  // keeps the script out of embedded frames. The two nulls mean no address filter.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The name "kest" has to match both messageHandlers.kest in the bridge script and the detail of
  // the signal connected below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kest", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kest",
                   G_CALLBACK(&Shell::OnMessage), this);
  // These handlers exist only in a self-test run; in a normal run the page has no way to call
  // them.
  if (!options_.self_test_dir.empty()) {
    webkit_user_content_manager_register_script_message_handler(content, "selftest");
    g_signal_connect(content, "script-message-received::selftest",
                     G_CALLBACK(&Shell::OnSelfTestMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "selftestshot",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::selftestshot",
                     G_CALLBACK(&Shell::OnSelfTestShot), this);
  }

  // Context and content manager can be set only while the view is being constructed, so they are
  // passed as properties here.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view holds its own references to both, so the ones from creation are dropped.
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::OnLoadChanged), this);
  // The view paints this until the page's first frame: the page's own background, so a dark page
  // does not open with a white flash.
  GdkRGBA background = StartBackground();
  webkit_web_view_set_background_color(view_, &background);
  DisableUnusedFeatures(webkit_web_view_get_settings(view_));
  if (!options_.self_test_dir.empty()) {
    // The page's own errors show up in the self-test's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
  }

  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), Settings().product_name);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 740);
  // The window opens at 1120x740 and the user can shrink it no further than 900x580.
  GdkGeometry min{};
  min.min_width = 900;
  min.min_height = 580;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kEntry);
}

// Blocks the caller in a nested main loop until the dialog closes, so other events and callbacks
// can run in the meantime.
std::optional<std::string> Shell::ChooseFolder() {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Выберите папку проекта", window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Выбрать", "_Отмена");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  std::optional<std::string> folder;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // Only a local folder: a remote location has no path the sidecar could link.
    if (path != nullptr && path[0] == '/') folder = path;
    g_free(path);
  }
  // A native chooser is a plain object rather than a widget, so it is released by dropping the
  // reference.
  g_object_unref(dialog);
  return folder;
}

// Turns the path into an asset name by stripping leading slashes: "/index.html" becomes
// "index.html", and "/" or an empty path also ends up there. An unknown name fails the request
// with a not-found error.
void Shell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (StartsWith(path, "/")) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const Asset* asset = FindAsset(path);
  if (asset == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream reads the asset's bytes in place, without copying or freeing them, so they must
  // stay valid until WebKit has read them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy travels with each asset response, so it applies to the page without a tag in its
  // HTML.
  soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Returns TRUE on both paths: the message is dealt with here, even if its reply comes later.
gboolean Shell::OnMessage(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  auto msg = MessageJson(value, "bridge message");
  JSCContext* ctx = jsc_value_get_context(value);
  // The order of the tests matters, since each one relies on those before it: a message that
  // failed to parse has no fields to look up.
  if (!msg.ok() || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    std::string err =
        BridgeErrorText(Err(ErrorCode::kInvalid, "bridge: a call needs a command name"));
    webkit_script_message_reply_return_error_message(reply, err.c_str());
    return TRUE;
  }
  // A call without arguments is handled as one with an empty object.
  Json args = msg->contains("args") ? (*msg)["args"] : Json::object();
  shell->Handle((*msg)["cmd"].get<std::string>(), args, ctx, reply);
  return TRUE;
}

void Shell::Handle(const std::string& name, const Json& args, JSCContext* ctx,
                   WebKitScriptMessageReply* reply) {
  if (StartsWith(name, "plugin:")) {
    // False means the name is unknown and nothing has been answered yet, so the reply is given
    // here. After true a second reply would be wrong.
    if (!HandleShellFeature(name, args, ctx, reply)) {
      Reply(ctx, reply, Err(ErrorCode::kNotFound, "command " + name + " not found"));
    }
    return;
  }
  // An unknown name yields null and falls through to Invoke, whose error then reaches the page.
  // Commands not marked network run right on the main loop and hold up the window until they
  // return, so a slow one needs that mark.
  const Command* cmd = FindCommand(name);
  if (cmd != nullptr && cmd->network) {
    // The thread works on its own copy of the host and does not reach into this object's member.
    Host host = host_;
    ReplyLater(ctx, reply, [host, name, args] { return Invoke(host, name, args); });
    return;
  }
  Reply(ctx, reply, Invoke(host_, name, args));
}

// Each branch that recognises the name must settle the reply exactly once, directly or through
// ReplyLater, and end in true. False leaves the reply untouched for Handle.
bool Shell::HandleShellFeature(const std::string& name, const Json& args, JSCContext* ctx,
                               WebKitScriptMessageReply* reply) {
  // Gives an empty string when the key is missing or its value is not a string, so the branches
  // need no checks of their own for malformed arguments.
  auto text = [&](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string()
               ? args[key].get<std::string>()
               : std::string();
  };
  const BuildSettings& s = Settings();
  if (name == "plugin:app|info") {
    OrderedJson info = OrderedJson::object();
    info["name"] = s.product_name;
    info["version"] = s.version;
    info["identifier"] = s.bundle_id;
    info["bundleType"] = "tar.gz";
    info["shellVersion"] = Sprintf("webkitgtk %u.%u.%u", webkit_get_major_version(),
                                   webkit_get_minor_version(), webkit_get_micro_version());
    info["multipleWindows"] = false;
    info["os"] = s.os;
    info["arch"] = s.arch;
    Reply(ctx, reply, info);
  } else if (name == "plugin:event|emit") {
    // The event goes straight back to the page's own listeners; a missing payload arrives there as
    // null.
    Emit(text("event"), args.is_object() && args.contains("payload") ? args["payload"] : Json());
    Reply(ctx, reply, OrderedJson(nullptr));
  } else if (name == "plugin:http|fetch") {
    AllowList allow = DefaultAllowList();
    // The thread gets a bare pointer to the jar, which the shell owns, so the shell has to outlive
    // the fetch.
    CookieJar* jar = cookies_.get();
    ReplyLater(ctx, reply, [allow, jar, args]() -> Result<OrderedJson> {
      KEST_ASSIGN(Json out, PageFetch(allow, *jar, args));
      return ToOrdered(out);
    });
  } else if (name == "plugin:opener|open_url") {
    std::string url = text("url");
    std::string scheme = ToLower(url.substr(0, url.find(':')));
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
      Reply(ctx, reply, Err(ErrorCode::kForbidden, "open: only http, https, mailto and tel"));
      return true;
    }
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string msg = std::string("open: ") + (err ? err->message : "failed");
      g_clear_error(&err);
      Reply(ctx, reply, Err(ErrorCode::kInternal, msg));
    } else {
      Reply(ctx, reply, OrderedJson(nullptr));
    }
  } else if (name == "plugin:opener|reveal") {
    // Opens the folder that holds the path, not the item itself: /a/b.txt opens /a. A relative
    // folder cannot be turned into a URI and ends in the error reply.
    std::string dir = DirName(text("path"));
    gchar* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
    gboolean ok = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    Reply(ctx, reply,
          ok ? Result<OrderedJson>(OrderedJson(nullptr))
             : Result<OrderedJson>(Err(ErrorCode::kInternal, "reveal: cannot open the folder")));
  } else if (name == "plugin:deep-link|get_current") {
    // Lets the page pick up a link that came before it had loaded. The link is not cleared by
    // reading, and it has the same one-element array form as the event in DeliverDeepLink.
    Reply(ctx, reply,
          deep_link_ ? OrderedJson(OrderedJson::array({*deep_link_})) : OrderedJson(nullptr));
  } else if (name == "plugin:process|exit") {
    // A missing or non-integer code counts as 0.
    exit_code_ = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                     ? args["code"].get<int>()
                     : 0;
    // The reply goes out first, because the quit that follows ends the main loop.
    Reply(ctx, reply, OrderedJson(nullptr));
    g_application_quit(G_APPLICATION(app_));
  } else if (name == "plugin:process|restart") {
    auto exe = ExecutablePath();
    if (!exe.ok()) {
      Reply(ctx, reply, Err(exe.error().code, "restart: " + exe.message()));
      return true;
    }
    // Only the program's path is passed on, so the new instance starts without the arguments of
    // this one.
    gchar* argv[] = {const_cast<gchar*>(exe->c_str()), nullptr};
    // The running instance quits first; the new one then becomes the primary instance.
    GError* err = nullptr;
    // If the start fails, the current instance keeps running and the page gets the reason.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
      std::string msg = std::string("restart: ") + (err ? err->message : "failed");
      g_clear_error(&err);
      Reply(ctx, reply, Err(ErrorCode::kInternal, msg));
      return true;
    }
    Reply(ctx, reply, OrderedJson(nullptr));
    g_application_quit(G_APPLICATION(app_));
  } else if (name == "plugin:updater|check") {
    UpdaterConfig cfg = DefaultUpdaterConfig(InstallPrefix());
    ReplyLater(ctx, reply, [cfg]() -> Result<OrderedJson> {
      KEST_ASSIGN(auto info, CheckForUpdate(cfg));
      OrderedJson out = OrderedJson::object();
      // With no newer version the answer holds just available=false and currentVersion; the other
      // fields are added only when there is an update.
      out["available"] = info.has_value();
      out["currentVersion"] = cfg.current_version;
      if (info) {
        out["version"] = info->version;
        out["notes"] = info->notes;
        out["date"] = info->pub_date;
      }
      return out;
    });
  } else if (name == "plugin:updater|download_and_install") {
    UpdaterConfig cfg = DefaultUpdaterConfig(InstallPrefix());
    // Looks for the update again instead of taking one from the page, and answers false when there
    // is none. True means that both download and install went through; the restart is a separate
    // call.
    ReplyLater(ctx, reply, [this, cfg]() -> Result<OrderedJson> {
      KEST_ASSIGN(auto info, CheckForUpdate(cfg));
      if (!info) return OrderedJson(false);
      auto progress = [this](int64_t done, int64_t total) {
        // Progress is reported on the worker thread, but Emit needs the main loop, so each step
        // travels in a heap pair that its idle callback deletes.
        auto* ev = new std::pair<Shell*, Json>(this, Json{{"downloaded", done}, {"total", total}});
        g_idle_add(
            [](gpointer p) -> gboolean {
              auto* e = static_cast<std::pair<Shell*, Json>*>(p);
              e->first->Emit("updater://progress", e->second);
              delete e;
              return G_SOURCE_REMOVE;
            },
            ev);
      };
      KEST_ASSIGN(std::string package, DownloadUpdate(*info, progress));
      KEST_TRY(InstallUpdate(cfg, package, info->signature));
      return OrderedJson(true);
    });
  } else {
    return false;
  }
  return true;
}

// The link is stored in either case, so one that arrives before the page has loaded is kept for
// get_current; a later link replaces it.
void Shell::DeliverDeepLink(const std::string& url) {
  deep_link_ = url;
  if (page_ready_) Emit("deep-link://new-url", Json::array({url}));
}

// Runs a line of script in the page, for example window.__kestEmit && window.__kestEmit("x",
// {"n":1}); and does not wait for a result. An event is dropped if there is no view yet or the
// bridge script is not in place. Main loop only.
void Shell::Emit(const std::string& event, const Json& payload) {
  if (view_ == nullptr) return;
  std::string js = "window.__kestEmit && window.__kestEmit(" + JsString(event) + ", " +
                   WriteJson(payload, JsonStyle::kCompact) + ");";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Shell::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Earlier load stages are ignored, so page_ready_ is set only once loading has ended.
  if (event != WEBKIT_LOAD_FINISHED) return;
  shell->page_ready_ = true;
  // The trailing ", true" gives the script a plain value whatever kestSelfTest returns. The
  // callback thus sees an error when the function is missing or throws straight away, not when
  // something fails later.
  if (!shell->options_.self_test_dir.empty()) {
    // A page that cannot run its self-test ends the run at once, with the reason.
    webkit_web_view_evaluate_javascript(
        view, "window.kestSelfTest(), true", -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v != nullptr) g_object_unref(v);
          if (err == nullptr) return;
          auto* sh = static_cast<Shell*>(p);
          std::printf("page error: %s\n", err->message);
          std::fflush(stdout);
          g_error_free(err);
          // Set before quitting, so that a failed start of the self-test shows up in exit_code().
          sh->exit_code_ = 1;
          g_application_quit(G_APPLICATION(sh->app_));
        },
        shell);
  }
}

// The page sends this message when its checks are done; it ends the run through FinishSelfTest.
void Shell::OnSelfTestMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  static_cast<Shell*>(self)->FinishSelfTest(text ? text : "");
  g_free(text);
}

// The self-test's screenshots of its screens: {"size":[w,h]} resizes the window (the reply comes
// once the view has had time to take the size), {"name":n} writes <dir>/<n>.png of what the view
// shows. Each reply lets the page go on to its next screen.
gboolean Shell::OnSelfTestShot(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  auto msg = MessageJson(value, "self-test shot");
  JSCContext* ctx = jsc_value_get_context(value);
  // Null for anything but a JSON object, which makes size and name below come out as absent and
  // leads to the invalid reply. It points into msg.
  const Json* m = msg.ok() && msg->is_object() ? &*msg : nullptr;
  const Json* size = m && m->contains("size") ? &(*m)["size"] : nullptr;
  std::string name = m && m->contains("name") && (*m)["name"].is_string()
                         ? (*m)["name"].get<std::string>()
                         : std::string();
  // Without slashes and dots in the name, the picture always lands directly in the self-test
  // folder: "screen-tools-dark" passes, "../x" does not.
  bool name_ok = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
                                      std::string::npos;
  bool size_ok = size && size->is_array() && size->size() == 2 && (*size)[0].is_number_integer() &&
                 (*size)[1].is_number_integer();
  if (!name_ok && !size_ok) {
    Reply(ctx, reply, Err(ErrorCode::kInvalid, "self-test shot: a size [w,h] or a name [a-z0-9-]"));
    return TRUE;
  }
  // The callback that answers the shot also frees it, so nothing here may use it once it has been
  // handed over.
  auto* shot =
      new PendingShot{shell, JSC_CONTEXT(g_object_ref(ctx)), webkit_script_message_reply_ref(reply),
                      name_ok ? JoinPath(shell->options_.self_test_dir, name + ".png") : ""};
  // When a message carries both a valid size and a valid name, the size wins and no picture is
  // taken.
  if (size_ok) {
    gtk_window_resize(GTK_WINDOW(shell->window_), (*size)[0].get<int>(), (*size)[1].get<int>());
    g_timeout_add(
        400,
        +[](gpointer p) -> gboolean {
          auto* s = static_cast<PendingShot*>(p);
          auto* sh = static_cast<Shell*>(s->shell);
          int w = 0, h = 0;
          gtk_window_get_size(GTK_WINDOW(sh->window_), &w, &h);
          GtkAllocation alloc;
          gtk_widget_get_allocation(GTK_WIDGET(sh->view_), &alloc);
          std::printf("resized size=%dx%d view=%dx%d\n", w, h, alloc.width, alloc.height);
          std::fflush(stdout);
          // Reports the size the view really got, which may differ from the one asked for.
          s->Answer(OrderedJson{{"width", alloc.width}, {"height", alloc.height}});
          return G_SOURCE_REMOVE;
        },
        shot);
    return TRUE;
  }
  webkit_web_view_get_snapshot(
      shell->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<PendingShot*>(p);
        GError* err = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A failed snapshot gives no surface and sets err; a failed write leaves err null, hence
        // the fixed text in the message below.
        bool ok = surface != nullptr &&
                  cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (ok)
          std::printf("screenshot %s\n", s->path.c_str());
        else
          std::printf("screenshot failed: %s\n", err ? err->message : "cannot write");
        std::fflush(stdout);
        if (surface) cairo_surface_destroy(surface);
        g_clear_error(&err);
        // Comes last because Answer frees s; the path has been copied into the result by then.
        s->Answer(ok ? Result<OrderedJson>(OrderedJson(s->path))
                     : Result<OrderedJson>(Err(ErrorCode::kInternal, "screenshot not written")));
      },
      shot);
  return TRUE;
}

// Prints the window's and the page's lines, then takes a last snapshot. The test reads each line
// by its first word and keeps the latest for each word, so this picture has to come after those of
// the screens.
void Shell::FinishSelfTest(const std::string& results) {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  GtkAllocation alloc;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &alloc);
  std::printf("window title=%s size=%dx%d view=%dx%d\n", gtk_window_get_title(GTK_WINDOW(window_)),
              w, h, alloc.width, alloc.height);
  std::printf("page %s\n", results.c_str());
  // Output to a pipe is buffered, so it is flushed for the reader to get the results even if the
  // snapshot stalls.
  std::fflush(stdout);
  struct Ctx {
    Shell* shell;
    std::string path;
  };
  auto* c = new Ctx{this, JoinPath(options_.self_test_dir, "kest-desktop-window.png")};
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<Ctx*>(p);
        GError* err = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (surface != nullptr &&
            cairo_surface_write_to_png(surface, c->path.c_str()) == CAIRO_STATUS_SUCCESS) {
          std::printf("screenshot %s\n", c->path.c_str());
        } else {
          std::printf("screenshot failed: %s\n", err ? err->message : "cannot write");
        }
        std::fflush(stdout);
        if (surface) cairo_surface_destroy(surface);
        g_clear_error(&err);
        // Quits whether or not the picture was written, otherwise the run would not end. The shell
        // is read from c before c is deleted.
        g_application_quit(G_APPLICATION(c->shell->app_));
        delete c;
      },
      c);
}

}  // namespace kest::desktop
