// The memory behind two replicas sharing one database: a fact remembered through one is found,
// edited and deleted through the other, and a connection token minted on one is honoured and
// revoked on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "httpc/httpc.h"
#include "pgstore/pg.h"
#include "pgstore/tests/pg_env.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::scaleout {
namespace {

// Runs two live servers against one freshly created database and one objects directory, then
// checks that a change made through either shows at once through the other. StartReplicas creates
// the database and starts both servers with the same arguments. Tool opens a new MCP session for
// each call over Post, and Records unpacks its answer, so nothing but stored state links one step
// of the test to the next. The steps build on each other: the id returned by one call is the input
// of later ones. TearDown stops the servers and drops the database.
constexpr char kAdmin[] = "admin-token-0123456789";

class ReplicaMemory : public kest::testing::TempDirTest {
 protected:
  // The servers stop first because they use the database that is dropped next. An empty admin_dsn_
  // means StartReplicas was not reached, so there is nothing to drop. FORCE ends connections that
  // are still open, which would otherwise make the drop fail.
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    if (!admin_dsn_.empty()) {
      pgstore::Pool admin(admin_dsn_, 1);
      (void)admin.Exec("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    }
    TempDirTest::TearDown();
  }
  // Returns void because the ASSERT_ macros need it.
  void StartReplicas(const std::string& dsn) {
    admin_dsn_ = dsn;
    // Eight random bytes give 16 hex digits, so runs against the same PostgreSQL server do not
    // meet in one database.
    db_ = "kest_" + HexEncode(RandomBytes(8));
    pgstore::Pool admin(dsn, 1);
    auto made = admin.Exec("CREATE DATABASE " + db_);
    ASSERT_TRUE(made.ok()) << made.message();
    // Port 0 lets each server get a free port of its own from the same arguments; the addresses
    // are therefore known only after Start. The database is chosen by appending dbname, so dsn has
    // to be in keyword/value form, not a URL.
    std::vector<std::string> args = {"--addr",        "127.0.0.1:0",
                                     "--tenant",      "t1",
                                     "--token",       kAdmin,
                                     "--postgres",    dsn + " dbname=" + db_,
                                     "--objects-dir", dir_.Sub("objects")};
    ASSERT_TRUE(a_.Start(args, Env())) << a_.line();
    ASSERT_TRUE(b_.Start(args, Env())) << b_.line();
  }

  httpc::Response Post(const std::string& base, const std::string& body, const std::string& token,
                       const std::string& session = "") {
    httpc::Request r;
    r.method = "POST";
    r.url = base + "/mcp";
    r.body = body;
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"Accept", "application/json, text/event-stream"});
    r.headers.push_back({"Authorization", "Bearer " + token});
    // An initialize request has no session yet and goes without the header.
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    r.timeout_ms = 20000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << res.message();
    return res.ok() ? *res : httpc::Response{};
  }

  // One session on the replica at base; the tool's answer (a JSON-RPC message), or its status
  // when the call was refused at the HTTP level.
  struct Answer {
    int status = 0;
    Json message;
  };
  Answer Tool(const std::string& base, const std::string& tool, const Json& args,
              const std::string& token = kAdmin) {
    auto init = Post(base,
                     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{"
                     "\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{"
                     "\"name\":\"test\",\"version\":\"1\"}}}",
                     token);
    // A refused token already fails at initialize, so the 401 of a revoked token reaches the
    // caller from here, with a null message.
    if (init.status != 200) return {init.status, Json()};
    std::string sid = init.Header("Mcp-Session-Id");
    Json req = {{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}};
    auto res = Post(base, req.dump(), token, sid);
    auto j = ParseJson(res.body, "answer");
    return {res.status, j.ok() ? *j : Json()};
  }

  // The records of a successful tool call.
  std::vector<Json> Records(const Answer& a) {
    std::vector<Json> out;
    EXPECT_EQ(a.status, 200);
    // With true as the default, a result that lacks isError counts as a failure.
    EXPECT_EQ(a.message["result"].value("isError", true), false) << a.message.dump();
    if (!a.message.contains("result")) return out;
    for (const auto& item : a.message["result"]["content"]) {
      // Each content item carries one record as JSON text. Text that does not parse is left out,
      // which the callers notice by the number of records.
      auto j = ParseJson(item["text"].get<std::string>(), "record");
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }

  kest::testing::LiveServer a_, b_;
  httpc::Client client_;
  std::string admin_dsn_, db_;
};

TEST_F(ReplicaMemory, FactsAndConnectionsAreSharedByReplicas) {
  KEST_REQUIRE_POSTGRES(pool);
  StartReplicas(pool->dsn());
  const std::string A = a_.base(), B = b_.base();

  // The stored word has a capital Ё and the query below a small е, so the search must match across
  // both case and the two letters.
  auto made = Records(Tool(
      A, "remember", {{"subject", "user"}, {"type", "knowledge"}, {"content", "Ёлка в углу"}}));
  ASSERT_EQ(made.size(), 1u);
  std::string id = made[0]["id"];
  auto found = Records(Tool(B, "search", {{"subject", "user"}, {"query", "елка"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], id);

  auto edited = Records(Tool(B, "edit", {{"id", id}, {"content", "Ёлка у окна"}}));
  ASSERT_EQ(edited.size(), 1u);
  // Exactly one record shows that the edit replaced the old text instead of standing beside it.
  auto now = Records(Tool(A, "resolve", {{"subject", "user"}}));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["content"], "Ёлка у окна");
  // The id from before the edit still leads to both versions.
  EXPECT_EQ(Records(Tool(A, "history", {{"id", id}})).size(), 2u);
  Records(Tool(A, "delete", {{"id", edited[0]["id"]}}));
  EXPECT_TRUE(Records(Tool(B, "resolve", {{"subject", "user"}})).empty());

  // A consumer's token minted on one replica works on the other until it is disconnected there.
  auto conn = Records(
      Tool(A, "connections_connect",
           {{"kind", "consumer"}, {"provider", "assistant"}, {"display_name", "Assistant"}}));
  ASSERT_EQ(conn.size(), 1u);
  std::string token = conn[0].value("token_ref", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Tool(B, "resolve", {{"subject", "user"}}, token).status, 200);
  Records(Tool(B, "connections_disconnect", {{"kind", "consumer"}, {"provider", "assistant"}}));
  // The token was disconnected through B, yet A must refuse it too.
  EXPECT_EQ(Tool(A, "resolve", {{"subject", "user"}}, token).status, 401);
}

}  // namespace
}  // namespace kest::scaleout
