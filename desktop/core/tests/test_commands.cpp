/*
 * Runs the page's commands through Invoke against the fake sidecar and checks what comes back:
 * results as JSON, exact error texts and error kinds. FAKE_MODE, set for one case at a time, picks
 * how the script behaves, and the arguments it recorded show what really reached it. Other cases
 * write daemon.json or registry.json into the test's home first, since those commands answer from
 * files. BridgeErrorText is tested on its own, without a host.
 */
#include <unistd.h>

#include "desktop/core/commands.h"
#include "desktop/core/proc.h"
#include "desktop/core/tests/fake_sidecar.h"

namespace kest::desktop {
namespace {

using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

using CommandTable = testing::SidecarTest;

TEST_F(CommandTable, HoldsTheSixteenCommands) {
  std::vector<std::string> names;
  for (const Command& c : Commands()) names.push_back(c.name);
  // The comparison is of whole lists, so the order of the table counts too: a command added,
  // renamed or moved has to be changed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ensure_daemon", "get_daemon", "ensure_hooks", "enroll_device",
                       "enroll_device_jwt", "is_enrolled", "device_name", "link_project",
                       "local_project_ids", "list_projects", "list_chats", "mcp_call", "mcp_bearer",
                       "has_mcp_cred", "clear_mcp_token", "choose_folder"}));
  for (const char* n : {"list_projects", "list_chats", "mcp_call"}) {
    EXPECT_TRUE(FindCommand(n)->network) << n;
  }
  EXPECT_FALSE(FindCommand("ensure_daemon")->network);
}

TEST_F(CommandTable, RefusesUnknownNamesAndBadArgumentsBeforeRunning) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // Each row breaks one rule. A null code counts as missing, while 12 is present but of the wrong
  // type; appVersion may be left out, yet is still checked when given. In the link_project row
  // only folder is absent, so that is the name reported.
  const Case cases[] = {
      {"no_such_command", Json::object(), "command no_such_command not found"},
      {"enroll_device", Json::object(), "command enroll_device: missing required argument code"},
      {"enroll_device", Json{{"code", nullptr}},
       "command enroll_device: missing required argument code"},
      {"enroll_device", Json{{"code", 12}},
       "command enroll_device: argument code must be a string"},
      {"enroll_device", Json{{"code", "c"}, {"appVersion", 1}},
       "command enroll_device: argument appVersion must be a string"},
      {"link_project", Json{{"projectId", "p"}, {"name", "n"}},
       "command link_project: missing required argument folder"},
      {"list_chats", Json{{"pid", Json::array()}},
       "command list_chats: argument pid must be a string"},
      {"get_daemon", Json::array(), "command get_daemon: arguments must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Invoke(host_, c.name, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
  }
  // Nothing ran: no sidecar was installed by the refused enrolments.
  EXPECT_FALSE(std::filesystem::exists(SidecarPath()));
}

TEST_F(CommandTable, GetDaemonReturnsTheRecordEvenForADeadProcess) {
  auto none = Invoke(host_, "get_daemon", Json::object());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  // The pid lies above the highest Linux allows (4194304), so no process can have it. The record
  // has no contour, and the answer below shows "v0" filled in and the pid left out.
  WriteAll(HomeDir() + "/.kest/daemon.json", R"({"port":4567,"token":"t","pid":999999999})");
  // Null arguments are accepted like an empty object, unlike the array refused in the test above.
  auto got = Invoke(host_, "get_daemon", nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(WriteJson(*got, JsonStyle::kCompact), R"({"port":4567,"token":"t","contour":"v0"})");
}

TEST_F(CommandTable, LocalProjectIds) {
  struct Case {
    const char* registry;  // nullptr: no file
    std::vector<std::string> ids;
  };
  // An absent, unreadable or oddly shaped registry gives an empty list and not an error. One bad
  // entry empties the whole list: in the last row p1 and p2 are well formed, but the number 7, the
  // entry without an id and the bare string spoil them.
  const Case cases[] = {
      {nullptr, {}},
      {"not json", {}},
      {R"({"version":1})", {}},
      {R"({"projects":{"a":1}})", {}},
      {R"({"projects":[{"project_id":"p1","name":"a","folder":"/a"},)"
       R"({"project_id":"p2","name":"b","folder":"/b"}]})",
       {"p1", "p2"}},
      // A registry kest-sync itself refuses links nothing here either.
      {R"({"projects":[{"project_id":"p1"},{"project_id":7},{"name":"x"},"p9",{"project_id":"p2"}]})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry ? c.registry : "(none)");
    // The home is shared by all rows, so the registry of the previous row must go before the row
    // that wants no file.
    std::string path = HomeDir() + "/.kest/registry.json";
    ::unlink(path.c_str());
    if (c.registry) WriteAll(path, c.registry);
    auto r = Invoke(host_, "local_project_ids", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get<std::vector<std::string>>(), c.ids);
  }
}

TEST_F(CommandTable, LinkProject) {
  struct Case {
    const char* mode;
    bool ok;
    const char* out;  // result as compact JSON, or the error
  };
  // With an empty mode the script prints JSON, which is passed on as it is. In text mode it prints
  // "linked", which is not JSON, so the answer is built from the projectId given. fail1 speaks on
  // standard error and that text becomes the message; fail2 says nothing, so the message is made
  // from the command name and the code.
  const Case cases[] = {
      {"", true, R"({"project_id":"p-json","folder":"/x"})"},
      {"text", true, R"({"ok":true,"project_id":"p1"})"},
      {"fail1", false, "error: code expired"},
      {"fail2", false, "link завершился с кодом 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_MODE", c.mode);
    auto r = Invoke(host_, "link_project", Json{{"projectId", "p1"}, {"name", ""}, {"folder", ""}});
    ASSERT_EQ(r.ok(), c.ok) << r.message();
    EXPECT_EQ(c.ok ? WriteJson(*r, JsonStyle::kCompact) : r.message(), c.out);
    // Empty name and folder still reach the sidecar as values.
    EXPECT_EQ(Args(),
              "link\n--id\np1\n--name\n\n--folder\n\n--transport-kest\nhttp://127.0.0.1:1\n");
  }
}

// The command line's exit status names the kind of failure; the page tells them apart by it.
TEST_F(CommandTable, SidecarExitStatusNamesTheKind) {
  struct Case {
    const char* mode;
    ErrorCode kind;
  };
  // For exitN the script strips the prefix and exits with N. 9 stands for a status without a kind
  // of its own, and killed makes the script send itself SIGKILL, so the signal decides and not a
  // code.
  const Case cases[] = {
      {"exit1", ErrorCode::kInternal},     {"exit2", ErrorCode::kInvalid},
      {"exit3", ErrorCode::kUnauthorized}, {"exit4", ErrorCode::kUnreachable},
      {"exit5", ErrorCode::kConflict},     {"exit6", ErrorCode::kNotFound},
      {"exit7", ErrorCode::kInvalid},      {"exit9", ErrorCode::kInternal},
      {"killed", ErrorCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_MODE", c.mode);
    auto r =
        Invoke(host_, "link_project", Json{{"projectId", "p1"}, {"name", "n"}, {"folder", "f"}});
    ASSERT_FALSE(r.ok());
    // Names are compared instead of enum values, so a failed check prints something readable.
    EXPECT_EQ(ErrorCodeName(r.error().code), std::string(ErrorCodeName(c.kind)));
  }
}

TEST(BridgeError, KindAndMessageAsJsonText) {
  struct Case {
    Error error;
    const char* text;
  };
  // The last two rows cover escaping: quotes and a newline are escaped by JSON, and the lone byte
  // FF, which is not UTF-8, comes out as the three bytes of U+FFFD.
  const Case cases[] = {
      {Err(ErrorCode::kUnauthorized, "нет токена"),
       R"({"kind":"unauthorized","message":"нет токена"})"},
      {Err(ErrorCode::kNotFound, "command x not found"),
       R"({"kind":"not_found","message":"command x not found"})"},
      {Err(ErrorCode::kInvalid, "say \"hi\"\n"), R"({"kind":"invalid","message":"say \"hi\"\n"})"},
      {Err(ErrorCode::kInternal, "bad \xff byte"),
       "{\"kind\":\"internal\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = BridgeErrorText(c.error);
    EXPECT_EQ(text, c.text);
    // Parsing the text back proves it is valid JSON even for the broken byte, and that only
    // LossyUtf8 changed the message.
    auto back = ParseJson(text, "bridge error");
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ((*back)["message"].get<std::string>(), LossyUtf8(c.error.message));
  }
}

TEST_F(CommandTable, ChooseFolderAsksTheWindow) {
  auto none = Invoke(host_, "choose_folder", Json::object());
  ASSERT_FALSE(none.ok()) << "no window to ask";
  EXPECT_EQ(none.error().code, ErrorCode::kInternal);

  // The callback captures answer by reference, so the reset further down turns the next call into
  // a cancelled dialog.
  std::optional<std::string> answer = "/home/u/проект";
  int asked = 0;
  host_.choose_folder = [&] {
    ++asked;
    return answer;
  };
  auto chosen = Invoke(host_, "choose_folder", Json::object());
  ASSERT_TRUE(chosen.ok()) << chosen.message();
  EXPECT_EQ(*chosen, "/home/u/проект");
  answer.reset();
  auto cancelled = Invoke(host_, "choose_folder", Json::object());
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a success with null, which the page can tell from the failure above, where no
  // chooser was set.
  EXPECT_TRUE(cancelled->is_null());
  // Two and not three: the first call of this test ran before the callback was set.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(FindCommand("choose_folder")->network) << "the chooser runs on the window's thread";
}

TEST_F(CommandTable, LinkProjectFailsWhenTheSidecarCannotBeInstalled) {
  host_.resource_dir = dir_.Sub("nowhere");
  auto r = Invoke(host_, "link_project", Json{{"projectId", "p"}, {"name", "n"}, {"folder", "f"}});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(r.message().rfind("read sidecar: ", 0), 0u) << r.message();
}

}  // namespace
}  // namespace kest::desktop
