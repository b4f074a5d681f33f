// The output of update-check and login against a scripted loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/sys.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "testing/fake_server.h"

namespace kest::cli {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

// Each test fills replies and then runs the real binary, whose requests come back to srv. Replies
// are looked up by exact target, so a test scripts only the paths it cares about and everything
// else gets a 404.
class AccountCommands : public CommandTest {
 protected:
  // The three variables are blanked first and extra is applied last, so a test that passes
  // KEST_TOKEN overrides the blank. Tests that need such a variable call testing::RunKest with
  // this map.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    auto env = CommandTest::Env();
    env["KEST_SERVER"] = "";
    env["KEST_TOKEN"] = "";
    env["KEST_UPDATE_URL"] = "";
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  FakeServer srv{[this](const FakeRequest& q) {
    // The reply is copied out while the lock is held, so a test may replace the entry once the
    // handler has returned.
    std::lock_guard<std::mutex> g(mu);
    auto it = replies.find(q.target);
    return it == replies.end() ? FakeReply::Json(404, "Not Found", "{}") : it->second;
  }};
  std::mutex mu;
  std::map<std::string, FakeReply> replies;
};

TEST_F(AccountCommands, UpdateCheckLines) {
  // The path depends on the build platform, so it is computed here just as the client must compute
  // it from --server alone.
  const std::string derived = std::string("/v0/update/") + BuildOS() + "/" + BuildArch();
  replies[derived] = FakeReply::Json(200, "OK", R"({"version":"0.2.0"})");
  replies["/custom/manifest.json"] = FakeReply::Json(200, "OK", R"({"version":"0.1.0"})");

  // The rows run from a derived URL, with the trailing slashes of --server dropped, through
  // KEST_UPDATE_URL winning over --server and a manifest that answers 404, to no URL at all. In
  // the last two the latest version falls back to the current one, 0.1.0.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{"update-check", "--server", srv.Base() + "//"},
       {},
       "текущая=0.1.0 доступна=0.2.0 апдейт=true \n"},
      {{"update-check", "--server", srv.Base()},
       {{"KEST_UPDATE_URL", srv.Base() + "/custom/manifest.json"}},
       "текущая=0.1.0 доступна=0.1.0 апдейт=false \n"},
      {{"update-check", "--manifest", srv.Base() + "/nothing"},
       {},
       "текущая=0.1.0 доступна=0.1.0 апдейт=false 404 Not Found\n"},
      {{"update-check", "--server", "", "--json"},
       {},
       "{\n  \"current\": \"0.1.0\",\n  \"latest\": \"0.1.0\",\n  \"available\": false,\n  "
       "\"error\": \"no manifest url\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::RunKest(c.args, Env(c.env));
    // A failed check is reported in the output, not in the exit status.
    EXPECT_EQ(r.exit_code, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  // Four runs but three requests: with an empty --server there is no URL to ask.
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST_F(AccountCommands, LoginJsonAndFallback) {
  ASSERT_EQ(Kest({"init", "--tenant", "acme", "--device", "box"}).exit_code, 0);
  // The 405 from whoami sends login on to health. That reply names no user, so the tenant and
  // device printed below are those given to init.
  replies["/v0/whoami"] = FakeReply::Json(405, "Method Not Allowed", "");
  replies["/v0/health"] = FakeReply::Json(200, "OK", "ok");
  auto r = testing::RunKest({"login", "--server", srv.Base(), "--json"},
                            Env({{"KEST_TOKEN", "env-token"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"ok\": true,\n  \"user\": {\n    \"tenant\": \"acme\",\n    \"device\": \"box\",\n"
      "    \"scopes\": [\n      \"sync\"\n    ]\n  }\n}\n");
  EXPECT_EQ(srv.Requests()[0].Get("authorization"), "Bearer env-token");
  // The flag wins over the environment.
  r = testing::RunKest({"login", "--server", srv.Base(), "--token-file", "-"},
                       Env({{"KEST_TOKEN", "env-token"}}), "flag-token");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "вошли: tenant=\"acme\" device=\"box\" scopes=[sync]\n");
  EXPECT_EQ(testing::ReadAll(Home() + "/token"), "flag-token");

  // whoami still answers 405, so this login also depends on health and now fails. The token file
  // must keep flag-token, not t2.
  replies["/v0/health"] = FakeReply::Json(500, "Internal Server Error", "");
  r = testing::RunKest({"login", "--server", srv.Base(), "--token-file", "-"}, Env(), "t2");
  EXPECT_EQ(r.exit_code, 4);  // unreachable
  EXPECT_EQ(r.err, "error: server_unreachable\n");
  EXPECT_EQ(testing::ReadAll(Home() + "/token"), "flag-token");
}

TEST_F(AccountCommands, LoginErrorsReachTheUserUnchanged) {
  // Only the 404 row gets as far as this reply; the other statuses are reported straight from
  // whoami.
  replies["/v0/health"] = FakeReply::Json(500, "Internal Server Error", "");
  // The exit status tells the kind: 7 invalid, 3 unauthorized, 4 unreachable, 5 conflict, 1 other.
  struct Case {
    int status;
    std::string err;
    int exit_status;
  } cases[] = {
      {400, "error: whoami: 400 Bad Request\n", 7},
      {401, "error: unauthorized: server rejected the token\n", 3},
      {403, "error: unauthorized: server rejected the token\n", 3},
      {404, "error: server_unreachable\n", 4},
      {409, "error: whoami: 409 Conflict\n", 5},
      {500, "error: whoami: 500 Internal Server Error\n", 1},
  };
  for (const auto& c : cases) {
    {
      // The handler takes the same mutex, so the block must end before RunKest; otherwise the
      // server could not answer and login would wait on it.
      std::lock_guard<std::mutex> g(mu);
      replies["/v0/whoami"] = FakeReply::Json(c.status, HttpStatusText(c.status), "{}");
    }
    auto r = testing::RunKest({"login", "--server", srv.Base(), "--token-file", "-"}, Env(), "t");
    EXPECT_EQ(r.exit_code, c.exit_status) << c.status;
    EXPECT_EQ(r.err, c.err) << c.status;
    EXPECT_EQ(r.out, "") << c.status;
  }
  auto r = testing::RunKest({"login", "--server", "http://127.0.0.1:1", "--token-file", "-"}, Env(),
                            "s3cr3t");
  EXPECT_EQ(r.exit_code, 4);
  // The text after the colon varies with the system, so only the prefix is compared.
  EXPECT_EQ(r.err.rfind("error: server_unreachable: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
}

TEST_F(AccountCommands, HomeAndFilesWithSecretsArePrivate) {
  ASSERT_EQ(Kest({"init", "--tenant", "acme", "--device", "box"}).exit_code, 0);
  EXPECT_EQ(testing::FileMode(Home()), 0700);
  EXPECT_EQ(testing::FileMode(Home() + "/registry.json"), 0600);

  // A home made by an older version is tightened by the next save, with the file it saves.
  ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((Home() + "/registry.json").c_str(), 0644), 0);
  std::string folder = dir_.Sub("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto r = Kest({"link", "--id", "p1", "--folder", folder, "--transport-kest", srv.Base(),
                 "--token", "s3cr3t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::FileMode(Home()), 0700);
  EXPECT_EQ(testing::FileMode(Home() + "/registry.json"), 0600);

  replies["/v0/whoami"] = FakeReply::Json(405, "Method Not Allowed", "");
  replies["/v0/health"] = FakeReply::Json(200, "OK", "ok");
  // The link above has just tightened the home, so it is loosened again; otherwise the check after
  // login would prove nothing.
  ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
  testing::WriteAll(Home() + "/token", "old");
  // The token file already exists with a wide mode, and a creation mode applies only to new files,
  // so login has to narrow it explicitly or replace the file.
  ASSERT_EQ(::chmod((Home() + "/token").c_str(), 0644), 0);
  r = testing::RunKest({"login", "--server", srv.Base(), "--token-file", "-"}, Env(), "t2");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::FileMode(Home()), 0700);
  EXPECT_EQ(testing::FileMode(Home() + "/token"), 0600);
}

}  // namespace
}  // namespace kest::cli
