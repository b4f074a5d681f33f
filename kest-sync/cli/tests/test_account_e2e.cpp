// Accounts end to end on loopback with the real `kest-sync serve`: an admin mints pairing codes,
// two devices enrol with them and sync chats through the server, leases warn across devices, a
// revoked device is shut out (a JWT does not bring it back), and an identity token (JWT) enrols
// a third device once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/tests/cli_fixture.h"
#include "ops/account.h"
#include "paths/paths.h"
#include "rdcrypto/rdcrypto.h"
#include "testing/live_server.h"
#include "transport/kesthttp.h"

namespace kest::cli {
namespace {

using testing::FileMode;
using testing::ReadAll;

const char kAdminToken[] = "admin-secret-0123456789";
const char kJwtSecret[] = "jwt-secret-abcdef";

struct Box {
  std::string root;
  std::string Kest() const { return root + "/.kest"; }
  std::string Claude() const { return root + "/.claude/projects"; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", root},      {"KEST_HOME", Kest()}, {"KEST_CLAUDE_DIR", Claude()},
            {"KEST_SERVER", ""}, {"KEST_TOKEN", ""},    {"KEST_UPDATE_URL", ""}};
  }
  testing::ProcResult Run(const std::vector<std::string>& args, const std::string& in = "") const {
    return testing::RunKest(args, Env(), in);
  }
  std::string DeviceID() const {
    auto j = ParseJson(ReadAll(Kest() + "/device.json"), "device.json");
    return j.ok() ? (*j)["device_id"].get<std::string>() : "";
  }
};

std::string MakeJwt(const Json& claims, const std::string& secret) {
  std::string head = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = Base64UrlEncode(WriteJson(claims, JsonStyle::kCompact));
  return head + "." + body + "." + Base64UrlEncode(HmacSha256(secret, head + "." + body));
}

class AccountsE2E : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(srv_.Start(
        {"--addr", "127.0.0.1:0", "--store", dir_.Sub("serve-store"), "--tenant", "acme"},
        {{"KEST_SERVE_TOKEN", kAdminToken}, {"KEST_JWT_SECRET", kJwtSecret}}))
        << srv_.line();
    admin_.root = dir_.Sub("admin");
    a_.root = dir_.Sub("a");
    b_.root = dir_.Sub("b");
    folder_ = dir_.Sub("work/app");
  }

  // The admin's pairing string: a fresh code from the server and the admin's tenant key.
  std::string PairingString() {
    testing::ScopedEnv h("KEST_HOME", admin_.Kest());
    auto minted = ops::PairingMint(context::Context::FromEnvironment(), srv_.base(), 0);
    EXPECT_TRUE(minted.ok()) << minted.message();
    auto key = rdcrypto::LoadOrCreateTenantKey(paths::Layout::FromEnvironment().TenantKeyFile());
    EXPECT_TRUE(key.ok()) << key.message();
    return rdcrypto::FormatPairingString((*minted)["code"].get<std::string>(), *key);
  }

  void Link(const Box& h) {
    auto r = h.Run({"link", "--id", "proj", "--folder", folder_, "--transport-kest", srv_.base()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  testing::LiveServer srv_;
  Box admin_, a_, b_;
  std::string folder_;
};

TEST_F(AccountsE2E, PairSyncLeaseRevokeAndJwt) {
  // The admin logs in with the server's token; the server has no device for it.
  auto login = admin_.Run({"login", "--server", srv_.base() + "/"}, "");
  EXPECT_EQ(login.exit_code, 7);
  EXPECT_EQ(login.err, "error: empty device token\n");
  auto env = admin_.Env();
  env["KEST_TOKEN"] = kAdminToken;
  login = testing::RunKest({"login", "--server", srv_.base()}, env);
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "вошли: tenant=\"acme\" device=\"\" scopes=[sync]\n");
  EXPECT_EQ(login.out.find(kAdminToken), std::string::npos);
  EXPECT_EQ(FileMode(admin_.Kest() + "/token"), 0600);

  // Device A enrols with a pairing string: token and tenant key arrive, both private.
  std::string pairing = PairingString();
  auto ea = a_.Run({"enroll", "--code-file", "-", "--server", srv_.base(), "--name", "laptop-a"},
                   pairing);
  ASSERT_EQ(ea.exit_code, 0) << ea.err;
  std::string platform = ops::Platform();
  EXPECT_EQ(ea.out, "устройство привязано: laptop-a (" + platform + ") — токен сохранён\n" +
                        "  device_id=" + a_.DeviceID() + " status=active tenant=acme\n");
  EXPECT_EQ(ReadAll(a_.Kest() + "/tenant.key"), ReadAll(admin_.Kest() + "/tenant.key"));
  EXPECT_EQ(FileMode(a_.Kest() + "/tenant.key"), 0600);
  EXPECT_EQ(FileMode(a_.Kest() + "/token"), 0600);
  EXPECT_EQ(TrimSpace(ReadAll(a_.Kest() + "/token")).size(), 64u);
  // The same code does not work twice.
  auto again =
      b_.Run({"enroll", "--code-file", "-", "--server", srv_.base(), "--name", "b"}, pairing);
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_EQ(again.err, "error: enroll failed: invalid or expired pairing code\n");

  // Device B enrols with another code, in JSON this time.
  auto eb =
      b_.Run({"enroll", "--code-file", "-", "--server", srv_.base(), "--name", "desk-b", "--json"},
             PairingString());
  ASSERT_EQ(eb.exit_code, 0) << eb.err;
  EXPECT_EQ(eb.out, "{\n  \"ok\": true,\n  \"device_id\": \"" + b_.DeviceID() +
                        "\",\n  \"name\": \"desk-b\",\n  \"platform\": \"" + platform +
                        "\",\n  \"status\": \"active\",\n  \"tenant\": \"acme\",\n  \"paired\": "
                        "true\n}\n");

  // A's chats reach B through the server.
  Link(a_);
  Link(b_);
  ChatIn(a_.Claude(), folder_, "chat-1", "hello from A");
  auto sa = a_.Run({"sync"});
  ASSERT_EQ(sa.exit_code, 0) << sa.err << sa.out;
  auto sb = b_.Run({"sync"});
  ASSERT_EQ(sb.exit_code, 0) << sb.err << sb.out;
  std::string on_b = LocalDirOf(b_.Claude(), folder_) + "/chat-1.jsonl";
  EXPECT_EQ(ReadAll(on_b), ReadAll(LocalDirOf(a_.Claude(), folder_) + "/chat-1.jsonl"));

  // A holds the chat; B's open is warned with A's id.
  std::string ev = "{\"session_id\":\"chat-1\",\"cwd\":\"" + folder_ + "\"}";
  auto oa = a_.Run({"hook", "open"}, ev);
  ASSERT_EQ(oa.exit_code, 0);
  EXPECT_EQ(oa.err, "");
  auto ob = b_.Run({"hook", "open"}, ev);
  EXPECT_EQ(ob.err, "");
  EXPECT_NE(ob.out.find("⚠ chat already open on device \"" + a_.DeviceID() + "\""),
            std::string::npos)
      << ob.out;

  // The admin revokes B: its next sync is refused with 401.
  {
    testing::ScopedEnv h("KEST_HOME", admin_.Kest());
    auto list = ops::DevicesList(context::Context::FromEnvironment(), srv_.base());
    ASSERT_TRUE(list.ok()) << list.message();
    EXPECT_EQ(list->size(), 2u);
    auto rv = ops::DeviceRevoke(context::Context::FromEnvironment(), srv_.base(), b_.DeviceID());
    ASSERT_TRUE(rv.ok()) << rv.message();
    EXPECT_EQ((*rv)["status"], "revoked");
  }
  auto revoked = b_.Run({"sync"});
  EXPECT_NE(revoked.out.find("401 Unauthorized") + revoked.err.find("401 Unauthorized"),
            2 * std::string::npos)
      << revoked.out << revoked.err;
  std::string b_token = TrimSpace(ReadAll(b_.Kest() + "/token"));
  EXPECT_EQ((revoked.out + revoked.err).find(b_token), std::string::npos);
  auto relogin = b_.Run({"login", "--token-file", "-", "--server", srv_.base()}, b_token);
  EXPECT_EQ(relogin.exit_code, 3);
  EXPECT_EQ(relogin.err, "error: unauthorized: server rejected the token\n");

  // A JWT does not bring revoked B back: B stays shut out with its old token.
  Json claims = {{"iss", "kest"},   {"sub", "user-1"},  {"tenant", "acme"},
                 {"scope", "sync"}, {"iat", NowUnix()}, {"exp", NowUnix() + 600},
                 {"jti", "b-again"}};
  auto ej = b_.Run({"enroll", "--jwt", MakeJwt(claims, kJwtSecret), "--server", srv_.base()});
  EXPECT_EQ(ej.exit_code, 3) << ej.out;
  EXPECT_EQ(ej.err, "error: enroll failed: device is revoked; enrol it under a new device_id\n");
  EXPECT_EQ(TrimSpace(ReadAll(b_.Kest() + "/token")), b_token);

  // A third device enrols by JWT, once.
  Box c;
  c.root = dir_.Sub("c");
  claims["jti"] = "c-first";
  std::string c_jwt = MakeJwt(claims, kJwtSecret);
  auto cj = c.Run({"enroll", "--jwt", c_jwt, "--server", srv_.base()});
  ASSERT_EQ(cj.exit_code, 0) << cj.err;
  EXPECT_NE(cj.out.find("status=active tenant=acme"), std::string::npos) << cj.out;
  EXPECT_EQ(TrimSpace(ReadAll(c.Kest() + "/token")).size(), 64u);
  auto replay = c.Run({"enroll", "--jwt", c_jwt, "--server", srv_.base()});
  EXPECT_EQ(replay.exit_code, 3);
  EXPECT_EQ(replay.err, "error: enroll failed: jwt already used\n");

  // A JWT signed with another secret is no credential: B's own token still updates its record.
  claims["exp"] = NowUnix() + 600;
  auto forged = a_.Run({"enroll", "--jwt", MakeJwt(claims, "wrong"), "--server", srv_.base()});
  EXPECT_EQ(forged.exit_code, 3);
  EXPECT_EQ(forged.err, "error: enroll failed: need a pairing code or a valid token\n");
  auto update = a_.Run({"enroll", "--server", srv_.base(), "--last-project", "app"});
  ASSERT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.out, "запись устройства обновлена: laptop-a (" + platform + ")\n" +
                            "  device_id=" + a_.DeviceID() + " status=active\n");
}

// The server client against the real server: sized and chunked uploads, nested and escaped
// names, the lease answers, all on one connection.
TEST_F(AccountsE2E, ServerBackendRoundTrip) {
  transport::KestHTTP kh(srv_.base(), kAdminToken, "dev-x");
  std::string big(20 * 1024 * 1024 + 3, 'z');
  testing::WriteAll(dir_.Sub("big.jsonl"), big);
  auto fr = FdReader::Open(dir_.Sub("big.jsonl"));
  ASSERT_TRUE(fr.ok());
  ASSERT_TRUE(kh.WriteRemote("t", "p 1", "s1.jsonl", **fr, 1700000000).ok());
  StringReader small("{\"a\":1}\n");
  auto w = kh.WriteRemote("t", "p 1", "s1/sub dir/x;y.json", small, 1700000001);
  ASSERT_TRUE(w.ok()) << w.message();

  auto list = kh.RemoteList("t", "p 1");
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 2u);
  // The store walks directories in lexical order: "s1" before "s1.jsonl".
  EXPECT_EQ((*list)[0].name, "s1/sub dir/x;y.json");
  EXPECT_EQ((*list)[1].name, "s1.jsonl");
  EXPECT_EQ((*list)[1].size, static_cast<int64_t>(big.size()));
  EXPECT_EQ((*list)[1].mod_time, 1700000000);
  auto r = kh.OpenRemote("t", "p 1", "s1/sub dir/x;y.json");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.message();
  EXPECT_EQ(*ReadToString(***r), "{\"a\":1}\n");
  auto rb = kh.OpenRemote("t", "p 1", "s1.jsonl");
  ASSERT_TRUE(rb.ok() && rb->has_value());
  EXPECT_EQ(ReadToString(***rb)->size(), big.size());
  auto nope = kh.OpenRemote("t", "p 1", "nope.jsonl");
  ASSERT_TRUE(nope.ok()) << nope.message();
  EXPECT_FALSE(nope->has_value());
  EXPECT_TRUE(kh.RemoteList("t", "never")->empty());

  EXPECT_FALSE(kh.LeaseGet("t", "p 1", "s1")->has_value());
  auto got = kh.LeaseAcquire("t", "p 1", "s1", "dev-x", 900);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(got->acquired);
  auto other = kh.LeaseAcquire("t", "p 1", "s1", "dev-y", 900);
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_FALSE(other->acquired);
  EXPECT_EQ(other->lease.device, "dev-x");
  EXPECT_EQ(kh.LeaseList("t", "p 1")->size(), 1u);
  EXPECT_TRUE(kh.LeaseRelease("t", "p 1", "s1", "dev-x").ok());
  EXPECT_FALSE(kh.LeaseGet("t", "p 1", "s1")->has_value());

  transport::KestHTTP anon(srv_.base(), "", "");
  EXPECT_EQ(anon.RemoteList("t", "p 1").message(), "list p 1: 401 Unauthorized");
}

TEST_F(AccountsE2E, DeadOrSilentServerDoesNotHangTheHook) {
  // A listener that accepts and never answers stands in for a hung server.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto r = a_.Run({"link", "--id", "proj", "--folder", folder_, "--transport-kest", silent,
                   "--token", "s3cr3t-project-token"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ChatIn(a_.Claude(), folder_, "chat-9");
  std::string ev = "{\"session_id\":\"chat-9\",\"cwd\":\"" + folder_ + "\"}";
  auto t0 = std::chrono::steady_clock::now();
  auto hook = a_.Run({"hook", "flush"}, ev);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_LT(secs, 30.0) << "the flush hook's own time-out";
  EXPECT_TRUE(StartsWith(hook.err, "kest-sync hook: ")) << hook.err;
  EXPECT_EQ(hook.err.find("s3cr3t"), std::string::npos) << hook.err;
}

}  // namespace
}  // namespace kest::cli
