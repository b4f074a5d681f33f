// status, discover and add-folder, run as the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "cli/tests/cli_fixture.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// Drives status, discover and add-folder as child processes and compares what they print, often
// whole outputs, so wording, spacing and JSON key order are part of the contract. State passes
// from one run to the next through files in the device's home: device.json, registry.json,
// daemon.json, last-sync.json and the conflicts folder. Tests bring that state about with init,
// link and push, or by writing the files by hand, then read ids and times back from them to build
// the expected text.
class StatusCommands : public CommandTest {
 protected:
  // Works only once init has written device.json. The search text up to the opening quote is 14
  // characters long, and the id after it is a UUID of 36.
  std::string DeviceID() const {
    std::string dev = ReadAll(Home() + "/device.json");
    return dev.substr(dev.find("\"device_id\": \"") + 14, 36);
  }
};

// No init comes first: status must still succeed on an empty home, with blank names and no device
// id.
TEST_F(StatusCommands, StatusOnAFreshDevice) {
  auto r = Kest({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "tenant=\"\" device=\"\" device_id=(none yet)\n  home:      " + Home() +
                "\n  claudeDir: " + ClaudeDir() +
                "\n  login:     not enrolled (kest-sync enroll --server <url> --code-file -)\n"
                "  daemon:    not running\n  last sync: never\n  conflicts: 0\n");
  auto j = Kest({"status", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n  \"daemon\": {\n    \"version\": \"0.1.0\",\n    \"healthy\": false,\n"
            "    \"contour\": \"v0\"\n  },\n  \"loggedIn\": false,\n  \"tenant\": \"\",\n"
            "  \"device\": \"\",\n  \"server\": {\n    \"url\": \"\",\n"
            "    \"reachable\": false\n  },\n  \"syncing\": false,\n  \"folders\": []\n}\n");
}

// The record's daemon health and the text's "daemon:" line tell the same story.
TEST_F(StatusCommands, DaemonHealthIsWhetherADaemonRuns) {
  struct Case {
    const char* name;
    // Linux gives out no pid above 4194304, so 999999999 cannot belong to a live process; the
    // test's own pid is certain to be alive while status runs.
    int64_t pid;  // in the daemon file; 0: no file
    const char* line;
    const char* healthy;
  } cases[] = {
      {"no daemon file", 0, "  daemon:    not running\n", "\"healthy\": false"},
      {"its process is gone", 999999999, "  daemon:    not running\n", "\"healthy\": false"},
      {"running", static_cast<int64_t>(::getpid()), "  daemon:    running (pid ",
       "\"healthy\": true"},
  };
  for (const auto& c : cases) {
    // The case without a file has to come first: daemon.json stays in the home once written, and
    // later cases only overwrite it.
    if (c.pid != 0) {
      WriteAll(Home() + "/daemon.json",
               "{\"pid\": " + std::to_string(c.pid) + ", \"port\": 5123, \"token\": \"x\"}");
    }
    auto r = Kest({"status"});
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << ": " << r.out;
    auto j = Kest({"status", "--json"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_NE(j.out.find(c.healthy), std::string::npos) << c.name << ": " << j.out;
  }
}

// Links one working project and one broken one, to show that the broken one neither hides the
// other nor makes status itself fail.
TEST_F(StatusCommands, StatusListsProjectsAndPrintsTheRecord) {
  ASSERT_EQ(Kest({"init", "--tenant", "acme", "--device", "mac"}).exit_code, 0);
  std::string app = dir_.Sub("w/app");
  Chat(app, "s1");
  LinkFolder("p1", app);
  ASSERT_EQ(Kest({"link", "--id", "p2", "--folder", dir_.Sub("w/odd")}).exit_code, 0);
  // Make the second project's transport unusable by hand.
  std::string reg = ReadAll(Home() + "/registry.json");
  // Only p2 was linked without a transport, so the first "local" entry is its own. The replaced
  // text is 15 characters long, quotes included.
  reg.replace(reg.find("\"type\": \"local\""), 15, "\"type\": \"ftp\"");
  WriteAll(Home() + "/registry.json", reg);
  ASSERT_EQ(Kest({"push"}).exit_code, 7);  // p2 cannot sync (an invalid transport); p1 pushes

  auto r = Kest({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The failed push is the last sync, with its time and its error.
  auto last = ParseOrderedJson(ReadAll(Home() + "/last-sync.json"), "last sync");
  ASSERT_TRUE(last.ok());
  // The time of the push can't be known beforehand, so it is read from the file that status
  // reports from.
  const std::string when = (*last)["time"].get<std::string>();
  // One local and one remote session for app prove that p1 was pushed although p2 failed. A store
  // that can't be opened shows as "remote unknown" here, but as 0 with state "error" in the JSON
  // below.
  EXPECT_EQ(r.out,
            "tenant=\"acme\" device=\"mac\" device_id=" + DeviceID() + "\n  home:      " + Home() +
                "\n  claudeDir: " + ClaudeDir() +
                "\n  login:     not enrolled (kest-sync enroll --server <url> --code-file -)\n"
                "  daemon:    not running\n  last sync: " +
                when +
                " error: 1 of 2 project(s) failed: odd (unknown transport type \"ftp\")\n"
                "  conflicts: 0\n- app  id=p1\n    folder=" +
                app + "\n    local=" + LocalDir(app) + " (1 sessions)\n    transport=folder " +
                Store() + " (remote 1)\n- odd  id=p2\n    folder=" + dir_.Sub("w/odd") +
                "\n    local=" + LocalDir(dir_.Sub("w/odd")) +
                " (0 sessions)\n    transport=ftp  (remote unknown)\n"
                "    error: unknown transport type \"ftp\"\n");

  // A single dash is accepted for the flag as well.
  auto j = Kest({"status", "-json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n  \"daemon\": {\n    \"version\": \"0.1.0\",\n    \"healthy\": false,\n"
            "    \"contour\": \"v0\"\n  },\n  \"loggedIn\": false,\n"
            "  \"tenant\": \"acme\",\n  \"device\": \"" +
                DeviceID() +
                "\",\n  \"server\": {\n    \"url\": \"\",\n    \"reachable\": false\n"
                "  },\n  \"syncing\": false,\n  \"folders\": [\n    {\n      \"path\": \"" +
                app +
                "\",\n      \"projects\": [\n        {\n          \"id\": \"p1\",\n"
                "          \"name\": \"app\",\n          \"folder\": \"" +
                app +
                "\",\n          \"transport\": \"folder\",\n"
                "          \"state\": \"synced\",\n          \"sessionsLocal\": 1,\n"
                "          \"sessionsRemote\": 1,\n          \"lease\": null\n        }\n"
                "      ]\n    },\n    {\n      \"path\": \"" +
                dir_.Sub("w/odd") +
                "\",\n      \"projects\": [\n        {\n          \"id\": \"p2\",\n"
                "          \"name\": \"odd\",\n          \"folder\": \"" +
                dir_.Sub("w/odd") +
                "\",\n          \"transport\": \"ftp\",\n          \"state\": \"error\",\n"
                "          \"sessionsLocal\": 0,\n          \"sessionsRemote\": 0,\n"
                "          \"lease\": null,\n"
                "          \"error\": \"unknown transport type \\\"ftp\\\"\"\n        }\n"
                "      ]\n    }\n  ]\n}\n");
}

TEST_F(StatusCommands, StatusCountsConflictCopiesOfEachProject) {
  ASSERT_EQ(Kest({"init", "--tenant", "acme", "--device", "mac"}).exit_code, 0);
  std::string app = dir_.Sub("w/app"), lib = dir_.Sub("w/lib");
  LinkFolder("p1", app);
  LinkFolder("p2", lib);
  const std::string stamp = ".2026-12-16T10-00-00Z-0a1b2c3d.conflict";
  // The copies are planted by hand under the project's id, so the count comes from the files found
  // there and needs no real conflict.
  WriteAll(Home() + "/conflicts/p1/s1.jsonl" + stamp, "mine\n");
  WriteAll(Home() + "/conflicts/p1/s2.jsonl" + stamp, "mine\n");

  auto r = Kest({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The line follows its own project's block; the clean project's block is as it always was.
  EXPECT_NE(r.out.find(" (remote 0)\n    conflicts: 2 (kest-sync conflicts)\n- lib  id=p2\n"),
            std::string::npos)
      << r.out;
  // First and last match being the same means one project line only. The four leading spaces keep
  // the device's total, indented by two, out of this search.
  EXPECT_EQ(r.out.find("    conflicts:"), r.out.rfind("    conflicts:")) << r.out;
  EXPECT_NE(r.out.find("\n  conflicts: 2 (kest-sync conflicts)\n"), std::string::npos) << r.out;

  auto j = Kest({"status", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto rec = ParseOrderedJson(j.out, "status");
  ASSERT_TRUE(rec.ok()) << j.out;
  EXPECT_EQ((*rec)["folders"][0]["projects"][0]["conflicts"], 2) << j.out;
  // A project without conflicts leaves the key out instead of giving 0.
  EXPECT_FALSE((*rec)["folders"][1]["projects"][0].contains("conflicts")) << j.out;
  EXPECT_EQ(j.out.find("failedChats"), std::string::npos) << j.out;
}

TEST_F(StatusCommands, DiscoverDryRunAndLink) {
  std::string parent = dir_.Sub("work");
  Chat(parent, "r1");
  Chat(parent + "/api", "a1");
  Chat(parent + "/api", "a2");
  // The name column is 28 characters wide, so these 4 letters get 24 spaces; counted as 8 UTF-8
  // bytes they would get only 20.
  Chat(parent + "/сайт", "c1");  // a Cyrillic name pads by characters, not bytes
  // Lies outside the parent, so the count below must stay at 3.
  Chat(dir_.Sub("elsewhere"), "e1");

  auto dry = Kest({"discover", parent});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // Directory name order: "-...-work" < "-...-work-----" (сайт) < "-...-work-api".
  std::string lines = "  • work (корень)" + std::string(15, ' ') + " 1 чат(ов)  [%s]\n     " +
                      parent + "\n  • сайт" + std::string(24, ' ') + " 1 чат(ов)  [%s]\n     " +
                      parent + "/сайт\n  • api" + std::string(25, ' ') + " 2 чат(ов)  [%s]\n     " +
                      parent + "/api\n";
  auto marked = [&](const std::string& mark) {
    std::string out = lines;
    // Each search starts again from the front, so a mark that itself held "%s" would loop forever.
    for (size_t p; (p = out.find("%s")) != std::string::npos;) out.replace(p, 2, mark);
    return out;
  };
  EXPECT_EQ(dry.out, "под " + parent + " найдено проектов: 3 (сухой прогон)\n" + marked("новый") +
                         "это сухой прогон — ничего не записано. Добавьте --link "
                         "--transport-kest <url> чтобы завести проекты.\n");
  // A dry run must leave neither a registry nor a marker in a project's folder.
  EXPECT_FALSE(testing::FileMode(Home() + "/registry.json") >= 0);
  EXPECT_FALSE(testing::FileMode(parent + "/api/.kest/project.json") >= 0);
  // A second dry run still finds them new.
  EXPECT_EQ(Kest({"discover", parent}).out, dry.out);

  // Flags before the path; links to a server without its trailing slash.
  auto link = Kest({"discover", "--link", "--transport-kest", "http://srv:1//", parent});
  ASSERT_EQ(link.exit_code, 0) << link.err;
  EXPECT_EQ(link.out, "под " + parent + " найдено проектов: 3 (регистрирую)\n" + marked("новый") +
                          "зарегистрировано 3 проект(ов), транспорт kest. Пуш — отдельной "
                          "командой (push).\n");
  std::string reg = ReadAll(Home() + "/registry.json");
  // Both slashes at the end of the given address are gone.
  EXPECT_NE(reg.find("\"path\": \"http://srv:1\""), std::string::npos) << reg;
  // Kept to compare after the second link: the registry's transport changes then, but the marker
  // must stay the same byte for byte.
  std::string marker = ReadAll(parent + "/api/.kest/project.json");

  // Again with link and no transport: ids kept, relinked to "local".
  auto again = Kest({"discover", parent, "--link"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find(marked("есть id")), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("транспорт local."), std::string::npos) << again.out;
  std::string reg2 = ReadAll(Home() + "/registry.json");
  // Relinking replaces the old transport, leaving no trace of the server's address.
  EXPECT_EQ(reg2.find("http://srv:1"), std::string::npos) << reg2;
  EXPECT_EQ(ReadAll(parent + "/api/.kest/project.json"), marker);

  // Nothing has created this folder, yet discover answers with exit code 0, where add-folder
  // refuses a missing path with 6.
  auto none = Kest({"discover", dir_.Sub("empty")});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "под " + dir_.Sub("empty") + " проектов с чатами не найдено\n");
  auto usage = Kest({"discover"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "error: usage: kest-sync discover <parent-folder> [--link --transport-kest <url>]\n");
}

TEST_F(StatusCommands, AddFolderTextAndJson) {
  auto usage = Kest({"add-folder", "--json"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "error: usage: kest-sync add-folder <path> [--server url] [--json]\n");

  std::string empty = dir_.Sub("nothing");
  // A folder that is not there is refused: a typing mistake must not become a project.
  auto missing = Kest({"add-folder", empty});
  EXPECT_EQ(missing.exit_code, 6);
  EXPECT_EQ(missing.err, "error: add-folder " + empty + ": no such folder\n");
  // The same path passes once it exists: a folder without chats is no error, just zero added.
  ASSERT_TRUE(MkdirAll(empty).ok());
  auto zero = Kest({"add-folder", empty});
  ASSERT_EQ(zero.exit_code, 0) << zero.err;
  EXPECT_EQ(zero.out, "папка " + empty +
                          ": добавлено 0, уже было 0\nПуш — командой push (или демон синкнёт "
                          "сам).\n");

  std::string parent = dir_.Sub("work");
  Chat(parent + "/app", "a1");
  // Creates the parent too, which add-folder needs to find on disk.
  ASSERT_TRUE(MkdirAll(parent + "/app").ok());
  auto j = Kest({"add-folder", "--server", "http://srv/", "--json", parent});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  std::string reg = ReadAll(Home() + "/registry.json");
  // The search text is 15 characters long, and with one project registered the first match is the
  // right one.
  size_t at = reg.find("\"project_id\": \"") + 15;
  std::string id = reg.substr(at, 36);
  // With no project known before, "already" is null, not an empty list.
  EXPECT_EQ(j.out, "{\n  \"ok\": true,\n  \"path\": \"" + parent +
                       "\",\n  \"added\": [\n    {\n      \"id\": \"" + id +
                       "\",\n      \"name\": \"app\",\n      \"folder\": \"" + parent +
                       "/app\",\n      \"sessions\": 1\n    }\n  ],\n  \"already\": null\n}\n");
  EXPECT_NE(reg.find("\"path\": \"http://srv\""), std::string::npos) << reg;

  // A relative path from the working directory; the folder itself is a working folder now.
  Chat(parent, "r1");
  // Given as "work", the folder is still printed with its full path, so it is resolved against the
  // working directory first.
  auto t = Kest({"add-folder", "work"}, "", dir_.path());
  ASSERT_EQ(t.exit_code, 0) << t.err;
  reg = ReadAll(Home() + "/registry.json");
  // The new project is the last entry in the registry, so searching from the end finds its id and
  // not that of app.
  std::string root_id = reg.substr(reg.rfind("\"project_id\": \"") + 15, 36);
  // The root counts only its own chat, not the one in app, and app keeps the id it got in the
  // first run. Names are padded to 28 characters here too: 4 + 24 and 3 + 25.
  EXPECT_EQ(t.out, "папка " + parent + ": добавлено 1, уже было 1\n  + work" +
                       std::string(24, ' ') + " 1 чат(ов)  " + root_id + "\n  = app" +
                       std::string(25, ' ') + " 1 чат(ов)  " + id +
                       "\nПуш — командой push (или демон синкнёт сам).\n");
}

}  // namespace
}  // namespace kest::cli
