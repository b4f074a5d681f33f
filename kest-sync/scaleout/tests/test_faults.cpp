// Replicas under faults: one killed in the middle of an upload, the database stopped and started
// again. The real binary on loopback over the fixture's PostgreSQL (or a private one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "pgstore/pg.h"
#include "pgstore/tests/pg_env.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::scaleout {
namespace {

constexpr char kAdmin[] = "admin-token-0123456789";

class Faults : public kest::testing::TempDirTest {
 protected:
  // A fresh database on the server at dsn; the serve flags of a replica over it.
  std::vector<std::string> ReplicaArgs(const std::string& dsn) {
    if (db_.empty()) {
      db_ = "kest_" + HexEncode(RandomBytes(8));
      pgstore::Pool admin(dsn, 1);
      auto made = admin.Exec("CREATE DATABASE " + db_);
      EXPECT_TRUE(made.ok()) << made.message();
    }
    return {"--addr",        "127.0.0.1:0",
            "--tenant",      "t1",
            "--token",       kAdmin,
            "--postgres",    dsn + " dbname=" + db_,
            "--objects-dir", dir_.Sub("objects")};
  }
  httpc::Response Call(const std::string& base, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    httpc::Request r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    r.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
    r.timeout_ms = 20000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }
  httpc::Client client_;
  std::string db_;
};

// A replica killed while it receives an upload leaves the old file whole, and the upload retried
// through the other replica takes.
TEST_F(Faults, ReplicaKilledMidUploadLeavesTheOldFile) {
  KEST_REQUIRE_POSTGRES(pool);
  kest::testing::LiveServer a, b;
  auto args = ReplicaArgs(pool->dsn());
  ASSERT_TRUE(a.Start(args, Env())) << a.line();
  ASSERT_TRUE(b.Start(args, Env())) << b.line();
  const std::string path = "/v0/projects/p/sessions/s.jsonl";
  ASSERT_EQ(Call(a.base(), "PUT", path, "old content\n").status, 200);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kAdmin +
                     "\r\nContent-Length: 20000000\r\n\r\n";
  std::string part(4 << 20, 'n');
  (void)!::write(fd, head.data(), head.size());
  for (size_t off = 0; off < part.size();) {
    ssize_t k = ::write(fd, part.data() + off, part.size() - off);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a.KillHard();
  ::close(fd);

  EXPECT_EQ(Call(b.base(), "GET", path).body, "old content\n");
  std::string fresh(3 << 20, 'f');
  ASSERT_EQ(Call(b.base(), "PUT", path, fresh).status, 200);
  auto got = Call(b.base(), "GET", path);
  EXPECT_EQ(got.body.size(), fresh.size());
  EXPECT_TRUE(got.body == fresh);
  auto list = ParseJson(Call(b.base(), "GET", "/v0/projects/p/sessions").body, "list");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["Size"], static_cast<int64_t>(fresh.size()));
  b.Stop();
  pgstore::Pool admin(pool->dsn(), 1);
  (void)admin.Exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
}

// The database stopped: health and every request that needs it answer 503 (never a refusal or a
// wrong answer); started again: service resumes with nothing lost.
TEST_F(Faults, DatabaseOutageAnswers503ThenRecovers) {
  // A cluster of the test's own: stopping the shared one would fail the tests beside this one.
  KEST_REQUIRE_POSTGRES(shared);
  std::string pgdir = "/tmp/kest-pg-outage-" + HexEncode(RandomBytes(4));
  std::string script = std::string(KEST_SOURCE_DIR) + "/scripts/pg-local.sh";
  std::map<std::string, std::string> pgenv = {{"KEST_PG_PORT", "5433"}};
  auto started = kest::testing::RunProcess({"/bin/bash", script, "start", pgdir}, pgenv);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  std::string dsn = "host=" + pgdir + " port=5433 dbname=postgres user=postgres";
  struct Cleanup {
    std::string script, dir;
    std::map<std::string, std::string> env;
    ~Cleanup() {
      kest::testing::RunProcess({"/bin/bash", script, "stop", dir}, env);
      std::filesystem::remove_all(dir);
    }
  } cleanup{script, pgdir, pgenv};

  kest::testing::LiveServer srv;
  ASSERT_TRUE(srv.Start(ReplicaArgs(dsn), Env())) << srv.line();
  const std::string path = "/v0/projects/p/sessions/keep.jsonl";
  ASSERT_EQ(Call(srv.base(), "PUT", path, "kept\n").status, 200);
  auto m = Call(srv.base(), "POST", "/v0/pairing", "{}");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(Call(srv.base(), "GET", "/v0/health").status, 200);

  auto stopped = kest::testing::RunProcess({"/bin/bash", script, "stop", pgdir}, pgenv);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  // The health check is cached for a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  struct {
    std::string method, path, body;
  } during[] = {
      {"GET", "/v0/health", ""},
      {"GET", "/v0/projects/p/sessions", ""},
      {"GET", path, ""},
      {"PUT", "/v0/projects/p/sessions/new.jsonl", "x"},
      {"POST", "/v0/projects/p/leases/s", "{\"device\":\"d\"}"},
      {"GET", "/v0/devices", ""},
      {"POST", "/v0/pairing", "{}"},
  };
  for (const auto& c : during) {
    auto r = Call(srv.base(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path << ": " << r.body;
    // The cause (the database's socket) is not laid open to clients.
    EXPECT_EQ(r.body.find(pgdir), std::string::npos) << r.body;
  }
  // A device token cannot be checked either: 503, not 401.
  httpc::Request who;
  who.url = srv.base() + "/v0/whoami";
  who.headers.push_back({"Authorization", "Bearer 00ff00ff"});
  auto w = client_.Do(who);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->status, 503) << w->body;

  started = kest::testing::RunProcess({"/bin/bash", script, "start", pgdir}, pgenv);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  int health = 0;
  for (int i = 0; i < 100 && health != 200; ++i) {
    health = Call(srv.base(), "GET", "/v0/health").status;
    if (health != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health, 200);
  EXPECT_EQ(Call(srv.base(), "GET", path).body, "kept\n");
  EXPECT_EQ(Call(srv.base(), "PUT", "/v0/projects/p/sessions/new.jsonl", "x").status, 200);
  auto code = (*ParseJson(m.body, "mint"))["code"].get<std::string>();
  httpc::Request enrol;
  enrol.method = "POST";
  enrol.url = srv.base() + "/v0/devices";
  enrol.body = "{\"device_id\":\"dev-a\",\"code\":\"" + code + "\"}";
  auto e = client_.Do(enrol);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, 200) << e->body;  // the code minted before the outage is still good
  srv.Stop();
}

}  // namespace
}  // namespace kest::scaleout
