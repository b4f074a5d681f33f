// serve-migrate: a folder store copied into PostgreSQL and objects answers as it did.
#include <gtest/gtest.h>
#include <regex>

#include "base/crypto.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "pgstore/pg.h"
#include "pgstore/tests/pg_env.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::scaleout {
namespace {

// Fills a folder-backed server over HTTP, records its answers, copies its store with serve-migrate
// and compares the answers of a server running on the copy. Pairing codes, a device token, a lease
// and files of several sizes are made first, so that each kind of state has something to lose. The
// folder server is stopped before the copy and the replica before the second one, so neither run
// works beside a live server. Credentials issued by the first server are then tried on the second.
constexpr char kAdmin[] = "admin-token-0123456789";

class Migrate : public kest::testing::TempDirTest {
 protected:
  // An empty token leaves the Authorization header out; enrolling a device is done that way, with
  // the pairing code as its only credential. A request that fails outright is recorded as a test
  // failure and yields an empty response.
  httpc::Response Call(const std::string& base, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& token = kAdmin) {
    httpc::Request r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    r.headers.push_back({"X-Modified-Unix", "1700000000"});
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }
  httpc::Client client_;
};

TEST_F(Migrate, CopiedStoreAnswersAsTheFolderDid) {
  KEST_REQUIRE_POSTGRES(pool);
  std::string store = dir_.Sub("store");
  std::vector<std::string> common = {"--addr", "127.0.0.1:0", "--tenant", "t1", "--token", kAdmin};

  // The folder server's records and files.
  kest::testing::LiveServer folder;
  auto fargs = common;
  fargs.insert(fargs.end(), {"--store", store});
  ASSERT_TRUE(folder.Start(fargs, Env())) << folder.line();
  // Two codes are made: code1 is spent on enrolling dev-a, code2 stays unused so that the
  // migration has a live one to carry over.
  std::string code1 =
      (*ParseJson(Call(folder.base(), "POST", "/v0/pairing", "{}").body, "m"))["code"];
  std::string code2 =
      (*ParseJson(Call(folder.base(), "POST", "/v0/pairing", "{}").body, "m"))["code"];
  auto e = Call(folder.base(), "POST", "/v0/devices",
                "{\"device_id\":\"dev-a\",\"name\":\"Alpha\",\"code\":\"" + code1 + "\"}", "");
  ASSERT_EQ(e.status, 200) << e.body;
  std::string token = (*ParseJson(e.body, "e"))["token"];
  ASSERT_EQ(Call(folder.base(), "POST", "/v0/projects/p1/leases/s1", "", token).status, 200);
  // The four bodies cover a large file, two small ones and an empty one. Their sizes are 3 + 22 +
  // 300000 + 0 = 300025 bytes, the total expected in the migration's output below; changing a body
  // changes that number.
  std::string big(300000, 'z');
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"s1.jsonl", "{}\n"},
           {"s1.thread.json", "{\"cwd\":\"/home/me/app\"}"},
           {"s1/tool/out.txt", big},
           {"s2.jsonl", ""}}) {
    ASSERT_EQ(Call(folder.base(), "PUT", "/v0/projects/p1/sessions/" + name, body).status, 200);
  }
  const std::vector<std::string> reads = {"/v0/projects/p1/sessions?nested=1",
                                          "/v0/projects/p1/sessions/s1/tool/out.txt",
                                          "/v0/projects",
                                          "/v0/projects/p1/chats",
                                          "/v0/projects/p1/leases",
                                          "/v0/devices"};
  std::vector<std::string> before;
  // The answers must be taken now, while the folder server still runs.
  for (const auto& p : reads) before.push_back(Call(folder.base(), "GET", p).body);
  folder.Stop();

  std::string db = "kest_" + HexEncode(RandomBytes(8));
  pgstore::Pool admin(pool->dsn(), 1);
  ASSERT_TRUE(admin.Exec("CREATE DATABASE " + db).ok());
  std::string dsn = pool->dsn() + " dbname=" + db;
  auto run = kest::testing::RunKest(
      {"serve-migrate", "--store", store, "--postgres", dsn, "--objects-dir", dir_.Sub("objects")},
      Env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The one device is dev-a, the one pairing code is the unspent code2 and the one lease is that
  // of s1.
  EXPECT_EQ(run.out,
            "serve-migrate: 1 tenants, 1 devices, 1 pairing codes, 0 used JWT ids, 1 leases, 4 "
            "files (300025 bytes) copied; 4 files checked (size and SHA-256)\n");

  kest::testing::LiveServer replica;
  auto rargs = common;
  // The same database and objects directory that the migration wrote to.
  rargs.insert(rargs.end(), {"--postgres", dsn, "--objects-dir", dir_.Sub("objects")});
  ASSERT_TRUE(replica.Start(rargs, Env())) << replica.line();
  // Version tags belong to the store that made them: the copy's are its own (devices then compare
  // each file's content once); everything else answers byte for byte as before.
  auto untagged = [](std::string body) {
    // Removes the field with the comma before it: {"Name":"a","Version":"7"} becomes {"Name":"a"}.
    // Both sides go through it, so other differences still show.
    return std::regex_replace(body, std::regex(R"(,"Version":"[^"]*")"), "");
  };
  for (size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(untagged(Call(replica.base(), "GET", reads[i]).body), untagged(before[i]))
        << reads[i];
  // The device's token and the unused code still work; the used one does not.
  EXPECT_EQ(Call(replica.base(), "GET", "/v0/whoami", "", token).status, 200);
  EXPECT_EQ(Call(replica.base(), "POST", "/v0/devices",
                 "{\"device_id\":\"dev-b\",\"code\":\"" + code2 + "\"}", "")
                .status,
            200);
  // A spent code must not become usable again through the copy.
  EXPECT_EQ(Call(replica.base(), "POST", "/v0/devices",
                 "{\"device_id\":\"dev-c\",\"code\":\"" + code1 + "\"}", "")
                .status,
            401);
  // A second run replaces what the first copied.
  replica.Stop();
  // The target now holds the first copy and dev-b, which the replica enrolled; the run must still
  // succeed on such a database.
  auto again = kest::testing::RunKest(
      {"serve-migrate", "--store", store, "--postgres", dsn, "--objects-dir", dir_.Sub("objects")},
      Env());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  (void)admin.Exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace
}  // namespace kest::scaleout
