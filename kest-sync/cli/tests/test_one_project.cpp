// One project on every computer: two homes whose home paths differ (/Users/anna and /home/anna)
// acting as two computers, through a TLS sync server and through a shared folder. The second
// computer finds the first one's project by the folder's git remote or its place under the home,
// never by copying an id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "control/tests/daemon_proc.h"
#include "testing/live_server.h"
#include "testing/tlscert.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// The server gets this token through KEST_SERVE_TOKEN and pair passes it as --admin-token, so both
// must use the same constant.
const char kAdminToken[] = "admin-secret-one-project";
// Put into remote URLs as the password. The tests then search the stores and the output for it, so
// it must not occur there for any other reason.
const char kSecret[] = "ghp_s3cr3t-token";

// One home directory acting as one computer. Only the root is stored and the other paths derive
// from it, so two objects with different roots share no local state.
struct Computer {
  std::string root;  // its home
  std::string Kest() const { return root + "/.kest"; }
  std::string Claude() const { return root + "/.claude/projects"; }
  // The server and token variables are blank, so a command has to take them from its flags or from
  // what enrolling saved under this home.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},      {"KEST_HOME", Kest()}, {"KEST_CLAUDE_DIR", Claude()},
            {"KEST_SERVER", ""}, {"KEST_TOKEN", ""},    {"KEST_SERVE_TOKEN", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args, const std::string& in = "") const {
    return testing::RunKest(args, Env(), in);
  }
  // The registry's projects as folder -> id.
  std::map<std::string, std::string> Linked() const {
    // A registry that does not parse, or whose "projects" is still null, gives an empty map, which
    // the tests read as "nothing linked". The file is read again on each call, so a result kept
    // from before a command is out of date.
    std::map<std::string, std::string> out;
    auto j = ParseJson(ReadAll(Kest() + "/registry.json"), "registry");
    if (!j.ok() || !(*j)["projects"].is_array()) return out;
    for (const auto& p : (*j)["projects"]) {
      out[p["folder"].get<std::string>()] = p["project_id"].get<std::string>();
    }
    return out;
  }
  testing::ProcResult Hook(const std::string& action, const std::string& sid,
                           const std::string& cwd) const {
    // The folder reaches the binary only through the JSON event, not as its working directory. The
    // values are not escaped, so they must hold no quotes or backslashes.
    return Run({"hook", action}, "{\"session_id\":\"" + sid + "\",\"cwd\":\"" + cwd + "\"}");
  }
};

// A clone of the repository at url: what matching reads of it is its config.
void Clone(const std::string& folder, const std::string& url) {
  // Only the config file is written, so the tests need neither git nor a network.
  WriteAll(folder + "/.git/config",
           "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = " + url +
               "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n");
}

// Every file under dir whose content holds needle.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  // A directory that cannot be opened also gives an empty list, because the iterator then starts
  // at its end. A test that expects no match should first find something else there.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // increment reports a failure through ec instead of throwing. The walk then stops and returns
    // the files found so far.
    if (ec) break;
    if (!it->is_regular_file()) continue;
    if (ReadAll(it->path().string()).find(needle) != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

class OneProject : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    first_.root = dir_.Sub("mac/Users/anna");
    second_.root = dir_.Sub("linux/home/anna");
    ASSERT_TRUE(MkdirAll(first_.root).ok());
    ASSERT_TRUE(MkdirAll(second_.root).ok());
  }

  // Starts the TLS server and enrols both computers with pairing strings, as the README does.
  void StartServerAndEnrol() {
    // The steps depend on each other: the server needs the certificate files, and pair and enroll
    // need the address that is known only once the server runs.
    ASSERT_TRUE(MkdirAll(dir_.Sub("tls")).ok());
    auto cert = testing::MakeSelfSignedCert(dir_.Sub("tls"));
    ASSERT_TRUE(cert.ok()) << cert.message();
    cert_ = *cert;
    // Port 0 lets the system choose a free port, so the real address must be taken from
    // srv_.base().
    ASSERT_TRUE(srv_.Start({"--addr", "127.0.0.1:0", "--store", ServeStore(), "--tenant", "acme",
                            "--tls-cert", cert_.cert_file, "--tls-key", cert_.key_file},
                           {{"KEST_SERVE_TOKEN", kAdminToken}}))
        << srv_.line();
    ASSERT_TRUE(StartsWith(srv_.base(), "https://"));
    // Each computer asks for its own pairing string with the admin token, then enrolls with it.
    // After that, sync runs without any server flag.
    for (const Computer* c : {&first_, &second_}) {
      auto pair = c->Run({"pair", "--server", srv_.base(), "--ca-file", cert_.cert_file,
                          "--admin-token", kAdminToken, "--json"});
      ASSERT_EQ(pair.exit_code, 0) << pair.err;
      auto j = ParseJson(pair.out, "pair");
      ASSERT_TRUE(j.ok()) << pair.out;
      auto e =
          c->Run({"enroll", "--code", (*j)["pairing"].get<std::string>(), "--server", srv_.base(),
                  "--ca-file", cert_.cert_file, "--name", c == &first_ ? "mac" : "linux"});
      ASSERT_EQ(e.exit_code, 0) << e.err;
    }
  }

  std::string ServeStore() const { return dir_.Sub("serve-store"); }

  // The chat sid arrived on c in folder with its text.
  void ExpectChat(const Computer& c, const std::string& folder, const std::string& sid,
                  const std::string& text) {
    // The path follows from the receiving computer's own folder, so a chat stored under the
    // sender's path would not be found here.
    std::string path = LocalDirOf(c.Claude(), folder) + "/" + sid + ".jsonl";
    ASSERT_TRUE(PathExists(path)) << "no " << sid << " in " << folder;
    EXPECT_NE(ReadAll(path).find(text), std::string::npos);
  }

  // Does not stop the test on failure. It reports both output streams, since a command may explain
  // itself on either.
  void Expect0(const testing::ProcResult& r, const std::string& what) {
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.out << r.err;
  }

  testing::TlsCert cert_;
  // A member rather than a local of the helper, so the server lives until the test ends.
  testing::LiveServer srv_;
  Computer first_, second_;
};

TEST_F(OneProject, TwoHomesThroughTheServer) {
  StartServerAndEnrol();
  // An ASSERT in a helper returns only from that helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;

  // 1. One repository cloned under different folder names, the token in its remote URL.
  const std::string url = std::string("https://anna:") + kSecret + "@git.example/acme/app.git";
  // The folder names and the places under the home both differ, so only the shared remote can
  // connect these two.
  const std::string app1 = first_.root + "/src/app", app2 = second_.root + "/work/app-clone";
  Clone(app1, url);
  Clone(app2, url);
  ChatIn(first_.Claude(), app1, "s1", "from the mac");
  // The first computer must add and sync before the second adds its folder, because the second is
  // matched against projects the store already holds.
  Expect0(first_.Run({"add-folder", app1}), "add-folder on the first");
  Expect0(first_.Run({"sync"}), "sync on the first");
  // The second has no chat there yet: adding the folder joins the first one's project.
  auto added = second_.Run({"add-folder", app2});
  Expect0(added, "add-folder on the second");
  // The expected text is Russian for "added 1".
  EXPECT_NE(added.out.find("добавлено 1"), std::string::npos) << added.out;
  ASSERT_EQ(second_.Linked()[app2], first_.Linked()[app1]);
  Expect0(second_.Run({"sync"}), "sync on the second");
  ExpectChat(second_, app2, "s1", "from the mac");
  // The remote reached the store without the token.
  EXPECT_FALSE(FilesHolding(ServeStore(), "git.example/acme/app.git").empty());
  EXPECT_EQ(FilesHolding(ServeStore(), kSecret), std::vector<std::string>{});
  auto listed = second_.Run({"projects", "--json"});
  Expect0(listed, "projects");
  EXPECT_EQ(listed.out.find(kSecret), std::string::npos);
  EXPECT_NE(listed.out.find("\"folder\": \"" + app2 + "\""), std::string::npos) << listed.out;

  // 2. The same folder under both homes, no repository.
  const std::string notes1 = first_.root + "/code/notes", notes2 = second_.root + "/code/notes";
  ASSERT_TRUE(MkdirAll(notes1).ok());
  ASSERT_TRUE(MkdirAll(notes2).ok());
  ChatIn(first_.Claude(), notes1, "s2", "notes from the mac");
  Expect0(first_.Run({"add-folder", notes1}), "add-folder notes on the first");
  Expect0(first_.Run({"sync"}), "sync notes on the first");
  // The parent folder is added here, not notes itself, so the command has to find the match one
  // level down.
  Expect0(second_.Run({"add-folder", second_.root + "/code"}), "add-folder ~/code on the second");
  ASSERT_EQ(second_.Linked()[notes2], first_.Linked()[notes1]);
  Expect0(second_.Run({"sync"}), "sync notes on the second");
  ExpectChat(second_, notes2, "s2", "notes from the mac");

  // 3. Two projects of the store share a remote: the second computer joins neither by itself.
  const std::string twin = "https://git.example/acme/twin.git";
  Clone(first_.root + "/twin-a", twin);
  Clone(first_.root + "/twin-b", twin);
  Clone(second_.root + "/twin", twin);
  Expect0(
      first_.Run({"link", "--folder", first_.root + "/twin-a", "--transport-kest", srv_.base()}),
      "link twin-a");
  // The explicit id keeps twin-b a project of its own although its remote is the same as twin-a's.
  Expect0(first_.Run({"link", "--folder", first_.root + "/twin-b", "--id", "twin-b-id",
                      "--transport-kest", srv_.base()}),
          "link twin-b");
  // This id was generated, so it is read back in order to look for it in the refusal below.
  const std::string twin_a = first_.Linked()[first_.root + "/twin-a"];
  auto refused = second_.Run({"add-folder", second_.root + "/twin"});
  EXPECT_EQ(refused.exit_code, 5);  // several projects match: the user chooses
  EXPECT_NE(refused.err.find("matches 2 projects"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(twin_a), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("twin-b-id"), std::string::npos) << refused.err;
  // The message must spell out the command that settles the choice, with the folder already filled
  // in.
  EXPECT_NE(refused.err.find("kest-sync join <id> " + second_.root + "/twin"), std::string::npos);
  EXPECT_EQ(second_.Linked().count(second_.root + "/twin"), 0u) << "nothing joined";
  // The user chooses.
  auto joined = second_.Run({"join", "twin-b-id", second_.root + "/twin"});
  Expect0(joined, "join");
  EXPECT_EQ(second_.Linked()[second_.root + "/twin"], "twin-b-id");
}

TEST_F(OneProject, NewWorkingFoldersUnderARootAreLinked) {
  StartServerAndEnrol();
  if (HasFatalFailure()) return;
  const std::string root = second_.root + "/code";
  ASSERT_TRUE(MkdirAll(root).ok());
  // The natural order: add my folder first, work afterwards.
  Expect0(second_.Run({"add-folder", root}), "add-folder before any chat");
  // No project exists yet, but the root is remembered: the hook and the daemon below link folders
  // under it without another add-folder.
  EXPECT_TRUE(second_.Linked().empty());

  // The session-start hook in a new folder under the root links it before its first chat.
  const std::string hooked = root + "/hooked";
  ASSERT_TRUE(MkdirAll(hooked).ok());
  Expect0(second_.Hook("open", "h1", hooked), "hook open");
  // This is checked before any chat exists, so the link can only come from the open hook.
  ASSERT_EQ(second_.Linked().count(hooked), 1u);
  ChatIn(second_.Claude(), hooked, "h1", "first chat");
  Expect0(second_.Hook("flush", "h1", hooked), "hook flush");
  // The server keeps a chat under tenant, project id and sessions. "acme" is the tenant the server
  // was started with.
  const std::string stored =
      ServeStore() + "/acme/" + second_.Linked()[hooked] + "/sessions/h1.jsonl";
  EXPECT_TRUE(PathExists(stored));

  // The daemon finds a working folder the assistant made without the hook, within one period.
  const std::string fresh = root + "/fresh";
  // The daemon starts before the chat in this folder is made, so the folder has to be found by a
  // later scan and not at start-up. Its log goes to a file that the checks below read.
  control::testsupport::DaemonProc daemon({"--server", srv_.base(), "--interval", "1"},
                                          second_.Env(), dir_.Sub("daemon.err"));
  ASSERT_GT(daemon.port, 0) << ReadAll(dir_.Sub("daemon.err"));
  ChatIn(second_.Claude(), fresh, "f1", "made while the daemon ran");
  std::string pushed;
  // Up to 100 tries with 100 ms between them, about ten seconds of waiting at most. The loop ends
  // as soon as the chat is in the store.
  for (int i = 0; i < 100 && pushed.empty(); ++i) {
    // One copy per try, so the check for the folder and the lookup of its id see the same
    // registry.
    auto linked = second_.Linked();
    if (linked.count(fresh)) {
      std::string p = ServeStore() + "/acme/" + linked[fresh] + "/sessions/f1.jsonl";
      if (PathExists(p)) pushed = p;
    }
    if (pushed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(pushed.empty()) << ReadAll(dir_.Sub("daemon.err"));
  EXPECT_NE(ReadAll(pushed).find("made while the daemon ran"), std::string::npos);
  // The log line shows that the daemon's own rescan made the link.
  EXPECT_NE(ReadAll(dir_.Sub("daemon.err")).find("rescan linked folder=" + fresh),
            std::string::npos);
}

TEST_F(OneProject, TwoHomesThroughASharedFolder) {
  const std::string shared = dir_.Sub("shared/kest");
  const std::string url = std::string("https://anna:") + kSecret + "@git.example/acme/site.git";
  struct Case {
    std::string what;
    std::string first_folder;
    std::string second_folder;
  } cases[] = {
      {"same home-relative folder", first_.root + "/code/my-project",
       second_.root + "/code/my-project"},
      {"one repository, two folder names", first_.root + "/src/site",
       second_.root + "/clones/site-2"},
  };
  // Only the second case gets a git remote. The first has to match by its place under the home
  // alone.
  Clone(cases[1].first_folder, url);
  Clone(cases[1].second_folder, url);
  Expect0(first_.Run({"init"}), "init on the first");
  Expect0(second_.Run({"init"}), "init on the second");
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(MkdirAll(c.second_folder).ok());
    // A different session id for each case, c1 and then c2, so a chat from one cannot pass for the
    // other's.
    std::string sid = "c" + std::to_string(++n);
    ChatIn(first_.Claude(), c.first_folder, sid, c.what);
    Expect0(first_.Run({"link", "--folder", c.first_folder, "--transport-folder", shared}), c.what);
    Expect0(first_.Run({"sync"}), c.what);
    // link without --id looks for a matching project in the shared folder just as add-folder does
    // on the server, so the second computer ends up with the first one's id.
    Expect0(second_.Run({"link", "--folder", c.second_folder, "--transport-folder", shared}),
            c.what);
    EXPECT_EQ(second_.Linked()[c.second_folder], first_.Linked()[c.first_folder]) << c.what;
    Expect0(second_.Run({"sync"}), c.what);
    ExpectChat(second_, c.second_folder, sid, c.what);
  }
  // This runs after both cases, so it covers everything the two computers wrote, including the
  // remote that held the password.
  EXPECT_EQ(FilesHolding(shared, kSecret), std::vector<std::string>{});
}

TEST_F(OneProject, LinkingALinkedFolderAgainReplacesItsEntry) {
  const std::string folder = first_.root + "/code/app";
  ASSERT_TRUE(MkdirAll(folder).ok());
  Expect0(first_.Run({"link", "--folder", folder, "--id", "first-id"}), "first link");
  auto again = first_.Run({"link", "--folder", folder, "--id", "second-id"});
  Expect0(again, "second link");
  EXPECT_NE(again.out.find("replaced project first-id in " + folder), std::string::npos)
      << again.out;
  // The whole map is compared, so an entry left over for another folder would fail the test too.
  EXPECT_EQ(first_.Linked(), (std::map<std::string, std::string>{{folder, "second-id"}}));

  auto status = first_.Run({"status", "--json"});
  Expect0(status, "status");
  auto j = ParseJson(status.out, "status");
  ASSERT_TRUE(j.ok()) << status.out;
  // Linked() is keyed by folder and would merge two entries for the same one into a single item,
  // so the rows are counted in the status output as well.
  int rows = 0;
  for (const auto& f : (*j)["folders"]) rows += f["path"] == folder ? 1 : 0;
  EXPECT_EQ(rows, 1);
  // The size is asserted before the first element is read, and it also shows that the old project
  // is no longer listed beside the new one.
  ASSERT_EQ((*j)["folders"][0]["projects"].size(), 1u);
  EXPECT_EQ((*j)["folders"][0]["projects"][0]["id"], "second-id");
}

}  // namespace
}  // namespace kest::cli
