// kest-desktop's real window under Xvfb: its title and size, a screenshot of the page, calls from
// the page's own script through the bridge, and every screen at the window's smallest size in both
// themes, kept in the test output folder for a look.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/testing.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using kest::testing::ReadAll;
using kest::testing::RunProcess;
using kest::testing::WriteAll;

// A virtual display for the test's lifetime.
class Xvfb {
 public:
  bool Start() {
    for (int n = 90 + ::getpid() % 50; n < 200; ++n) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (fs::exists(sock) || fs::exists(lock)) continue;
      pid_ = ::fork();
      if (pid_ == 0) {
        std::string disp = ":" + std::to_string(n);
        ::execl("/usr/bin/Xvfb", "Xvfb", disp.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
                "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 100; ++i) {
        if (fs::exists(sock)) {
          display_ = ":" + std::to_string(n);
          return true;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // lost the race for n
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class DesktopWindow : public kest::testing::TempDirTest {};

TEST_F(DesktopWindow, ShowsThePageAndAnswersItsCalls) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb); the window cannot be shown";
  }
  Xvfb x;
  ASSERT_TRUE(x.Start()) << "Xvfb did not start";
  WriteAll(dir_.Sub("home/.kest/daemon.json"), R"({"port":4567,"token":"tok","pid":999999999})");
  std::string out_dir = KEST_TEST_OUTPUT_DIR;
  fs::create_directories(out_dir);
  fs::remove(out_dir + "/kest-desktop-window.png");
  for (const auto& e : fs::directory_iterator(out_dir))
    if (e.path().filename().string().rfind("screen-", 0) == 0) fs::remove(e.path());

  auto run = RunProcess({"/usr/bin/timeout", "120", KEST_DESKTOP_BIN, "--self-test", out_dir},
                        {{"DISPLAY", x.display()},
                         {"GDK_BACKEND", "x11"},
                         {"NO_AT_BRIDGE", "1"},
                         {"XDG_CACHE_HOME", dir_.Sub("cache")},
                         {"XDG_DATA_HOME", dir_.Sub("data")}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  std::map<std::string, std::string> lines;
  std::vector<std::string> resized;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    lines[line.substr(0, sp)] = line.substr(sp + 1);
    if (line.substr(0, sp) == "resized") resized.push_back(line.substr(sp + 1));
  }
  EXPECT_EQ(lines["window"], "title=Kest size=1120x740 view=1120x740") << run.out;

  auto page = ParseJson(lines["page"], "page results");
  ASSERT_TRUE(page.ok()) << run.out << run.err;
  EXPECT_EQ((*page)["title"], "Kest");
  EXPECT_EQ((*page)["get_daemon"],
            (Json{{"ok", {{"port", 4567}, {"token", "tok"}, {"contour", "v0"}}}}));
  // A refused call reaches the page as {"kind","message"} JSON text.
  auto refusal = [&](const char* key) {
    const Json& got = (*page)[key];
    auto err = got.is_object() && got.contains("err") && got["err"].is_string()
                   ? ParseJson(got["err"].get<std::string>(), key)
                   : Result<Json>(Err(ErrorCode::kInvalid, "no error text: " + got.dump()));
    return err.ok() ? *err : Json(err.message());
  };
  EXPECT_EQ(refusal("unknown"),
            (Json{{"kind", "not_found"}, {"message", "command no_such_command not found"}}));
  EXPECT_EQ(refusal("bad_args"), (Json{{"kind", "invalid"},
                                       {"message",
                                        "command list_chats: argument pid must be a "
                                        "string"}}));
  EXPECT_EQ((*page)["local_project_ids"], (Json{{"ok", Json::array()}}));
  // How long the window took to load the page (a figure, not a limit).
  if (page->contains("load_ms"))
    std::printf("page load time: %s ms\n", (*page)["load_ms"].dump().c_str());

  // The window goes down to its smallest size for the screens' shots, and back.
  EXPECT_EQ(resized,
            (std::vector<std::string>{"size=900x580 view=900x580", "size=1120x740 view=1120x740"}))
      << run.out;
  const Json& shots = (*page)["shots"];
  ASSERT_TRUE(shots.contains("ok") && shots["ok"].is_object()) << shots.dump();
  std::vector<std::string> names;
  for (const char* theme : {"light", "dark"}) {
    for (const char* screen :
         {"signin", "overview", "context", "tools", "vscode", "devices", "settings"}) {
      names.push_back(out_dir + "/screen-" + screen + "-" + theme + ".png");
    }
  }
  EXPECT_EQ(shots["ok"]["written"], Json(names));
  // No text runs out of its box at that size (a word wider than its column overlaps what is
  // beside).
  EXPECT_EQ(shots["ok"]["overflow"], Json::array());
  for (const auto& name : names) {
    std::string png = ReadAll(name);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  }

  std::string shot = out_dir + "/kest-desktop-window.png";
  EXPECT_EQ(lines["screenshot"], shot) << run.out;
  std::string png = ReadAll(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace kest
