// "/mcp" against the real server on loopback, with a plain JSON-RPC client over HTTP.
#include <string>
#include <vector>

#include "base/json.h"
#include "httpc/httpc.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

// Drives the "/mcp" endpoint as an assistant's client would and checks the protocol, the tools and
// who may use them. A test usually opens a session with an initialize request, keeps the id from
// the answer's header and sends it with each later call. Answers are judged on three levels: the
// HTTP status, a JSON-RPC error, and a tool result whose isError flag tells success from failure.
// Facts, connections and devices are created through the server itself, so later steps of a test
// rely on the ids and tokens that earlier ones returned.
constexpr char kAdmin[] = "admin-token-0123456789";
constexpr char kBothTypes[] = "application/json, text/event-stream";

// The JSON-RPC message of an answer: the body itself, or the last "data:" line of an event
// stream.
Json Message(const std::string& body) {
  // A plain JSON answer parses whole and is returned at once. An event stream does not parse as
  // JSON, so it falls through to the line scan. If no line parses either, the result is a null
  // Json, which the callers see as lacking both "result" and "error".
  auto j = ParseJson(body, "answer");
  if (j.ok()) return *j;
  Json last;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline is still read; setting pos to the body's size then ends the
    // loop.
    pos = nl == std::string::npos ? body.size() : nl + 1;
    // rfind with position 0 is a prefix test. The space after "data:" stays in the text passed on,
    // which JSON allows as leading whitespace.
    if (line.rfind("data:", 0) != 0) continue;
    auto d = ParseJson(line.substr(5), "event");
    if (d.ok()) last = *d;
  }
  return last;
}

// Gives each test its own store and a running server for tenant t1. The helpers stack: Open and
// Call go through Post, Call reduces the answer with Message, and Records or ToolFailure then
// checks and unpacks that message. Their token and base parameters default to the admin token and
// this server; tests with a second server or another token have to pass both through every call.
class McpTest : public kest::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = dir_.Sub("store");
    ASSERT_TRUE(srv_.Start(
        {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t1", "--token", kAdmin}, Env()))
        << srv_.line();
  }
  void TearDown() override {
    srv_.Stop();
    TempDirTest::TearDown();
  }

  // An empty token, session or accept leaves the header out altogether instead of sending it
  // empty, which is how the tests ask without credentials or outside a session. An empty base
  // means the fixture's own server.
  httpc::Response Post(const std::string& body, const std::string& token = kAdmin,
                       const std::string& session = "", const std::string& accept = kBothTypes,
                       const std::string& base = "") {
    httpc::Request r;
    r.method = "POST";
    r.url = (base.empty() ? srv_.base() : base) + "/mcp";
    r.body = body;
    r.headers.push_back({"Content-Type", "application/json"});
    if (!accept.empty()) r.headers.push_back({"Accept", accept});
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    if (!session.empty()) r.headers.push_back({"Mcp-Session-Id", session});
    r.timeout_ms = 20000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << res.message();
    // A transport failure is recorded above, and the caller gets a default response, so it can go
    // on to compare fields without touching a failed result.
    return res.ok() ? *res : httpc::Response{};
  }

  // Initialises a session of the protocol version and confirms it; answers its id.
  std::string Open(const std::string& token = kAdmin, const std::string& base = "",
                   const std::string& version = "2025-06-18") {
    // No session id is sent here, since the server issues it in the header of this very answer.
    auto init = Post(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
        "\"" +
            version +
            "\",\"capabilities\":{},\"clientInfo\":{\"name\":\"test\",\"version\":\"1\"}}}",
        token, "", kBothTypes, base);
    EXPECT_EQ(init.status, 200) << init.body;
    std::string sid = init.Header("Mcp-Session-Id");
    EXPECT_FALSE(sid.empty());
    // A notification carries no id and so gets no JSON-RPC answer; 202 only says that it was
    // accepted.
    auto ack = Post("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", token, sid,
                    kBothTypes, base);
    EXPECT_EQ(ack.status, 202);
    return sid;
  }

  // tools/call: the JSON-RPC message answered.
  Json Call(const std::string& sid, const std::string& tool, const Json& args,
            const std::string& token = kAdmin, const std::string& base = "") {
    // The id can be the same for every call, because each call is an HTTP request of its own with
    // a single answer.
    Json req = {{"jsonrpc", "2.0"},
                {"id", 7},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}};
    auto res = Post(req.dump(), token, sid, kBothTypes, base);
    // Protocol errors and tool failures also come with status 200, so this does not show that the
    // tool worked. The caller learns that from the message.
    EXPECT_EQ(res.status, 200) << tool << ": " << res.body;
    return Message(res.body);
  }

  // The records of a successful tool call, each parsed from its text item.
  std::vector<Json> Records(const Json& answer) {
    std::vector<Json> out;
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // Fatal gtest assertions need a function returning void, so the check is an EXPECT followed by
    // an explicit return. Without the return, the const lookups below would read a key that is not
    // there.
    if (!answer.contains("result")) return out;
    // The default is true, so a result that lacks isError fails the check: success has to be
    // stated as false.
    EXPECT_EQ(answer["result"].value("isError", true), false) << answer.dump();
    for (const auto& item : answer["result"]["content"]) {
      EXPECT_EQ(item["type"], "text");
      auto j = ParseJson(item["text"].get<std::string>(), "record");
      EXPECT_TRUE(j.ok()) << item.dump();
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }

  // The text of a tool failure (an isError result).
  std::string ToolFailure(const Json& answer) {
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    if (!answer.contains("result")) return "";
    // The default is the reverse of the one in Records, so here too a missing flag fails. Only the
    // first content item is returned.
    EXPECT_EQ(answer["result"].value("isError", false), true) << answer.dump();
    return answer["result"]["content"][0].value("text", "");
  }

  kest::testing::LiveServer srv_;
  httpc::Client client_;
  std::string store_;
};

TEST_F(McpTest, InitializeNegotiatesVersionAndGivesSession) {
  // A version the server knows is answered as asked. The unknown 2031-01-01 is answered with
  // 2025-11-25, the newest of the known ones here, and the session is still opened.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-11-25", "2025-11-25"},
               {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"},
               {"2031-01-01", "2025-11-25"}};
  for (const auto& c : cases) {
    auto res =
        Post(std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":"
                         "{\"protocolVersion\":\"") +
             c.asked + "\",\"capabilities\":{}}}");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    std::string sid = res.Header("Mcp-Session-Id");
    ASSERT_FALSE(sid.empty());
    // The id must be visible ASCII, 0x21 to 0x7E, so that it can travel in a header; a space or a
    // control character fails. The unsigned type keeps bytes above 0x7F from turning negative in
    // the comparison.
    for (unsigned char ch : sid) EXPECT_TRUE(ch >= 0x21 && ch <= 0x7E) << sid;
    Json m = Message(res.body);
    EXPECT_EQ(m["id"], 1);
    EXPECT_EQ(m["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_TRUE(m["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(m["result"]["serverInfo"]["name"], "kest-sync");
  }
  std::string sid = Open();
  auto ping = Post("{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}", kAdmin, sid);
  EXPECT_EQ(ping.status, 200);
  // A string id must come back as the same string. Both sides are compared as parsed JSON, so the
  // order of keys does not matter.
  EXPECT_EQ(Message(ping.body), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
}

TEST_F(McpTest, ToolListHasEveryToolWithSchema) {
  std::string sid = Open();
  auto res = Post("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}", kAdmin, sid);
  ASSERT_EQ(res.status, 200);
  Json m = Message(res.body);
  std::map<std::string, Json> tools;
  for (const auto& t : m["result"]["tools"]) tools[t["name"]] = t;
  struct Want {
    const char* name;
    std::vector<std::string> required;
  } want[] = {{"remember", {"subject", "type", "content"}},
              {"resolve", {"subject"}},
              {"search", {"subject", "query"}},
              {"edit", {"id", "content"}},
              {"delete", {"id"}},
              {"restore", {"id"}},
              {"history", {"id"}},
              {"connections_list", {}},
              {"connections_connect", {"kind", "provider", "display_name"}},
              {"connections_disconnect", {"kind", "provider"}}};
  // The sizes being equal, together with each wanted name being found below, means that the server
  // offers these tools and no others. Adding a tool to the server needs a row here.
  EXPECT_EQ(tools.size(), std::size(want));
  for (const auto& w : want) {
    ASSERT_TRUE(tools.count(w.name)) << w.name;
    const Json& schema = tools[w.name]["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << w.name;
    EXPECT_TRUE(schema["properties"].is_object()) << w.name;
    // A schema without a "required" list counts as an empty one, which suits connections_list. The
    // comparison with the wanted names also depends on their order.
    std::vector<std::string> req = schema.value("required", std::vector<std::string>{});
    EXPECT_EQ(req, w.required) << w.name;
    for (const auto& r : req) EXPECT_TRUE(schema["properties"].contains(r)) << w.name << " " << r;
  }
  // "integer" rather than "number" goes with the refusal of a limit of 2.5 in the bad-input tests.
  EXPECT_EQ(tools["resolve"]["inputSchema"]["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(tools["remember"]["inputSchema"]["properties"]["confidence"]["type"], "number");
}

TEST_F(McpTest, FactToolsRememberResolveEditDeleteRestoreHistory) {
  std::string sid = Open();
  auto a = Records(Call(sid, "remember",
                        {{"subject", "me"},
                         {"type", "profile"},
                         {"content", "Любит зелёный чай"},
                         {"verbatim", "я люблю зелёный чай"},
                         {"scope", "personal"},
                         {"confidence", 0.5}}));
  ASSERT_EQ(a.size(), 1u);
  // Only the presence of the keys is checked, as subtype, temperature and others were not sent and
  // their values are the server's choice.
  for (const char* k : {"id", "subject_id", "type", "subtype", "temperature", "scope", "confidence",
                        "time", "content", "verbatim"})
    EXPECT_TRUE(a[0].contains(k)) << k;
  EXPECT_EQ(a[0]["scope"], "personal");
  // 0.5 has an exact binary form, so comparing for equality after the trip through JSON is sound.
  EXPECT_EQ(a[0]["confidence"], 0.5);
  auto b = Records(
      Call(sid, "remember", {{"subject", "me"}, {"type", "rules"}, {"content", "No calls"}}));
  ASSERT_EQ(b.size(), 1u);

  auto all = Records(Call(sid, "resolve", {{"subject", "me"}, {"limit", 200}}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], b[0]["id"]);  // newest first
  // The stored text has "зелёный" in lower case with ё, and the query is in capitals with Е. A hit
  // therefore needs matching that ignores case and treats the two letters as one.
  auto found = Records(Call(sid, "search", {{"subject", "me"}, {"query", "ЗЕЛЕНЫЙ"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], a[0]["id"]);
  auto rules = Records(Call(sid, "resolve", {{"subject", "me"}, {"type", "rules"}}));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["content"], "No calls");

  auto edited = Records(Call(sid, "edit", {{"id", a[0]["id"]}, {"content", "Любит чёрный чай"}}));
  ASSERT_EQ(edited.size(), 1u);
  // An edit does not change the record in place: it gives a new one with its own id, and the old
  // one stays in the history as "replaced".
  EXPECT_NE(edited[0]["id"], a[0]["id"]);
  // Asked by the new id, the history still reaches back to the first version, and it runs oldest
  // first, unlike resolve.
  auto hist = Records(Call(sid, "history", {{"id", edited[0]["id"]}}));
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["content"], "Любит зелёный чай");
  EXPECT_EQ(hist[0]["status"], "replaced");
  EXPECT_EQ(hist[1]["status"], "current");

  // The current version is deleted, so resolve drops from 2 facts to 1, and restore brings it back
  // to 2. A count of 3 would mean that the replaced version was being listed as well.
  ASSERT_EQ(Records(Call(sid, "delete", {{"id", edited[0]["id"]}})).size(), 1u);
  EXPECT_EQ(Records(Call(sid, "resolve", {{"subject", "me"}})).size(), 1u);
  ASSERT_EQ(Records(Call(sid, "restore", {{"id", edited[0]["id"]}})).size(), 1u);
  EXPECT_EQ(Records(Call(sid, "resolve", {{"subject", "me"}})).size(), 2u);
  // A subject without facts is a success with no items, not a failure: Records also checks that
  // isError is false.
  EXPECT_TRUE(Records(Call(sid, "resolve", {{"subject", "nobody"}})).empty());
}

TEST_F(McpTest, BadInputAnswers) {
  // Open asks for 2025-06-18 by default, and the -32602 answers below depend on that. A session of
  // 2025-11-25 gets tool failures for most of the same arguments, as the next test shows.
  std::string sid = Open();
  struct RpcCase {
    const char* name;
    std::string body;
    int code;
  };
  // The arguments are pasted in as raw JSON text, so a case can hold any wrong type or shape.
  auto call = [](const std::string& tool, const std::string& args) {
    return "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"" +
           tool + "\",\"arguments\":" + args + "}}";
  };
  // In JSON-RPC, -32601 is an unknown method and -32602 bad parameters. An unknown tool falls
  // under the second, because the method tools/call does exist and only its name parameter is
  // wrong.
  const std::vector<RpcCase> rpc = {
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/list\"}", -32601},
      {"unknown tool", call("forget_everything", "{}"), -32602},
      {"subject a number", call("resolve", "{\"subject\":5}"), -32602},
      {"limit a string", call("resolve", "{\"subject\":\"me\",\"limit\":\"ten\"}"), -32602},
      {"limit a fraction", call("resolve", "{\"subject\":\"me\",\"limit\":2.5}"), -32602},
      {"confidence a string",
       call("remember",
            "{\"subject\":\"me\",\"type\":\"t\",\"content\":\"c\",\"confidence\":\"hi\"}"),
       -32602},
      {"missing content", call("remember", "{\"subject\":\"me\",\"type\":\"t\"}"), -32602},
      {"search without query", call("search", "{\"subject\":\"me\"}"), -32602},
      {"arguments an array", call("resolve", "[]"), -32602},
      {"id an object", call("delete", "{\"id\":{}}"), -32602},
  };
  for (const auto& c : rpc) {
    auto res = Post(c.body, kAdmin, sid);
    EXPECT_EQ(res.status, 200) << c.name;
    Json m = Message(res.body);
    // This has to be fatal: on a non-const Json, looking up a missing "error" would insert a null
    // and confuse the checks that follow.
    ASSERT_TRUE(m.contains("error")) << c.name << ": " << res.body;
    EXPECT_EQ(m["error"]["code"], c.code) << c.name;
    EXPECT_EQ(m["id"], 3) << c.name;
  }

  // A body that is not JSON is refused at the HTTP level as well, with 400, whereas the
  // well-formed but wrong requests above get 200.
  auto parse = Post("{not json", kAdmin, sid);
  EXPECT_EQ(parse.status, 400);
  EXPECT_EQ(Message(parse.body)["error"]["code"], -32700);

  // Failures of the tool itself are results with isError.
  std::string big(2 << 20, 'x');
  std::string text =
      ToolFailure(Call(sid, "remember", {{"subject", "me"}, {"type", "t"}, {"content", big}}));
  EXPECT_NE(text.find("limit"), std::string::npos) << text;
  // An unknown id and an unknown scope are likewise strings as required, so they are found wrong
  // only when the tool runs.
  EXPECT_NE(ToolFailure(Call(sid, "edit", {{"id", "f_nope"}, {"content", "x"}})), "");
  EXPECT_NE(ToolFailure(Call(sid, "remember",
                             {{"subject", "me"}, {"type", "t"}, {"content", "c"}, {"scope", "x"}})),
            "");
  // Several remember calls were refused above; none of them may have left a fact behind.
  EXPECT_TRUE(Records(Call(sid, "resolve", {{"subject", "me"}})).empty());
}

// From 2025-11-25 on, arguments that do not fit a tool are the tool's failure, which the model
// reads; what is wrong with the request itself stays a protocol error.
TEST_F(McpTest, ArgumentErrorsAreToolFailuresFrom20251125) {
  // The version has to be passed explicitly, since the rule tested here hangs on what the session
  // negotiated.
  std::string sid = Open(kAdmin, "", "2025-11-25");
  struct Case {
    const char* tool;
    Json args;
    const char* text;  // the failure's text; empty: a protocol error -32602
  };
  const std::vector<Case> cases = {
      {"resolve", {{"subject", 5}}, "resolve: argument \"subject\" must be a string"},
      {"remember", {{"subject", "me"}, {"type", "t"}}, "remember: missing argument \"content\""},
      {"resolve",
       {{"subject", "me"}, {"limit", 2.5}},
       "resolve: argument \"limit\" must be an integer"},
      {"search", {{"subject", "me"}}, "search: missing argument \"query\""},
      {"forget_everything", Json::object(), ""},
      {"resolve", Json::array(), ""},
  };
  for (const auto& c : cases) {
    Json m = Call(sid, c.tool, c.args);
    // Tests the first character, so an empty text selects the protocol-error branch. That covers
    // the unknown tool and the arguments given as an array.
    if (*c.text) {
      EXPECT_EQ(ToolFailure(m), c.text) << c.tool << " " << c.args.dump();
    } else {
      ASSERT_TRUE(m.contains("error")) << m.dump();
      EXPECT_EQ(m["error"]["code"], -32602) << c.tool;
    }
  }
  EXPECT_TRUE(Records(Call(sid, "resolve", {{"subject", "me"}})).empty());
}

TEST_F(McpTest, HttpLevelAnswers) {
  const std::string init =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\"}}";
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}";
  // The client can tell the two cases apart: an id the server does not know gives 404, and no id
  // at all gives 400.
  EXPECT_EQ(Post(ping, kAdmin, "no-such-session").status, 404);
  auto no_session = Post(ping, kAdmin, "");
  EXPECT_EQ(no_session.status, 400);
  EXPECT_EQ(Message(no_session.body)["error"]["message"], "missing Mcp-Session-Id");

  // A method this server does not have, asked outside a session (a newer protocol's probe), is
  // "method not found" and not a session error, so the client falls back to initialize.
  auto probe = Post(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"server/discover\",\"params\":{"
      "\"protocolVersion\":\"2026-07-28\"}}",
      kAdmin, "");
  EXPECT_EQ(probe.status, 200);
  // The request's id is 0, and it must come back as 0 rather than be taken for a missing id.
  EXPECT_EQ(Message(probe.body), Json::parse(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,)"
                                             R"("message":"method not found: server/discover"}})"));

  httpc::Request get;
  get.url = srv_.base() + "/mcp";
  get.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
  get.headers.push_back({"Accept", "text/event-stream"});
  auto g = client_.Do(get);
  ASSERT_TRUE(g.ok());
  // The protocol lets a server that offers no stream on GET answer 405, even when the client
  // accepts event streams.
  EXPECT_EQ(g->status, 405);

  // A client that takes only event streams gets one event holding the answer.
  std::string sid = Open();
  auto sse = Post(ping, kAdmin, sid, "text/event-stream");
  EXPECT_EQ(sse.status, 200);
  EXPECT_EQ(sse.Header("Content-Type"), "text/event-stream");
  // The raw body is compared, framing included: the blank line at the end is what completes an
  // event for the client.
  EXPECT_EQ(sse.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n");
  auto sse_init = Post(init, kAdmin, "", "text/event-stream");
  EXPECT_EQ(sse_init.Header("Content-Type"), "text/event-stream");
  // The session id travels in the header in this form too, so a client that takes only streams can
  // still go on.
  EXPECT_FALSE(sse_init.Header("Mcp-Session-Id").empty());
  EXPECT_EQ(Message(sse_init.body)["result"]["protocolVersion"], "2025-06-18");

  // DELETE ends the session.
  httpc::Request del;
  del.method = "DELETE";
  del.url = srv_.base() + "/mcp";
  del.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
  del.headers.push_back({"Mcp-Session-Id", sid});
  auto d = client_.Do(del);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->status, 204);
  // An ended session answers like one that never existed, and a second DELETE of it gets 404 as
  // well.
  EXPECT_EQ(Post(ping, kAdmin, sid).status, 404);
  d = client_.Do(del);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->status, 404);
}

// A client without a usable token reads what to send and where a token comes from, in the
// header (RFC 6750) and in the body.
TEST_F(McpTest, UnauthorizedNamesTheTokenAndWhereItComesFrom) {
  const std::string init =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-11-25\"}}";
  // The same sentence is expected in the header, in the body and in the metadata answer further
  // down, so a change to the server's wording has to reach all three.
  const std::string where =
      "send Authorization: Bearer <token> with this device's token (kest-sync enroll or kest-sync "
      "login saves it in ~/.kest/token) or an assistant connection's token (token_ref of "
      "connections_connect, shown once in the desktop's Tools)";
  struct Case {
    const char* token;
    std::string header, message;
  };
  // With an empty token Post sends no Authorization header, and the challenge then has no error
  // code. A token that was sent but is not known adds error="invalid_token".
  const Case cases[] = {
      {"", "Bearer realm=\"kest\", error_description=\"a bearer token is required: " + where + "\"",
       "a bearer token is required: " + where},
      {"wrong-token",
       "Bearer realm=\"kest\", error=\"invalid_token\", error_description=\"the bearer token is "
       "not valid here (unknown, revoked or disconnected): " +
           where + "\"",
       "the bearer token is not valid here (unknown, revoked or disconnected): " + where},
  };
  for (const auto& c : cases) {
    auto res = Post(init, c.token);
    EXPECT_EQ(res.status, 401) << c.token;
    EXPECT_EQ(res.Header("WWW-Authenticate"), c.header) << c.token;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    auto body = ParseJson(res.body, "body");
    ASSERT_TRUE(body.ok()) << res.body;
    EXPECT_EQ((*body)["error"], "Unauthorized");
    EXPECT_EQ((*body)["message"], c.message);
  }

  // Without a sign-in provider, the metadata a client looks for before asking for a token says
  // the same in JSON instead of a bare "page not found".
  for (const char* path :
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    // Sent without a token on purpose: a client asks for this before it has one.
    httpc::Request get;
    get.url = srv_.base() + path;
    auto g = client_.Do(get);
    ASSERT_TRUE(g.ok()) << g.message();
    EXPECT_EQ(g->status, 404) << path;
    auto body = ParseJson(g->body, "body");
    ASSERT_TRUE(body.ok()) << g->body;
    EXPECT_EQ(
        (*body)["message"],
        "this server has no sign-in provider to issue tokens; a bearer token is required: " + where)
        << path;
  }
}

// With a sign-in provider, the metadata names it and the 401 points at the metadata.
TEST_F(McpTest, ProtectedResourceMetadataPointsAtTheSignInProvider) {
  kest::testing::LiveServer srv;
  // This needs a second server, as the one from SetUp has no sign-in provider. The issuer's host
  // is under .test, a reserved name that does not resolve in public DNS, so the metadata has to
  // come from the flags alone.
  ASSERT_TRUE(srv.Start(
      {"--addr", "127.0.0.1:0", "--store", dir_.Sub("store2"), "--tenant", "t1", "--token", kAdmin,
       "--oidc-issuer", "https://idp.example.test", "--oidc-client-id", "kest-desktop"},
      Env()))
      << srv.line();
  std::string host = srv.base().substr(std::string("http://").size());
  for (const char* resource : {"/mcp", ""}) {
    httpc::Request get;
    get.url = srv.base() + "/.well-known/oauth-protected-resource" + resource;
    auto g = client_.Do(get);
    ASSERT_TRUE(g.ok()) << g.message();
    EXPECT_EQ(g->status, 200) << g->body;
    EXPECT_EQ(Json::parse(g->body),
              Json::parse("{\"resource\":\"http://" + host + resource +
                          "\",\"authorization_servers\":[\"https://idp.example.test\"],"
                          "\"scopes_supported\":[\"openid\",\"email\",\"profile\"],"
                          "\"bearer_methods_supported\":[\"header\"],"
                          "\"resource_name\":\"Kest memory\"}"));
  }
  auto res = Post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}", "", "", kBothTypes,
                  srv.base());
  EXPECT_EQ(res.status, 401);
  std::string header = res.Header("WWW-Authenticate");
  // The pointer is expected after a comma, as one more parameter of the challenge, and the check
  // below makes sure that the usual text still opens the header.
  EXPECT_NE(header.find(", resource_metadata=\"http://" + host +
                        "/.well-known/oauth-protected-resource/mcp\""),
            std::string::npos)
      << header;
  EXPECT_EQ(
      header.rfind("Bearer realm=\"kest\", error_description=\"a bearer token is required", 0), 0u)
      << header;
  // TearDown stops only srv_, so this server is stopped here, while its store directory still
  // exists.
  srv.Stop();
}

// A page of another site cannot drive the tools through its user's browser.
TEST_F(McpTest, ForeignOriginIsRefused) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}";
  std::string sid = Open();
  // The token and the session are valid, so the Origin header alone decides the outcome. The
  // request is built by hand because Post has no way to add that header.
  auto with_origin = [&](const std::string& origin) {
    httpc::Request r;
    r.method = "POST";
    r.url = srv_.base() + "/mcp";
    r.body = ping;
    r.headers = {{"Content-Type", "application/json"},
                 {"Accept", kBothTypes},
                 {"Authorization", std::string("Bearer ") + kAdmin},
                 {"Mcp-Session-Id", sid},
                 {"Origin", origin}};
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << res.message();
    // 0 is no HTTP status, so a failed request matches none of the expectations below.
    return res.ok() ? res->status : 0;
  };
  EXPECT_EQ(with_origin("https://evil.example"), 403);
  // Browsers send the word "null" for pages without an origin of their own, such as a sandboxed
  // frame, so it must not pass as a missing header.
  EXPECT_EQ(with_origin("null"), 403);
  EXPECT_EQ(with_origin(srv_.base()), 200);
}

TEST_F(McpTest, ConnectionTokenServesOnlyMcpAndDiesOnDisconnect) {
  std::string sid = Open();
  auto src =
      Records(Call(sid, "connections_connect",
                   {{"kind", "source"}, {"provider", "com.notion"}, {"display_name", "Notion"}}));
  ASSERT_EQ(src.size(), 1u);
  // Only a consumer, which will call this server, is given a token; a source has nothing to log in
  // with here.
  EXPECT_FALSE(src[0].contains("token_ref"));
  auto c = Records(Call(
      sid, "connections_connect",
      {{"kind", "consumer"}, {"provider", "ai.anthropic.claude"}, {"display_name", "Claude"}}));
  ASSERT_EQ(c.size(), 1u);
  ASSERT_TRUE(c[0].contains("token_ref"));
  // Kept from this answer because it cannot be read again: the listing below must not contain it.
  std::string token = c[0]["token_ref"];

  auto list = Records(Call(sid, "connections_list", Json::object()));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    EXPECT_EQ(e["status"], "connected");
    EXPECT_FALSE(e.contains("token_ref"));
  }

  // The connection's token opens its own session and calls tools for the tenant.
  std::string csid = Open(token);
  ASSERT_FALSE(csid.empty());
  auto r =
      Records(Call(csid, "remember",
                   {{"subject", "me"}, {"type", "knowledge"}, {"content", "via claude"}}, token));
  ASSERT_EQ(r.size(), 1u);
  // Read through the admin's session, which shows that the connection's token writes to the same
  // tenant's facts.
  EXPECT_EQ(Records(Call(sid, "resolve", {{"subject", "me"}})).size(), 1u);
  // ...but nothing beside "/mcp".
  httpc::Request projects;
  projects.url = srv_.base() + "/v0/projects";
  projects.headers.push_back({"Authorization", "Bearer " + token});
  auto p = client_.Do(projects);
  ASSERT_TRUE(p.ok());
  // The token has just worked on "/mcp", so this 401 comes from where it is used and not from the
  // token being unknown.
  EXPECT_EQ(p->status, 401);

  auto off = Records(Call(sid, "connections_disconnect",
                          {{"kind", "consumer"}, {"provider", "ai.anthropic.claude"}}));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["status"], "disconnected");
  // Revoked at once, also inside the session it had opened.
  auto after = Post("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}", token, csid);
  // 401 and not 404: the client is told that its token no longer works, not that its session was
  // lost.
  EXPECT_EQ(after.status, 401);
  // The token cannot open a new session either. The empty params do not matter, as the refusal has
  // to come before they are looked at.
  EXPECT_EQ(
      Post("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}", token).status,
      401);
}

TEST_F(McpTest, DeviceTokenWorksAndOtherTenantsIdsAreNotFound) {
  // A device enrolled with a pairing code may use the tools.
  httpc::Request mint;
  mint.method = "POST";
  mint.url = srv_.base() + "/v0/pairing";
  mint.body = "{}";
  mint.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
  auto m = client_.Do(mint);
  ASSERT_TRUE(m.ok());
  std::string code = ParseJson(m->body, "mint")->at("code");
  // No Authorization header is sent: the one thing that lets the device in is the code the admin
  // has just obtained.
  httpc::Request enrol;
  enrol.method = "POST";
  enrol.url = srv_.base() + "/v0/devices";
  enrol.body = "{\"device_id\":\"dev-1\",\"name\":\"mac\",\"code\":\"" + code + "\"}";
  auto e = client_.Do(enrol);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->status, 200) << e->body;
  std::string device_token = ParseJson(e->body, "enrol")->at("token");
  std::string dsid = Open(device_token);
  auto mine = Records(Call(dsid, "remember",
                           {{"subject", "me"}, {"type", "profile"}, {"content", "tenant one"}},
                           device_token));
  ASSERT_EQ(mine.size(), 1u);

  // A second server on the same store serves tenant t2: t1's ids are unknown there.
  kest::testing::LiveServer other;
  // Both servers run at once over the same store_, and only the tenant differs. What keeps the
  // facts apart below is therefore the tenant and not a separate directory.
  ASSERT_TRUE(other.Start(
      {"--addr", "127.0.0.1:0", "--store", store_, "--tenant", "t2", "--token", "admin-two"},
      Env()))
      << other.line();
  std::string osid = Open("admin-two", other.base());
  // These three need nothing but an id, so they share a loop; edit also takes content and is tried
  // separately.
  for (const char* tool : {"delete", "restore", "history"}) {
    std::string text =
        ToolFailure(Call(osid, tool, {{"id", mine[0]["id"]}}, "admin-two", other.base()));
    EXPECT_NE(text.find("no such fact"), std::string::npos) << tool << ": " << text;
  }
  EXPECT_NE(ToolFailure(Call(osid, "edit", {{"id", mine[0]["id"]}, {"content", "x"}}, "admin-two",
                             other.base())),
            "");
  EXPECT_TRUE(
      Records(Call(osid, "resolve", {{"subject", "me"}}, "admin-two", other.base())).empty());
  // t1's session id means nothing to the other server, and t1's device token is refused there.
  EXPECT_EQ(Post("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}", "admin-two", dsid,
                 kBothTypes, other.base())
                .status,
            404);
  // The reverse of the check above: the session belongs to this server but the token does not, and
  // the token decides, giving 401.
  EXPECT_EQ(Post("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\"}", device_token, osid,
                 kBothTypes, other.base())
                .status,
            401);
  // t1 still has its fact.
  EXPECT_EQ(Records(Call(dsid, "resolve", {{"subject", "me"}}, device_token)).size(), 1u);
}

TEST_F(McpTest, MemoryFolderIsTheServersOwnRecordNotAProject) {
  std::string sid = Open();
  ASSERT_EQ(Records(Call(sid, "remember", {{"subject", "me"}, {"type", "t"}, {"content", "kept"}}))
                .size(),
            1u);
  // The mode is read just to see that the file exists. It lies beside the project folders of the
  // tenant, so a project called "memory" would share its directory.
  EXPECT_TRUE(kest::testing::FileMode(store_ + "/t1/memory/memory.db") > 0);

  httpc::Request put;
  put.method = "PUT";
  put.url = srv_.base() + "/v0/projects/memory/sessions/s1.jsonl";
  put.body = "{}\n";
  put.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
  auto p = client_.Do(put);
  ASSERT_TRUE(p.ok());
  // The admin's token is valid and the path has the usual form, so it is the project's name that
  // is refused.
  EXPECT_EQ(p->status, 400);
  EXPECT_NE(p->body.find("reserved by the server"), std::string::npos) << p->body;

  httpc::Request list;
  list.url = srv_.base() + "/v0/projects";
  list.headers.push_back({"Authorization", std::string("Bearer ") + kAdmin});
  auto l = client_.Do(list);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, 200);
  // The folder exists by now, because the remember call above created it, so its absence from the
  // list is a real exclusion. The quotes limit the search to the exact name.
  EXPECT_EQ(l->body.find("\"memory\""), std::string::npos) << l->body;
}

}  // namespace
}  // namespace kest::server
