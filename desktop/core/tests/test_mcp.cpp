/*
 * Drives the desktop's tool client and its project and chat lists over loopback HTTP against
 * servers that record each request. Tokens come from .kest/mcp_token, .kest/token and the kest
 * entry of .claude.json in a temporary home, and tool calls try them in that order. ToolServer
 * plays the handshake: initialize, the initialized notification, then the tool call. The accepted
 * token and its session live in the host's state between calls, so the tests count requests to
 * tell a reused session from a new one.
 */
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "context/context.h"
#include "desktop/core/commands.h"
#include "desktop/core/mcp.h"
#include "testing/fake_server.h"
#include "testing/testing.h"

namespace kest::desktop {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;
using kest::testing::ScopedEnv;
using kest::testing::WriteAll;

// A progress notification carries neither result nor error and is passed over. Carriage returns
// and blanks before "data:" are tolerated, and JSON that is not an object, such as [1,2], yields
// nothing. Where an error line is followed by a result line, the result is returned.
TEST(ExtractRpcJson, PlainBodiesAndEventStreams) {
  struct Case {
    const char* body;
    const char* want;  // compact JSON, nullptr: nothing
  };
  const Case cases[] = {
      {"  {\"result\":1}\n", R"({"result":1})"},
      {"event: message\r\ndata: {\"method\":\"notifications/progress\"}\r\n\r\n"
       "data: {\"result\":{\"content\":[]}}\r\n",
       R"({"result":{"content":[]}})"},
      {"data: {\"error\":{\"code\":1}}\n  data: {\"result\":2}\n", R"({"result":2})"},
      {"data: [DONE]\n", nullptr},
      {"data: not json\ndata:\n", nullptr},
      {"data: [1,2]\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ExtractRpcJson(c.body);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(WriteJson(*got, JsonStyle::kCompact), c.want);
    }
  }
}

class McpTest : public kest::testing::TempDirTest {
 protected:
  // The base class sets up the temporary home first. GoogleTest builds a new fixture for each
  // test, so no accepted token or session carries over from one test to another.
  void SetUp() override {
    TempDirTest::SetUp();
    host_.state = &state_;
  }
  std::string Kest(const std::string& f) const { return dir_.Sub("home/.kest/" + f); }
  // Replaces the whole .claude.json, so a test can call it repeatedly and only the last value
  // counts.
  void ClaudeAuth(const std::string& value) {
    WriteAll(dir_.Sub("home/.claude.json"),
             WriteJson(Json{{"mcpServers", {{"kest", {{"headers", {{"Authorization", value}}}}}}}},
                       JsonStyle::kCompact));
  }
  // Declared before host_, which points to it, so it is destroyed after host_.
  HostState state_;
  Host host_;
};

TEST_F(McpTest, AssistantTokenIsTakenFromItsAuthorizationHeader) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: none
  };
  // The prefix is "Bearer" with a capital and a blank after it. "Bearer   " gives "Bearer", as
  // trimming first would: no blank is left to complete the prefix, so the word itself is the
  // token. Blanks alone are no token.
  const Case cases[] = {
      {"Bearer  tok ", "tok"}, {"bearer tok", "bearer tok"},
      {"Bearer", "Bearer"},    {"Bearer   ", "Bearer"},
      {"  ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ClaudeAuth(c.value);
    auto got = ReadClaudeKestToken();
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // A header that is a number must read as no token and must not fail the call.
  WriteAll(dir_.Sub("home/.claude.json"),
           R"({"mcpServers":{"kest":{"headers":{"Authorization":5}}}})");
  EXPECT_FALSE(ReadClaudeKestToken());
}

TEST_F(McpTest, CandidatesInOrderWithoutRepeats) {
  EXPECT_TRUE(ReadMcpCandidates(host_.server_base).empty());
  auto none = Invoke(host_, "has_mcp_cred", Json::object());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, false);
  // Stored with blanks around it, yet equal to the device token once trimmed, so "same" appears
  // once in the list and keeps its first place.
  WriteAll(Kest("mcp_token"), " same\n");
  WriteAll(Kest("token"), "same");
  ClaudeAuth("Bearer claude");
  EXPECT_EQ(ReadMcpCandidates(host_.server_base), (std::vector<std::string>{"same", "claude"}));
  // This command does not return the first candidate: "same" leads the list, but the answer is the
  // assistant's own token.
  EXPECT_EQ(*Invoke(host_, "mcp_bearer", Json::object()), "claude");
}

// The two entry points fail with different texts: a tool call misses an MCP token, a project list
// misses a linked device.
TEST_F(McpTest, NoTokenAnywhere) {
  EXPECT_EQ(McpCall(host_, "t", Json::object()).message(),
            "нет MCP-токена (tamsa-вход или ~/.claude.json mcpServers.kest)");
  EXPECT_EQ(ListProjects(host_).message(), "нет device-токена (устройство не привязано)");
}

TEST_F(McpTest, ClearMcpToken) {
  ASSERT_TRUE(ClearMcpToken().ok()) << "a missing file counts as cleared";
  WriteAll(Kest("mcp_token"), "x");
  ASSERT_TRUE(Invoke(host_, "clear_mcp_token", Json::object()).ok());
  EXPECT_FALSE(std::filesystem::exists(Kest("mcp_token")));
  // A relative KEST_HOME is not resolved against the working directory; it fails with the same
  // text as having no home.
  ScopedEnv relative("KEST_HOME", "relative/.kest");
  EXPECT_EQ(ClearMcpToken().message(), "нет HOME");
}

// A tool endpoint: tokens in init_status are refused with that status at every request;
// tool_reply answers the call.
class ToolServer {
 public:
  ToolServer() : server_([this](const FakeRequest& r) { return Answer(r); }) {}
  std::string Base() const { return server_.Base(); }
  std::vector<FakeRequest> Requests() { return server_.Requests(); }

  // Answer holds this for a whole request, so looking up the token, counting the session and
  // choosing the reply happen as one step.
  std::mutex mu;
  std::map<std::string, int> init_status;  // by token; 200 when absent
  // When false, initialize still succeeds but its reply has no Mcp-Session-Id header.
  bool send_session = true;
  int opened = 0;                 // sessions opened so far
  std::set<std::string> dropped;  // sessions the server no longer knows
  // The text block holds JSON in a string, which lets a test see whether the client unpacks it
  // into [1,2].
  FakeReply tool_reply = FakeReply::Json(
      200, "OK",
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"[1,2]"}]}})");

 private:
  FakeReply Answer(const FakeRequest& r) {
    std::lock_guard<std::mutex> g(mu);
    // Drops the 7 characters of "Bearer ". Every request must carry that header, as substr throws
    // on a shorter value.
    std::string token = r.Get("authorization").substr(7);
    auto body = ParseJson(r.body, "request");
    // A body that does not parse gives an empty method and ends up in the tool call branch below.
    std::string method = body.ok() ? body->value("method", "") : "";
    // A refused token is refused at every request, also in a session opened before.
    auto it = init_status.find(token);
    int status = it == init_status.end() ? 200 : it->second;
    if (status != 200) return FakeReply::Json(status, "Refused", R"({"error":"refused"})");
    if (method == "initialize") {
      FakeReply ok = FakeReply::Json(200, "OK", R"({"jsonrpc":"2.0","id":1,"result":{}})");
      // The counter is shared by all tokens and moves only when a session is really opened. If
      // "stale" is refused first, "dev" still gets "sess-dev-1".
      if (send_session)
        ok.headers.emplace_back("Mcp-Session-Id", "sess-" + token + "-" + std::to_string(++opened));
      return ok;
    }
    if (method == "notifications/initialized") return FakeReply::Json(202, "Accepted", "");
    // Checked only for tool calls, because initialize and its notification have already returned
    // above.
    if (dropped.count(r.Get("mcp-session-id")))
      return FakeReply::Json(404, "Not Found", R"({"error":"no such session"})");
    return tool_reply;
  }
  // Stays the last member: the handler reads the fields above, so they must exist before the
  // server starts and outlive it when it is destroyed.
  FakeServer server_;
};

TEST_F(McpTest, ToolCallSpeaksTheProtocol) {
  ToolServer srv;
  host_.server_base = srv.Base();
  WriteAll(Kest("token"), "dev");
  auto r = Invoke(host_, "mcp_call", Json{{"tool", "memory.search"}, {"args", {{"q", "x"}}}});
  ASSERT_TRUE(r.ok()) << r.message();
  // The outer array is the list of content blocks and the inner one is the text "[1,2]" parsed as
  // JSON.
  EXPECT_EQ(WriteJson(*r, JsonStyle::kCompact), "[[1,2]]");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Compared as text, so key order counts: the serialiser writes the keys sorted.
  EXPECT_EQ(
      reqs[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"kest-desktop","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_FALSE(reqs[0].Has("mcp-session-id"));
  EXPECT_EQ(reqs[1].Get("mcp-session-id"), "sess-dev-1");
  EXPECT_EQ(
      reqs[2].body,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":"x"},"name":"memory.search"}})");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.target, "/mcp");
    EXPECT_EQ(q.Get("authorization"), "Bearer dev");
    EXPECT_EQ(q.Get("accept"), "application/json, text/event-stream");
  }
}

// Memory calls share one session: a second call is one request; a session the server dropped is
// opened again once, transparently.
TEST_F(McpTest, OneSessionServesLaterCalls) {
  ToolServer srv;
  host_.server_base = srv.Base();
  WriteAll(Kest("token"), "dev");
  auto call = [&] { return Invoke(host_, "mcp_call", Json{{"tool", "resolve"}, {"args", {}}}); };
  ASSERT_TRUE(call().ok());
  ASSERT_TRUE(call().ok());
  auto reqs = srv.Requests();
  // Three requests for the first call with its handshake, plus one for the second call.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Get("mcp-session-id"), "sess-dev-1");

  {
    std::lock_guard<std::mutex> g(srv.mu);
    srv.dropped.insert("sess-dev-1");
  }
  auto again = call();
  ASSERT_TRUE(again.ok()) << again.message();
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 8u);  // the refused call, a new session (two requests), the call
  EXPECT_EQ(reqs[7].Get("mcp-session-id"), "sess-dev-2");
  ASSERT_TRUE(call().ok());
  // One more request and not four: the reopened session has replaced the dropped one.
  EXPECT_EQ(srv.Requests().size(), 9u);
}

TEST_F(McpTest, ToolResultShapes) {
  ToolServer srv;
  host_.server_base = srv.Base();
  WriteAll(Kest("token"), "dev");
  struct Case {
    const char* name;
    FakeReply reply;
    bool ok;
    const char* want;
  };
  auto json = [](const char* b) { return FakeReply::Json(200, "OK", b); };
  // A notification comes before the answer, so the client must pick the right event. "hello" is
  // not JSON and stays wrapped as {"text":"hello"}, while the image block passes through
  // unchanged.
  FakeReply stream;
  stream.headers.emplace_back("Content-Type", "text/event-stream");
  stream.body =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":"
      "[{\"type\":\"text\",\"text\":\"hello\"},{\"type\":\"image\",\"data\":\"x\"}]}}\n\n";
  FakeReply done;
  done.body = "data: [DONE]\n\n";
  // A result without content equals an empty list. The failing rows quote what the server sent, so
  // the cause shows in the message. Initialize succeeds in every row; only the reply to the tool
  // call varies.
  const Case cases[] = {
      {"event stream", stream, true, R"([{"text":"hello"},{"data":"x","type":"image"}])"},
      {"empty content", json(R"({"result":{"content":[]}})"), true, "[]"},
      {"no result", json(R"({"result":{}})"), true, "[]"},
      {"only DONE", done, false, "mcp: не разобрать ответ: data: [DONE]\n\n"},
      {"rpc error", json(R"({"error":{"code":-32602,"message":"bad"}})"), false,
       R"(mcp error: {"code":-32602,"message":"bad"})"},
      {"status 500", FakeReply::Json(500, "Oops", "boom"), false, "mcp 500: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(srv.mu);
      srv.tool_reply = c.reply;
    }
    auto r = McpCall(host_, "t", Json::object());
    ASSERT_EQ(r.ok(), c.ok) << r.message();
    EXPECT_EQ(c.ok ? WriteJson(*r, JsonStyle::kCompact) : r.message(), c.want);
  }
}

TEST_F(McpTest, RefusedTokenGivesWayToTheNextAndTheWinnerGoesFirst) {
  ToolServer srv;
  host_.server_base = srv.Base();
  WriteAll(Kest("mcp_token"), "stale");
  WriteAll(Kest("token"), "dev");
  srv.init_status["stale"] = 401;
  ASSERT_TRUE(McpCall(host_, "t", Json::object()).ok());
  auto first = srv.Requests();
  // One refused initialize with "stale", then initialize, notification and call with "dev".
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].Get("authorization"), "Bearer stale");
  EXPECT_EQ(first[1].Get("authorization"), "Bearer dev");

  ASSERT_TRUE(McpCall(host_, "t", Json::object()).ok());
  auto all = srv.Requests();
  ASSERT_EQ(all.size(), 5u) << "the winner's session serves the next call";
  EXPECT_EQ(all[4].Get("authorization"), "Bearer dev")
      << "the next call did not start with the winner";
  EXPECT_EQ(all[4].Get("mcp-session-id"), "sess-dev-1");

  // Everything refused: the winner is forgotten and the text names 401.
  srv.init_status["dev"] = 403;
  // Now both tokens are refused. The quoted "mcp init 401" is the refusal of "stale", not the 403
  // that "dev" gets.
  auto r = McpCall(host_, "t", Json::object());
  EXPECT_EQ(r.message(),
            "mcp: ни одна креда не подошла (401). Переподключите вход. mcp init 401: "
            R"({"error":"refused"})");
  EXPECT_FALSE(state_.mcp_winner.has_value());
}

// Only a refusal of the token itself moves on to the next one. A server error or a missing session
// id ends the call after a single request.
TEST_F(McpTest, FatalFailuresAreNotRetried) {
  struct Case {
    const char* name;
    int init_status;
    bool session;
    const char* error;
  };
  const Case cases[] = {
      {"status 500", 500, true, R"(mcp init 500: {"error":"refused"})"},
      {"no session id", 200, false, "mcp: сервер не вернул session id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its request count starts at zero.
    ToolServer srv;
    host_.server_base = srv.Base();
    WriteAll(Kest("mcp_token"), "first");
    WriteAll(Kest("token"), "second");
    srv.init_status["first"] = c.init_status;
    srv.send_session = c.session;
    auto r = McpCall(host_, "t", Json::object());
    EXPECT_EQ(r.message(), c.error);
    ASSERT_EQ(srv.Requests().size(), 1u) << "another token was tried";
  }
}

// The device token goes only to the server that issued it: a desktop built for another server
// sends it nowhere and says why.
TEST_F(McpTest, DeviceTokenOnlyToItsIssuer) {
  struct Case {
    const char* name;
    std::string issuer;  // "" = no server.json (a home from before issuers were recorded)
    bool sent;
  };
  ToolServer srv;
  host_.server_base = srv.Base();
  const Case cases[] = {
      {"same server", srv.Base(), true},
      {"same server, trailing slash", srv.Base() + "/", true},
      {"no issuer recorded", "", true},
      {"another server", "https://sync.other.example", false},
      {"same host, another port", "http://127.0.0.1:1", false},
  };
  // Setting the variable and then unsetting it leaves it absent, not merely empty, for the whole
  // test.
  ScopedEnv no_env_token("KEST_TOKEN", "");
  ::unsetenv("KEST_TOKEN");
  WriteAll(Kest("token"), "dev");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Kest("server.json").c_str());
    if (!c.issuer.empty()) {
      ASSERT_TRUE(context::SaveServerEntry(LocalLayout(), {c.issuer, ""}).ok());
    }
    // The rows share one server, so only the growth since this point belongs to the row. The
    // refusing rows run last, when earlier calls have already succeeded with this token, and must
    // still send nothing.
    size_t before = srv.Requests().size();
    auto call = McpCall(host_, "t", Json::object());
    auto list = ListProjects(host_);
    auto cred = Invoke(host_, "has_mcp_cred", Json::object());
    ASSERT_TRUE(cred.ok());
    EXPECT_EQ(*cred, c.sent);
    auto reqs = srv.Requests();
    if (c.sent) {
      ASSERT_TRUE(call.ok()) << call.message();
      ASSERT_TRUE(list.ok()) << list.message();
      // Without at least one new request the loop below would check nothing and pass.
      ASSERT_GT(reqs.size(), before);
      for (size_t i = before; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].Get("authorization"), "Bearer dev") << reqs[i].target;
      }
      continue;
    }
    EXPECT_EQ(reqs.size(), before) << "the token reached a server that did not issue it";
    for (const auto& r : {call.error(), list.error()}) {
      EXPECT_EQ(r.code, ErrorCode::kUnauthorized);
      EXPECT_NE(r.message.find("устройство привязано к серверу " + c.issuer), std::string::npos)
          << r.message;
      EXPECT_EQ(r.message.find("dev"), std::string::npos) << "the token is in the message";
    }
  }
}

// No server listens on the port, so the failure comes from the connection. Its own error code
// keeps it apart from a refused token.
TEST_F(McpTest, UnreachableServer) {
  host_.server_base = "http://127.0.0.1:1";
  WriteAll(Kest("token"), "dev");
  auto r = McpCall(host_, "t", Json::object());
  EXPECT_EQ(r.message().rfind("mcp init: ", 0), 0u) << r.message();
  EXPECT_EQ(r.error().code, ErrorCode::kUnreachable);
}

TEST_F(McpTest, ProjectAndChatLists) {
  FakeServer srv([](const FakeRequest& r) {
    if (r.target == "/v0/projects")
      return FakeReply::Json(200, "OK", R"({"projects":[{"id":"p"}]})");
    // The project id "a/b c" must arrive as a%2Fb%20c; an unescaped slash would split it into two
    // path segments.
    if (r.target == "/v0/projects/a%2Fb%20c/chats")
      return FakeReply::Json(200, "OK", R"({"chats":[]})");
    if (r.target == "/v0/projects/bad/chats") return FakeReply::Json(200, "OK", "not json");
    return FakeReply::Json(404, "Not Found", R"({"error":"no such project"})");
  });
  host_.server_base = srv.Base();
  WriteAll(Kest("mcp_token"), "tool");  // used only when there is no device token
  auto p = ListProjects(host_);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(srv.Requests().back().Get("authorization"), "Bearer tool");
  WriteAll(Kest("token"), "dev");
  auto c = Invoke(host_, "list_chats", Json{{"pid", "a/b c"}});
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(WriteJson(*c, JsonStyle::kCompact), R"({"chats":[]})");
  auto req = srv.Requests().back();
  EXPECT_EQ(req.Get("authorization"), "Bearer dev");
  // Unlike tool calls, the lists do not offer to accept an event stream.
  EXPECT_EQ(req.Get("accept"), "application/json");
  EXPECT_EQ(ListChats(host_, "zzz").message(), R"(chats 404: {"error":"no such project"})");
  // Status 200 with a body that is not JSON fails too, under its own prefix.
  EXPECT_EQ(ListChats(host_, "bad").message().rfind("chats parse: ", 0), 0u);
}

}  // namespace
}  // namespace kest::desktop
