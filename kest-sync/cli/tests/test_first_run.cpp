// A newcomer's first runs, on two homes and a sync server over TLS on loopback: each mistake gets
// its exit status and a message that names the fix, a failed run leaves the home as it found it,
// secrets stay off command lines, a revoked device joins again as a new one, and status says
// what the server says.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "testing/fake_server.h"
#include "testing/live_server.h"
#include "testing/tlscert.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// The server gets this value through its environment and the admin commands through a file. It is
// distinctive enough to search for in output that must not show it.
const char kAdminToken[] = "admin-secret-0123456789";

// Every path under dir, relative to it: what a failed run must leave as it was.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // A std::function because the lambda calls itself, which a lambda held in auto could not do by
  // its own name.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                         const std::string& rel) {
    DIR* d = ::opendir(abs.c_str());
    // This ends the recursion: opendir fails on a regular file, so walk can be called on every
    // entry without asking its type first. A missing dir gives an empty set in the same way.
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Directories are listed as well as files: a home holding .kest/device.json gives ".kest"
      // and ".kest/device.json". Names are recorded, not contents.
      out.insert(rel + name);
      walk(abs + "/" + name, rel + name + "/");
    }
    ::closedir(d);
  };
  walk(dir, "");
  return out;
}

// One computer as the tests see it: a home directory and the environment that confines the binary
// to it. The root must be set before any method is used, since each path is built from it.
struct Box {
  std::string root;
  std::string Kest() const { return root + "/.kest"; }
  std::map<std::string, std::string> Env() const {
    // The blank entries keep settings of the shell that runs the tests from standing in for a
    // flag, which would turn an expected failure into a success.
    return {{"HOME", root},
            {"KEST_HOME", Kest()},
            {"KEST_CLAUDE_DIR", root + "/.claude/projects"},
            {"KEST_SERVER", ""},
            {"KEST_TOKEN", ""},
            {"KEST_PAIRING", ""},
            {"http_proxy", ""},
            {"KEST_SERVE_TOKEN", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args, const std::string& in = "",
                          const std::map<std::string, std::string>& extra = {}) const {
    auto env = Env();
    // Entries in extra are assigned last, so they replace those of Env(): this is how a test sets
    // KEST_PAIRING or http_proxy for one run.
    for (const auto& [k, v] : extra) env[k] = v;
    return testing::RunKest(args, env, in);
  }
  // Read from the file at each call, so the answer changes after a new enrolment; a caller that
  // needs the old id must keep it. Empty when the file does not parse or has no device_id.
  std::string DeviceID() const {
    auto j = ParseJson(ReadAll(Kest() + "/device.json"), "device.json");
    return j.ok() ? j->value("device_id", "") : "";
  }
};

// Fixture with one real TLS server and three separate homes for each test: admin_ mints pairing
// strings and revokes devices, while a_ and b_ play the newcomers who enrol with them.
class FirstRun : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(MkdirAll(dir_.Sub("tls")).ok());
    auto cert = testing::MakeSelfSignedCert(dir_.Sub("tls"));
    ASSERT_TRUE(cert.ok()) << cert.message();
    cert_ = *cert;
    // The certificate has to exist before the server starts with it. Port 0 lets the kernel choose
    // a free port, so the tests take the address from srv_.base() and never write it out.
    ASSERT_TRUE(srv_.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("serve-store"), "--tenant",
                            "acme", "--tls-cert", cert_.cert_file, "--tls-key", cert_.key_file},
                           {{"KEST_SERVE_TOKEN", kAdminToken}}))
        << srv_.line();
    admin_.root = dir_.Sub("admin");
    a_.root = dir_.Sub("a");
    b_.root = dir_.Sub("b");
    for (const Box* h : {&admin_, &a_, &b_}) ASSERT_TRUE(MkdirAll(h->root).ok());
    token_file_ = dir_.Sub("admin.token");
    WriteAll(token_file_, std::string(kAdminToken) + "\n");
    // Owner-only, because secret files that others may read are refused, as the loose pairing file
    // in the first test shows.
    ASSERT_EQ(::chmod(token_file_.c_str(), 0600), 0);
  }

  // A fresh pairing string, minted with the admin token read from its file.
  std::string Pairing() {
    // Checks use EXPECT here because gtest's ASSERT macros cannot be used in a function that
    // returns a value. On failure the result may be empty, and the enrolment that uses it then
    // fails too.
    auto r = admin_.Run({"pair", "--server", srv_.base(), "--ca-file", cert_.cert_file,
                         "--admin-token-file", token_file_, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto j = ParseJson(r.out, "pair");
    return j.ok() ? j->value("pairing", "") : "";
  }

  // Enrols h with a pairing string on standard input.
  testing::ProcResult Enroll(const Box& h, const std::string& pairing,
                             const std::vector<std::string>& extra = {}) {
    // The "-" makes the command read the pairing string from standard input, so it never appears
    // among the arguments. The caller passes --ca-file through extra when the home does not yet
    // trust the server's certificate.
    std::vector<std::string> args = {"enroll", "--server", srv_.base(), "--code-file", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.Run(args, pairing + "\n");
  }

  testing::TlsCert cert_;
  testing::LiveServer srv_;
  Box admin_, a_, b_;
  std::string token_file_;
};

TEST_F(FirstRun, MistakesAreRefusedWithTheFixAndLeaveNothingBehind) {
  // Two strings with different fates: this one is spent by a_ so that the last case can offer a
  // used one, while fresh goes through the failing cases and must still be good at the end.
  std::string used = Pairing();
  auto first = Enroll(a_, used, {"--ca-file", cert_.cert_file, "--name", "laptop-a"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "") << "the safe form warns of nothing";
  std::string fresh = Pairing();
  std::string loose = dir_.Sub("loose.txt");
  WriteAll(loose, fresh + "\n");
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  int closed;
  {
    // The fake server is there to get a port number. It is destroyed at the end of the block, so
    // connections to that port are then refused.
    testing::FakeServer gone([](const testing::FakeRequest&) { return testing::FakeReply(); });
    closed = gone.port();
  }
  const std::string closed_url = "https://127.0.0.1:" + std::to_string(closed);
  // Any plain http request of the binary would have to pass this proxy: none may.
  testing::FakeServer proxy([](const testing::FakeRequest&) { return testing::FakeReply(); });
  const std::string host_port = srv_.base().substr(8);

  // The exit status tells the classes of mistake apart: 2 for a wrong command line, 7 for a value
  // that is refused, 6 for something missing, 4 for a server that cannot be reached or trusted, 3
  // for a refused pairing string. Each text in says must occur somewhere in standard error.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    int exit_code;
    std::vector<std::string> says;  // on standard error
  } cases[] = {
      {"mistyped command",
       {"stauts"},
       "",
       2,
       {"unknown command \"stauts\" (did you mean \"status\"?)\nusage: kest-sync <", "|pair|",
        "|enroll|", "|devices|", "|revoke|", "|conflicts|", "|version|help> [flags]"}},
      {"help of no command", {"help", "nonexistent"}, "", 2, {"unknown command \"nonexistent\""}},
      {"extra argument", {"status", "extra"}, "", 2, {"unexpected argument \"extra\""}},
      {"a flag where takes none", {"where", "--json"}, "", 2, {"not defined: --json"}},
      {"negative duration",
       {"pair", "--ttl", "-5m"},
       "",
       2,
       {"--ttl: a duration cannot be negative"}},
      {"missing folder", {"add-folder", dir_.Sub("nonexistent")}, "", 6, {"no such folder"}},
      {"address without a scheme",
       {"enroll", "--server", host_port, "--code-file", "-"},
       fresh,
       7,
       {"not an http:// or https:// URL (write the scheme, e.g. https://" + host_port}},
      {"certificate not trusted",
       {"enroll", "--server", srv_.base(), "--code-file", "-"},
       fresh,
       4,
       {"certificate not trusted", "--ca-file", "KEST_FINGERPRINT"}},
      {"server not running",
       {"enroll", "--server", closed_url, "--code-file", "-"},
       fresh,
       4,
       {"connection refused by 127.0.0.1:" + std::to_string(closed)}},
      {"plain http to another machine",
       {"enroll", "--server", "http://10.255.255.1:8470", "--code-file", "-"},
       fresh,
       7,
       {"refusing to send a token or pairing code over plain http to 10.255.255.1",
        "--insecure-http"}},
      {"pairing file others may read",
       {"enroll", "--server", srv_.base(), "--ca-file", cert_.cert_file, "--code-file", loose},
       "",
       7,
       {"other users may read it (mode 0644): chmod 600 " + loose}},
      {"pairing string already used",
       {"enroll", "--server", srv_.base(), "--ca-file", cert_.cert_file, "--code-file", "-"},
       used,
       3,
       {"invalid or expired pairing code"}},
  };
  // Taken once, before the first case. All cases run in b_'s home, so a file left by one of them
  // fails that case and those after it.
  const std::set<std::string> before = Tree(b_.root);
  for (const auto& c : cases) {
    // The newline ends the pairing string as an enrolment from standard input would have it; cases
    // without input get an empty line.
    auto r = b_.Run(c.args, c.in + "\n", {{"http_proxy", proxy.Base()}});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    for (const auto& s : c.says)
      EXPECT_NE(r.err.find(s), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(Tree(b_.root), before) << c.name << ": a file was left in the home";
    // The first 9 characters are the short code before the dot, as "ABCD-EFGH" in
    // "ABCD-EFGH.aaaa". Looking for that part alone also catches a message that shows the string
    // cut short.
    EXPECT_EQ(r.err.find(fresh.substr(0, 9)), std::string::npos) << c.name << ": " << r.err;
  }
  // This covers the plain http case as well: the refusal has to come before any connection is
  // opened, not after the string was sent.
  EXPECT_EQ(proxy.Connections(), 0);

  // After all that, the unused pairing string still enrols b.
  auto ok = Enroll(b_, fresh, {"--ca-file", cert_.cert_file});
  // Success here shows that no failed run spent the string, including the ones that offered it to
  // an address or certificate that was refused.
  EXPECT_EQ(ok.exit_code, 0) << ok.err;

  // help <command> is the command's own help; flags are written with two dashes.
  auto help = b_.Run({"help", "push"});
  // Asked-for help exits with 0 though it is printed on standard error; help for an unknown
  // command gave 2 above.
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("Usage of push:\n  kest-sync push [flags]\n"), std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("\n  --verbose\n"), std::string::npos) << help.err;
}

TEST_F(FirstRun, SecretsInArgumentsStillWorkButWarnOnce) {
  std::string pairing = Pairing();
  auto r =
      b_.Run({"enroll", "--server", srv_.base(), "--ca-file", cert_.cert_file, "--code", pairing});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as a whole, not searched: a second copy of the warning, or any other line, would fail
  // the test.
  EXPECT_EQ(r.err,
            "warning: --code shows the pairing string to every user of this computer (ps); use "
            "--code-file or KEST_PAIRING instead\n");
  // The environment is this user's only: no warning.
  auto viaenv = a_.Run({"enroll", "--server", srv_.base(), "--ca-file", cert_.cert_file}, "",
                       {{"KEST_PAIRING", Pairing()}});
  // A different home from the one above, since a device that is already enrolled leaves a new
  // pairing string unused and would not test the variable.
  ASSERT_EQ(viaenv.exit_code, 0) << viaenv.err;
  EXPECT_EQ(viaenv.err, "");

  auto listed = admin_.Run({"devices", "--server", srv_.base(), "--ca-file", cert_.cert_file,
                            "--admin-token", kAdminToken});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.err.find("warning: --admin-token shows the admin token"), std::string::npos);
  // The warning may name the flag, but the list of devices must not repeat the token.
  EXPECT_EQ(listed.out.find(kAdminToken), std::string::npos);
  auto both = admin_.Run({"devices", "--server", srv_.base(), "--admin-token", "x",
                          "--admin-token-file", token_file_});
  // Giving the token twice is refused with 7, the status for an invalid value, and not with the 2
  // of a usage error.
  EXPECT_EQ(both.exit_code, 7);
  EXPECT_NE(both.err.find("not both"), std::string::npos) << both.err;
}

TEST_F(FirstRun, RevokedDeviceJoinsAgainAndStatusSaysWhatTheServerSays) {
  auto e = Enroll(a_, Pairing(), {"--ca-file", cert_.cert_file, "--name", "laptop-a"});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  // Kept now, because enrolling again after the revocation replaces the id in device.json.
  const std::string old_id = a_.DeviceID();
  std::string folder = dir_.Sub("work/app");
  ASSERT_TRUE(MkdirAll(folder).ok());
  ASSERT_EQ(a_.Run({"link", "--id", "proj", "--name", "app", "--folder", folder, "--transport-kest",
                    srv_.base()})
                .exit_code,
            0);
  // ChatIn puts each chat under the assistant's directory of a_, in the place that belongs to the
  // linked folder, where push looks for it.
  for (const char* sid : {"s1", "s2"}) ChatIn(a_.root + "/.claude/projects", folder, sid);

  // The summary counts chats and files; names only when asked for.
  auto push = a_.Run({"push"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  // Each chat is stored as two files, its .jsonl and its .thread.json, so s1 and s2 make 4 files.
  EXPECT_EQ(push.out, "[push] app              2 chat(s), 4 file(s)\n");
  ChatIn(a_.root + "/.claude/projects", folder, "s3");
  auto verbose = a_.Run({"push", "--verbose"});
  // Only s3 is new since the last push. The unchanged s1 and s2 are neither sent nor counted,
  // which leaves 1 chat and its 2 files.
  EXPECT_EQ(verbose.out, "[push] app              1 chat(s), 2 file(s): s3.jsonl s3.thread.json\n");

  auto st = a_.Run({"status"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_TRUE(StartsWith(st.out, "tenant=\"acme\" device=\"laptop-a\" device_id=" + old_id + "\n"))
      << st.out;
  EXPECT_NE(st.out.find("  login:     enrolled with " + srv_.base() + "\n"), std::string::npos)
      << st.out;
  // Chats on both sides, counted the same way.
  EXPECT_NE(st.out.find(" (3 sessions)\n    transport=kest " + srv_.base() + " (remote 3)\n"),
            std::string::npos)
      << st.out;

  // The revocation is made from the admin's home and changes nothing in a_'s files. The device
  // finds out when its next status asks the server.
  auto rv = admin_.Run({"revoke", old_id, "--server", srv_.base(), "--ca-file", cert_.cert_file,
                        "--admin-token-file", token_file_});
  ASSERT_EQ(rv.exit_code, 0) << rv.err;
  st = a_.Run({"status"});
  EXPECT_NE(st.out.find("  login:     refused by " + srv_.base() +
                        ": this device was revoked or is unknown there"),
            std::string::npos)
      << st.out;
  // The project has its own line: its remote count needs the same login, so it fails along with
  // it.
  EXPECT_NE(st.out.find("    error: "), std::string::npos) << st.out;

  // A new pairing string brings the computer back as a new device; the old id stays revoked.
  auto again = Enroll(a_, Pairing());
  // No --ca-file was passed this time: the home kept what it needs to trust the server from its
  // first enrolment. In a fresh home the same command ends with "certificate not trusted".
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The new id must differ from old_id, as the server goes on refusing the old one.
  const std::string new_id = a_.DeviceID();
  EXPECT_NE(new_id, old_id);
  EXPECT_TRUE(StartsWith(again.out, "this computer's device " + old_id +
                                        " was revoked on the server and stays revoked; enrolled "
                                        "again as a new device\n"))
      << again.out;
  EXPECT_NE(again.out.find("device_id=" + new_id), std::string::npos) << again.out;
  st = a_.Run({"status"});
  EXPECT_NE(st.out.find("  login:     enrolled with "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("device_id=" + new_id), std::string::npos) << st.out;

  // Enrolling an enrolled device (start.sh run again) spends no code: b can use it after.
  std::string spare = Pairing();
  // The string is valid and unspent, and the device is in good standing, so the command has to
  // stop before it redeems the string. That b_ can enrol with it below proves that it did.
  auto twice = Enroll(a_, spare);
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(twice.out, "already enrolled with " + srv_.base() + " as " + new_id +
                           "; the pairing string was not used\n");
  EXPECT_EQ(Enroll(b_, spare, {"--ca-file", cert_.cert_file}).exit_code, 0);

  // With the server gone, status says so and why, for the login and for the project.
  srv_.Stop();
  st = a_.Run({"status"});
  // Status reports an unreachable server as a finding and still exits with 0, unlike enroll, which
  // fails with 4 for the same cause.
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.out.find("  login:     unknown, the server is unreachable: "), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("connection refused by 127.0.0.1:"), std::string::npos) << st.out;
  // The count is "unknown" and not 0, so an unreachable store cannot be mistaken for an empty one.
  EXPECT_NE(st.out.find("(remote unknown)\n    error: "), std::string::npos) << st.out;
}

// start.sh hands the pairing string over without a command line: a stand-in kest-sync records
// every command line it is given, and how the pairing string reached it.
TEST_F(FirstRun, StartScriptKeepsThePairingStringOffCommandLines) {
  const std::string bin = dir_.Sub("fake/kest-sync");
  const std::string log = dir_.Sub("argv.log");
  const std::string got = dir_.Sub("pairing.got");
  // Every call adds its arguments to the log as one line. For enroll the script also saves
  // KEST_PAIRING from its environment, which shows by which way the string came. No call contacts
  // a server, so the string need not be a real one.
  WriteAll(bin,
           "#!/bin/sh\n"
           "printf '%s\\n' \"$*\" >>\"$FAKE_LOG\"\n"
           "case \"$1\" in\n"
           "  enroll) printf '%s' \"$KEST_PAIRING\" >\"$FAKE_GOT\" ;;\n"
           "  daemon) exit 3 ;;\n"  // stops start.sh before it waits for a daemon
           "esac\n"
           "exit 0\n");
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  // A user service manager that answers, so the daemon is started through kest-sync itself.
  const std::string sysctl = dir_.Sub("fakebin/systemctl");
  WriteAll(sysctl, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(sysctl.c_str(), 0755), 0);
  const std::string script = testing::TestData("../scripts/start.sh");
  // Shaped like a real pairing string, a short code, a dot and a long tail, with a beginning that
  // is easy to search for in logs and messages.
  const std::string pairing = "ABCD-EFGH." + std::string(64, 'a');
  std::string ca = dir_.Sub("server-ca.pem");
  WriteAll(ca, ReadAll(cert_.cert_file));

  auto run = [&](const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = {{"HOME", b_.root},
                                              {"KEST_HOME", b_.Kest()},
                                              {"KEST_START_BIN", bin},
                                              {"FAKE_LOG", log},
                                              {"FAKE_GOT", got},
                                              {"KEST_LISTEN", ""},
                                              {"KEST_FINGERPRINT", ""},
                                              {"KEST_CA_FILE", ""},
                                              {"KEST_PAIRING", ""},
                                              {"KEST_SERVER", ""},
                                              {"PATH", dir_.Sub("fakebin") + ":" + GetEnv("PATH")}};
    for (const auto& [k, v] : extra) env[k] = v;
    return testing::RunProcess({"/bin/bash", script}, env);
  };
  auto r = run({{"KEST_SERVER", srv_.base()}, {"KEST_PAIRING", pairing}, {"KEST_CA_FILE", ca}});
  EXPECT_NE(r.exit_code, 0) << "the stand-in daemon does not start";
  std::string lines = ReadAll(log);
  // The newline right after the certificate's path matters: it shows that the command line ends
  // there, with no further flag that could carry the string.
  EXPECT_NE(lines.find("enroll --server " + srv_.base() + " --ca-file " + ca + "\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("ABCD-EFGH"), std::string::npos) << lines;
  EXPECT_EQ(ReadAll(got), pairing);
  EXPECT_EQ(r.out.find("Kest runs on this machine."), std::string::npos) << r.out;

  // What start.sh refuses before it builds or runs anything.
  struct Case {
    // Three settings that cannot work: a fingerprint for a server without TLS, plain http to a
    // host that is not this machine, and an address with no scheme. The first uses loopback, where
    // plain http itself is no reason to refuse.
    std::map<std::string, std::string> env;
    std::string says;
  } refusals[] = {
      {{{"KEST_SERVER", "http://127.0.0.1:8470"},
        {"KEST_PAIRING", pairing},
        {"KEST_FINGERPRINT", "AB:CD"}},
       "KEST_FINGERPRINT and KEST_CA_FILE check an https server"},
      {{{"KEST_SERVER", "http://first-host:8470"}, {"KEST_PAIRING", pairing}},
       "is plain http to another machine"},
      {{{"KEST_SERVER", "first-host:8470"}, {"KEST_PAIRING", pairing}},
       "KEST_SERVER must begin with https://"},
  };
  for (const auto& c : refusals) {
    ::unlink(log.c_str());
    // The log of the run before was removed just above, so if the file exists afterwards, this
    // very run called kest-sync.
    auto rr = run(c.env);
    EXPECT_EQ(rr.exit_code, 1) << c.says;
    EXPECT_NE(rr.err.find(c.says), std::string::npos) << rr.err;
    // The refusal names the setting at fault but must not print the pairing string that was set
    // beside it.
    EXPECT_EQ(rr.err.find("ABCD-EFGH"), std::string::npos) << rr.err;
    EXPECT_FALSE(PathExists(log)) << c.says << ": kest-sync was run";
  }
}

}  // namespace
}  // namespace kest::cli
