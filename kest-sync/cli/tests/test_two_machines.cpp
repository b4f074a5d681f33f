// Two homes acting as two computers and a sync server over HTTPS with a self-signed certificate:
// pairing from the command line, enrolment through the CA file, a chat carried by the hooks,
// revocation, and the inputs that must fail without writing anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "testing/fake_server.h"
#include "testing/live_server.h"
#include "testing/tlscert.h"

namespace kest::cli {
namespace {

using testing::ReadAll;
using testing::WriteAll;

const char kAdminToken[] = "admin-secret-two-machines";

struct Machine {
  std::string root;
  std::string Kest() const { return root + "/.kest"; }
  std::string Claude() const { return root + "/.claude/projects"; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},      {"KEST_HOME", Kest()}, {"KEST_CLAUDE_DIR", Claude()},
            {"KEST_SERVER", ""}, {"KEST_TOKEN", ""},    {"KEST_SERVE_TOKEN", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args, const std::string& in = "") const {
    return testing::RunKest(args, Env(), in);
  }
  std::string DeviceID() const {
    auto j = ParseJson(ReadAll(Kest() + "/device.json"), "device.json");
    return j.ok() ? (*j)["device_id"].get<std::string>() : "";
  }
  // Runs the hook as the assistant does: the event on standard input.
  testing::ProcResult Hook(const std::string& action, const std::string& sid,
                           const std::string& cwd) const {
    return Run({"hook", action}, "{\"session_id\":\"" + sid + "\",\"cwd\":\"" + cwd +
                                     "\",\"hook_event_name\":\"x\"}");
  }
};

class TwoMachines : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(MkdirAll(dir_.Sub("tls")).ok());
    auto cert = testing::MakeSelfSignedCert(dir_.Sub("tls"));
    ASSERT_TRUE(cert.ok()) << cert.message();
    cert_ = *cert;
    ASSERT_TRUE(srv_.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("serve-store"), "--tenant",
                            "acme", "--tls-cert", cert_.cert_file, "--tls-key", cert_.key_file},
                           {{"KEST_SERVE_TOKEN", kAdminToken}}))
        << srv_.line();
    ASSERT_TRUE(StartsWith(srv_.base(), "https://")) << srv_.line();
    first_.root = dir_.Sub("first");
    second_.root = dir_.Sub("second");
    folder_ = dir_.Sub("work/app");
    // The first machine runs the server: its admin token sits where start.sh keeps it.
    WriteAll(first_.Kest() + "/serve.env", std::string("KEST_SERVE_TOKEN=") + kAdminToken + "\n");
  }

  // A fresh pairing string minted on the first machine.
  std::string Pair(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"pair", "--server", srv_.base(), "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = first_.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto j = ParseJson(r.out, "pair");
    if (!j.ok()) return "";
    return (*j)["pairing"].get<std::string>();
  }

  // Nothing of an enrolment is left in a home after a refused one.
  void ExpectNothingWritten(const Machine& m, const std::string& what) {
    for (const char* f : {"token", "server.json", "server-ca.pem", "tenant.key"})
      EXPECT_FALSE(PathExists(m.Kest() + "/" + f)) << what << ": " << f;
  }

  testing::TlsCert cert_;
  testing::LiveServer srv_;
  Machine first_, second_;
  std::string folder_;
};

TEST_F(TwoMachines, PairEnrolSyncThroughHooksAndRevoke) {
  // The first machine enrols itself, trusting the server's certificate by its file.
  auto e1 = first_.Run({"enroll", "--code", Pair({"--ca-file", cert_.cert_file}), "--server",
                        srv_.base(), "--ca-file", cert_.cert_file, "--name", "first"});
  ASSERT_EQ(e1.exit_code, 0) << e1.err;

  // From now on the kept certificate is used: pair prints the string and the other machine's
  // command.
  auto shown = first_.Run({"pair"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out.find(kAdminToken), std::string::npos);
  EXPECT_NE(shown.out.find("kest-sync enroll --server " + srv_.base() + " --code-file -"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find(" --ca-file server-ca.pem"), std::string::npos) << shown.out;
  std::string pairing = shown.out.substr(16, shown.out.find('\n') - 16);
  ASSERT_TRUE(StartsWith(shown.out, "pairing string: ")) << shown.out;

  // The second machine got the certificate file alongside the pairing string.
  std::string copied = second_.root + "/server-ca.pem";
  WriteAll(copied, ReadAll(cert_.cert_file));
  auto e2 = second_.Run({"enroll", "--code", pairing, "--server", srv_.base(), "--ca-file", copied,
                         "--name", "second"});
  ASSERT_EQ(e2.exit_code, 0) << e2.err;
  EXPECT_EQ(ReadAll(second_.Kest() + "/tenant.key"), ReadAll(first_.Kest() + "/tenant.key"));
  EXPECT_EQ(ReadAll(second_.Kest() + "/server-ca.pem"), ReadAll(cert_.cert_file));
  ::unlink(copied.c_str());  // the kept copy is what counts

  // The second machine holds no admin token: its own device token mints the next code, which
  // carries the same tenant key.
  auto by_device = second_.Run({"pair", "--json"});
  ASSERT_EQ(by_device.exit_code, 0) << by_device.err;
  auto minted = ParseJson(by_device.out, "pair");
  ASSERT_TRUE(minted.ok()) << by_device.out;
  Machine third;
  third.root = dir_.Sub("third");
  auto e3 = third.Run({"enroll", "--code", (*minted)["pairing"].get<std::string>(), "--server",
                       srv_.base(), "--ca-file", cert_.cert_file, "--name", "third"});
  ASSERT_EQ(e3.exit_code, 0) << e3.err;
  EXPECT_EQ(ReadAll(third.Kest() + "/tenant.key"), ReadAll(first_.Kest() + "/tenant.key"));

  // Both connect the assistant and sync one project through the server by default.
  for (const Machine* m : {&first_, &second_}) {
    auto h = m->Run({"install-hooks"});
    ASSERT_EQ(h.exit_code, 0) << h.err;
    EXPECT_NE(ReadAll(m->root + "/.claude/settings.json").find(" hook flush"), std::string::npos);
  }
  ChatIn(first_.Claude(), folder_, "s1", "written on the first");
  ASSERT_TRUE(MkdirAll(folder_).ok());
  auto added = first_.Run({"add-folder", folder_});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto reg = ReadAll(first_.Kest() + "/registry.json");
  EXPECT_NE(reg.find(srv_.base()), std::string::npos) << "the enrolled server, not the default";
  auto linked = second_.Run({"link", "--folder", folder_, "--transport-kest", srv_.base()});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;

  // The assistant's hooks on the first machine push the chat; on the second they bring it.
  auto flushed = first_.Hook("flush", "s1", folder_);
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  auto opened = second_.Hook("open", "s1", folder_);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  std::string there = LocalDirOf(second_.Claude(), folder_) + "/s1.jsonl";
  ASSERT_TRUE(PathExists(there)) << opened.err;
  EXPECT_NE(ReadAll(there).find("written on the first"), std::string::npos);
  auto closed = second_.Hook("close", "s1", folder_);
  EXPECT_EQ(closed.exit_code, 0) << closed.err;

  // The devices list marks this device; revoking the second shuts it out at once.
  auto list = first_.Run({"devices", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto devices = ParseJson(list.out, "devices");
  ASSERT_TRUE(devices.ok()) << list.out;
  int self = 0;
  for (const auto& d : *devices) self += d["this_device"].get<bool>() ? 1 : 0;
  EXPECT_EQ(devices->size(), 3u);
  EXPECT_EQ(self, 1);
  auto text = first_.Run({"devices"});
  EXPECT_NE(text.out.find(second_.DeviceID()), std::string::npos) << text.out;

  ASSERT_EQ(second_.Run({"pull"}).exit_code, 0);
  auto revoked = first_.Run({"revoke", second_.DeviceID()});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  auto shut = second_.Run({"pull"});
  EXPECT_EQ(shut.exit_code, 3);
  EXPECT_NE(shut.err.find("401"), std::string::npos) << shut.err;
  EXPECT_EQ(first_.Run({"pull"}).exit_code, 0) << "the first machine is not touched";
}

TEST_F(TwoMachines, BadInputFailsClearlyAndWritesNothing) {
  const std::string used = Pair({"--ca-file", cert_.cert_file});
  ASSERT_EQ(
      first_.Run({"enroll", "--code", used, "--server", srv_.base(), "--ca-file", cert_.cert_file})
          .exit_code,
      0);
  auto other = testing::MakeSelfSignedCert(dir_.Sub("tls"), "other");
  ASSERT_TRUE(other.ok());
  const std::string expiring = Pair({"--ttl", "1s"});
  ::sleep(2);

  struct Case {
    std::string what;
    std::string code;
    std::string ca_file;
    std::string error;  // a part of the message
    int exit_status;    // 3 refused, 4 not reached, 7 invalid input
  } cases[] = {
      {"malformed", "not a code", cert_.cert_file, "invalid or expired pairing code", 3},
      {"already used", used, cert_.cert_file, "invalid or expired pairing code", 3},
      {"expired", expiring, cert_.cert_file, "invalid or expired pairing code", 3},
      {"another certificate", Pair(), other->cert_file, "certificate not trusted", 4},
      {"no certificate file", Pair(), "", "certificate not trusted", 4},
      {"not a certificate", Pair(), first_.Kest() + "/serve.env", "holds no PEM certificate", 7},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"enroll", "--code", c.code, "--server", srv_.base()};
    if (!c.ca_file.empty()) {
      args.push_back("--ca-file");
      args.push_back(c.ca_file);
    }
    auto r = second_.Run(args);
    EXPECT_EQ(r.exit_code, c.exit_status) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    ExpectNothingWritten(second_, c.what);
  }

  // A wrong admin token is refused by the server and not echoed; none at all says where it looks.
  for (const char* cmd : {"pair", "devices"}) {
    auto r = first_.Run({cmd, "--admin-token", "wrong-token"});
    EXPECT_EQ(r.exit_code, 3) << cmd;
    EXPECT_NE(r.err.find("unauthorized"), std::string::npos) << cmd << ": " << r.err;
    EXPECT_EQ(r.err.find("wrong-token"), std::string::npos);
  }
  auto none = second_.Run({"pair", "--server", srv_.base(), "--ca-file", cert_.cert_file});
  EXPECT_EQ(none.exit_code, 3);  // no credential: unauthorized
  EXPECT_NE(none.err.find("no admin token: pass --admin-token-file, set KEST_SERVE_TOKEN"),
            std::string::npos)
      << none.err;
}

TEST_F(TwoMachines, TokenNeverGoesToAnotherServer) {
  ASSERT_EQ(first_
                .Run({"enroll", "--code", Pair({"--ca-file", cert_.cert_file}), "--server",
                      srv_.base(), "--ca-file", cert_.cert_file})
                .exit_code,
            0);
  const std::string token = TrimSpace(ReadAll(first_.Kest() + "/token"));
  // Another server, which records what it is sent and refuses everything.
  testing::FakeServer stranger([](const testing::FakeRequest&) {
    return testing::FakeReply::Json(401, "Unauthorized", R"({"message":"who are you"})");
  });
  ChatIn(first_.Claude(), folder_, "s1");
  // The user points a project at it; the device token stays home.
  ASSERT_EQ(
      first_.Run({"link", "--folder", folder_, "--transport-kest", stranger.Base()}).exit_code, 0);
  EXPECT_EQ(first_.Run({"push"}).exit_code, 3);
  EXPECT_EQ(first_.Run({"devices", "--server", stranger.Base(), "--admin-token", "x"}).exit_code,
            3);
  auto requests = stranger.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& q : requests) {
    EXPECT_EQ(q.Get("authorization").find(token), std::string::npos) << q.method << " " << q.target;
  }
  // The same device still talks to its own server with it.
  auto mine = first_.Run({"status", "--json"});
  ASSERT_EQ(mine.exit_code, 0) << mine.err;

  // A legacy home (a token saved without its server) binds it to the server of its projects
  // before anything is sent.
  ::unlink((first_.Kest() + "/server.json").c_str());
  ASSERT_EQ(first_.Run({"status"}).exit_code, 0);
  auto entry = ParseJson(ReadAll(first_.Kest() + "/server.json"), "server.json");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ((*entry)["url"], stranger.Base());
}

}  // namespace
}  // namespace kest::cli
