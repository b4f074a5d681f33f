// init, link, where and the dispatcher, run as the real binary.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cli/common.h"
#include "cli/help.h"
#include "testing/testing.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::RunKest;

class LocalCommands : public testing::TempDirTest {
 protected:
  // The registry that init and link write and that the malformed-state test damages.
  std::string Reg() const { return Home() + "/registry.json"; }
};

TEST_F(LocalCommands, DispatcherUsageAndExitStatuses) {
  // The usage line lists every command of the help table, and comes after "unknown command".
  const std::string usage_line = UsageLine() + "\n";
  // Searching for each name keeps the usage line in step with the help table when a command is
  // added.
  for (const auto& c : Commands()) EXPECT_NE(usage_line.find(c.name), std::string::npos) << c.name;
  // Only the start of standard error is compared, since the flag list that follows "Usage of ..."
  // is longer than the row.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  } cases[] = {
      {{}, 2, usage_line},
      {{"frobnicate"}, 2, "kest-sync: unknown command \"frobnicate\"\n" + usage_line},
      {{"Init"}, 2, "kest-sync: unknown command \"Init\" (did you mean \"init\"?)\n" + usage_line},
      {{"init", "-bogus"}, 2, "flag provided but not defined: --bogus\nUsage of init:\n"},
      {{"link", "--folder"}, 2, "flag needs an argument: --folder\nUsage of link:\n"},
      {{"init", "-h"}, 0, "Usage of init:\n"},
      {{"link", "-help"}, 0, "Usage of link:\n"},
  };
  for (const auto& c : cases) {
    auto r = RunKest(c.args, Env());
    // The first row has no arguments, so there is no args[0] to use as a label.
    std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << label;
    // If the output is shorter than the prefix, substr returns what there is and the comparison
    // fails with the full text shown.
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  // enroll is dispatched though the usage line leaves it out.
  auto r = RunKest({"enroll", "-h"}, Env());
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same idiom is used for error prefixes below.
  EXPECT_NE(r.err.rfind("usage: kest-sync", 0), 0u) << r.err;
}

TEST_F(LocalCommands, InitPrintsAndWritesState) {
  auto r = RunKest({"init", "--tenant", "acme", "-device=mac <1>"}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string dev = ReadAll(Home() + "/device.json");
  // 14 is the length of the text searched for, from its opening quote through the quote before the
  // value, and the id itself is 36 characters.
  std::string id = dev.substr(dev.find("\"device_id\": \"") + 14, 36);
  EXPECT_EQ(r.out, "initialized: tenant=\"acme\" device=\"mac <1>\" device_id=" + id +
                       "\n  registry: " + Reg() + "\n");
  // Before the first link "projects" is null, not an empty list, so readers of the registry must
  // accept both.
  EXPECT_EQ(ReadAll(Reg()),
            "{\n  \"tenant\": \"acme\",\n  \"device\": \"mac \\u003c1\\u003e\",\n  \"projects\": "
            "null\n}");
  EXPECT_EQ(dev, "{\n  \"device_id\": \"" + id + "\",\n  \"name\": \"mac \\u003c1\\u003e\"\n}");

  // A second init keeps the id and changes only what it was given.
  auto r2 = RunKest({"init", "-tenant", "other"}, Env());
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_EQ(r2.out, "initialized: tenant=\"other\" device=\"mac <1>\" device_id=" + id +
                        "\n  registry: " + Reg() + "\n");
  // Equal bytes show that both the id and the name survive an init that gives only a tenant.
  EXPECT_EQ(ReadAll(Home() + "/device.json"), dev);
}

TEST_F(LocalCommands, InitWithoutDeviceNameUsesHostName) {
  auto r = RunKest({"init"}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string dev = ReadAll(Home() + "/device.json");
  // The host name differs between machines, so the test can only require that the name is not
  // empty.
  EXPECT_EQ(dev.find("\"name\": \"\""), std::string::npos) << dev;  // host name recorded
}

// Works out the expected local directory name apart from the binary: every character that is not a
// letter or digit becomes "-", so "/w/app_v2.1" gives "-w-app-v2-1". It goes byte by byte, hence
// ASCII paths only. The cast is needed because isalnum is undefined for negative char values.
std::string Enc(const std::string& ascii_path) {
  std::string out = ascii_path;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return out;
}

// Returns the 36 characters after the field's opening quote, or "" when the marker has no such
// field. A shorter id brings some of the text after it along, so a caller that expects one must
// cut the result.
std::string MarkerId(const std::string& folder) {
  std::string marker = ReadAll(folder + "/.kest/project.json");
  auto pos = marker.find("\"project_id\": \"");
  return pos == std::string::npos ? "" : marker.substr(pos + 15, 36);
}

TEST_F(LocalCommands, LinkReusesMarkerAndReplacesInPlace) {
  std::string w = dir_.Sub("work");
  ASSERT_TRUE(MkdirAll(w + "/app_v2.1").ok());
  ASSERT_TRUE(MkdirAll(w + "/other").ok());
  auto r = RunKest({"link", "--folder", w + "/app_v2.1", "--transport-kest", "http://srv:1///",
                    "--token", "tok"},
                   Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = MarkerId(w + "/app_v2.1");
  EXPECT_EQ(ReadAll(w + "/app_v2.1/.kest/project.json"),
            "{\n  \"schema\": \"kest.project/v0\",\n  \"project_id\": \"" + id +
                "\",\n  \"name\": \"app_v2.1\",\n  \"tenant\": \"\",\n  \"created\": \"\"\n}");
  // Other users may read the marker. Its full text, compared above, does not contain the token
  // given to link.
  EXPECT_EQ(testing::FileMode(w + "/app_v2.1/.kest/project.json"), 0644);
  EXPECT_EQ(r.out, "linked \"app_v2.1\"\n  id:        " + id + "\n  folder:    " + w +
                       "/app_v2.1\n  transport: kest http://srv:1\n  local dir: " + ClaudeDir() +
                       "/" + Enc(w + "/app_v2.1") + "\n");

  // A second project, linked from its own directory with a relative folder and a token that is
  // dropped because the transport is not kest.
  auto r2 =
      RunKest({"link", "-token", "t", "-transport-folder", "/shared"}, Env(), "", w + "/other");
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  // This id was generated by the link, so it is read back from the marker to find the entry in the
  // registry later.
  std::string other = MarkerId(w + "/other");
  EXPECT_NE(r2.out.find("  transport: folder /shared\n"), std::string::npos) << r2.out;

  // Re-linking the first folder reuses its marker's id and replaces the entry in place.
  auto r3 = RunKest({"link", "-folder", w + "/app_v2.1", "-name", "renamed"}, Env());
  ASSERT_EQ(r3.exit_code, 0) << r3.err;
  EXPECT_EQ(MarkerId(w + "/app_v2.1"), id);
  // Linking without a transport flag does not keep the earlier kest address: the entry becomes
  // local. The space before the line end is there because local has no address to print.
  EXPECT_NE(r3.out.find("  transport: local \n"), std::string::npos) << r3.out;
  std::string reg = ReadAll(Reg());
  // The first project still comes before the second in the file, which would not hold if the entry
  // had been removed and added at the end.
  EXPECT_LT(reg.find("\"renamed\""), reg.find(other)) << reg;
  // No token is left anywhere: the first went with the replaced entry, and the second was dropped
  // when its folder was linked.
  EXPECT_EQ(reg.find("\"token\""), std::string::npos) << reg;

  // An explicit id wins over the marker.
  auto r4 = RunKest({"link", "-folder", w + "/other", "-id", "fixed-id"}, Env());
  ASSERT_EQ(r4.exit_code, 0) << r4.err;
  // "fixed-id" has 8 characters and MarkerId returns up to 36, so only the first 8 are compared.
  EXPECT_EQ(MarkerId(w + "/other").substr(0, 8), "fixed-id");
}

TEST_F(LocalCommands, LinkWithBrokenMarkerMakesNewId) {
  std::string f = dir_.Sub("broken");
  testing::WriteAll(f + "/.kest/project.json", "{oops");
  auto r = RunKest({"link", "-folder", f}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // MarkerId gives "" when the field is absent, so this length also shows that the broken marker
  // was replaced by a readable one.
  EXPECT_EQ(MarkerId(f).size(), 36u);
}

TEST_F(LocalCommands, WherePrintsMapping) {
  // The space tests both forms of the name: it becomes "-" in the encoded directory but stays in
  // the project name "a b".
  std::string f = dir_.Sub("w/a b");
  ASSERT_TRUE(MkdirAll(f).ok());
  auto r = RunKest({"where", f}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An unlinked folder is a normal answer with status 0, not an error.
  EXPECT_EQ(r.out, "abs:      " + f + "\nenc-cwd:  " + Enc(f) + "\nlocal:    " + ClaudeDir() + "/" +
                       Enc(f) + "\nproject:  <none> (.kest/project.json not found)\n");
  ASSERT_EQ(RunKest({"link", "-folder", f, "-id", "pid"}, Env()).exit_code, 0);
  auto r3 = RunKest({"where"}, Env(), "", f);
  ASSERT_EQ(r3.exit_code, 0) << r3.err;
  EXPECT_NE(r3.out.find("project:  pid (a b)\n"), std::string::npos) << r3.out;
  // The argument is taken as the folder even when it begins with "-".
  auto r4 = RunKest({"where", "-x"}, Env(), "", f);
  EXPECT_EQ(r4.exit_code, 0);
  EXPECT_NE(r4.out.find("abs:      " + f + "/-x\n"), std::string::npos) << r4.out;
}

TEST_F(LocalCommands, MalformedStateFailsWithoutTouchingIt) {
  testing::WriteAll(Reg(), "{\"projects\": [");
  // Both commands would normally rewrite the registry. With one they cannot parse they must stop
  // with status 1 and keep its bytes, or the user's project list would be lost.
  for (auto args : std::vector<std::vector<std::string>>{{"init"}, {"link", "-folder", "/tmp"}}) {
    auto r = RunKest(args, Env());
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err.rfind("error: " + Reg() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(ReadAll(Reg()), "{\"projects\": [");
  }
  // With the broken registry gone, the next failure can only come from device.json.
  std::remove(Reg().c_str());
  // This is well-formed JSON but not an object, which gives status 7, while the cut-off registry
  // above gave 1.
  testing::WriteAll(Home() + "/device.json", "[1,2]");
  auto r = RunKest({"init"}, Env());
  EXPECT_EQ(r.exit_code, 7);  // a malformed record
  EXPECT_EQ(r.err.rfind("error: " + Home() + "/device.json: ", 0), 0u) << r.err;
  EXPECT_EQ(ReadAll(Home() + "/device.json"), "[1,2]");
}

TEST(CountJSONL, CountsOnlyTranscriptFiles) {
  testing::TempDir d;
  // Only "a.jsonl" and ".jsonl" end in the suffix, so the count is 2. The directory named
  // dir.jsonl and the file inside sub, both added below, must not raise it.
  for (std::string f : {"a.jsonl", ".jsonl", "b.json", "c.jsonl.tmp", "jsonl"})
    testing::WriteAll(d.Sub(f), "{}");
  ASSERT_TRUE(MkdirAll(d.Sub("dir.jsonl")).ok());
  ASSERT_TRUE(MkdirAll(d.Sub("sub")).ok());
  testing::WriteAll(d.Sub("sub/x.jsonl"), "{}");
  EXPECT_EQ(countJSONL(d.path()), 2);
  // A directory that does not exist counts as empty rather than failing.
  EXPECT_EQ(countJSONL(d.Sub("missing")), 0);
}

TEST(TakePositional, SplitsLeadingPath) {
  // Only a first argument without a leading dash is taken as the path. Otherwise the path is ""
  // and the arguments come back untouched, even if a path stands later among them.
  EXPECT_EQ(takePositional({"p", "-x"}), std::make_pair(std::string("p"), Args{"-x"}));
  EXPECT_EQ(takePositional({"-x", "p"}), std::make_pair(std::string(""), Args{"-x", "p"}));
  EXPECT_EQ(takePositional({}), std::make_pair(std::string(""), Args{}));
}

}  // namespace
}  // namespace kest::cli

namespace kest::cli {
namespace {

TEST_F(LocalCommands, HelpVersionAndCommandHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string out_has;  // on standard output
  } cases[] = {
      {{"help"}, "  install-hooks  write (or with --uninstall remove)"},
      {{"--help"}, "\ncommands:\n  init "},
      {{"-h"}, "  revoke         revoke a device"},
      {{"version"}, "kest-sync 0.1.0 ("},
      {{"--version"}, "kest-sync 0.1.0 ("},
  };
  for (const auto& c : cases) {
    auto r = RunKest(c.args, Env());
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    // General help and the version go to standard output with nothing on standard error. Help for
    // a single command, checked below, goes to standard error.
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  // Every command help lists answers its own --help with its synopsis, and exits 0 without
  // doing anything.
  for (const auto& cmd : Commands()) {
    // These two are covered by the table above and answer on standard output, so the check below
    // does not fit them.
    if (cmd.name == "help" || cmd.name == "version") continue;
    auto r = RunKest({cmd.name, "--help"}, Env());
    EXPECT_EQ(r.exit_code, 0) << cmd.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("Usage of " + cmd.name + ":\n  kest-sync " + cmd.synopsis + "\n", 0), 0u)
        << cmd.name << ": " << r.err;
  }
  auto revoke = RunKest({"revoke", "--help"}, Env());
  EXPECT_NE(revoke.err.find("    <device-id>  the id shown by `kest-sync devices`\n"),
            std::string::npos)
      << revoke.err;
  // This stands last so that it covers every run above.
  EXPECT_FALSE(PathExists(Home())) << "help wrote nothing";
}

}  // namespace
}  // namespace kest::cli
