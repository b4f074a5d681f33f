/*
 * Calls the server's tools over JSON-RPC and reads project and chat lists over plain GET, choosing
 * among the tokens found on this computer. McpCall tries the candidates in order, the last one
 * that worked first, and McpCallOnce does one full exchange with one token: open a session if
 * needed, call the tool, unpack the answer. The winning token and the open session live in
 * HostState under winner_lock, which is held only to copy values and never during a request.
 */
#include "desktop/core/mcp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop/core/proc.h"
#include "httpc/httpc.h"

namespace kest::desktop {

namespace {

// The tool token the sign-in stored beside the sync tool's files.
std::string ToolTokenFile() { return JoinPath(LocalLayout().Home(), "mcp_token"); }

std::optional<std::string> StoredToolToken() {
  auto text = ReadFile(ToolTokenFile());
  // A file that is not valid UTF-8 is treated as no token, as is one holding only whitespace.
  if (!text.ok() || !IsValidUtf8(*text)) return std::nullopt;
  std::string t = TrimSpace(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

httpc::Headers BaseHeaders(const std::string& token) {
  return {{"Authorization", "Bearer " + token},
          {"Accept", "application/json, text/event-stream"},
          {"Content-Type", "application/json"}};
}

// The id is sent back as a header value, so only tab and the printable ASCII range 0x20 to 0x7E
// pass; a line break would end the header early.
bool SessionIdOk(const std::string& v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// HTTP header names ignore case, so both sides are lowered. The result points into r and must not
// outlive it.
const std::string* FindHeader(const httpc::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (ToLower(k) == ToLower(name)) return &v;
  }
  return nullptr;
}

// The cause of a failed request without the "<METHOD> <url>: " that the client puts first.
std::string Cause(const Error& e) { return e.message; }

// The saved device token for server_base; none when there is none or another server issued it.
std::optional<std::string> DeviceTokenFor(const std::string& server_base) {
  std::string t = LocalCredentials().DeviceTokenFor(server_base);
  if (t.empty()) return std::nullopt;
  return t;
}

// No token may go to server_base: why, naming the issuer when the saved device token is another
// server's (it is never sent elsewhere), else fallback.
Error NoTokenFor(const std::string& server_base, const std::string& fallback) {
  context::Credentials creds = LocalCredentials();
  if (creds.HasSavedToken()) {
    auto issuer = creds.TokenServer();
    // An issuer that is the same server, or one that is not known, falls through to the caller's
    // own message.
    if (issuer && !context::SameServer(issuer->url, server_base)) {
      return Err(ErrorCode::kUnauthorized, "устройство привязано к серверу " + issuer->url +
                                               ", а не к " + server_base +
                                               ": его токен туда не отправляется");
    }
  }
  return Err(ErrorCode::kUnauthorized, fallback);
}

}  // namespace

// Counts UTF-8 characters, not bytes, so an error excerpt is never cut inside a letter: for "дом"
// and n = 2, i moves 0, 2, 4 and the first four bytes, "до", are returned.
std::string FirstChars(const std::string& s, size_t n) {
  std::string in = LossyUtf8(s);
  size_t i = 0, count = 0;
  while (i < in.size() && count < n) {
    size_t len = Utf8SequenceLength(std::string_view(in).substr(i));
    // A length of 0 still moves one byte on, so the loop always ends.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return in.substr(0, i);
}

std::optional<std::string> ReadClaudeKestToken() {
  std::string home = LocalLayout().user_home;
  if (home.empty()) return std::nullopt;
  auto text = ReadFile(JoinPath(home, ".claude.json"));
  if (!text.ok()) return std::nullopt;
  auto j = ParseJson(*text, ".claude.json");
  if (!j.ok()) return std::nullopt;
  // Walks down mcpServers, kest, headers, Authorization. Each level must be an object holding the
  // next key; anything else means there is no token, not an error.
  const Json* cur = &*j;
  for (const char* key : {"mcpServers", "kest", "headers", "Authorization"}) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_string()) return std::nullopt;
  std::string v = TrimSpace(cur->get<std::string>());
  // The scheme prefix is optional and 7 characters long: "Bearer abc" gives abc, and a bare abc is
  // kept as it is.
  if (v.size() >= 7 && StartsWith(v, "Bearer ")) v = TrimSpace(v.substr(7));
  if (v.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> ReadMcpCandidates(const std::string& server_base) {
  std::vector<std::string> out;
  // The order is the preference: the sign-in token, the device token issued for this server, then
  // the assistant's configuration. The sources are read afresh on each call, so a changed file
  // takes effect at once, and a token found in two places is listed once.
  for (auto tok : {StoredToolToken(), DeviceTokenFor(server_base), ReadClaudeKestToken()}) {
    if (tok && std::find(out.begin(), out.end(), *tok) == out.end()) out.push_back(*tok);
  }
  return out;
}

std::vector<std::string> OrderedMcpCandidates(HostState& state, const std::string& server_base) {
  auto list = ReadMcpCandidates(server_base);
  std::lock_guard<std::mutex> g(state.winner_lock);
  if (state.mcp_winner) {
    auto it = std::find(list.begin(), list.end(), *state.mcp_winner);
    // Moves the winner to the front and keeps the rest in order: A, B, C with winner C becomes C,
    // A, B. A winner that is no longer among the candidates changes nothing.
    if (it != list.end() && it != list.begin()) std::rotate(list.begin(), it, it + 1);
  }
  return list;
}

// Accepts both reply forms the request allows: a plain JSON object, or an event stream whose
// "data:" lines carry JSON. A body that starts with "{" but does not parse still goes through the
// line scan.
std::optional<Json> ExtractRpcJson(const std::string& body) {
  size_t start = body.find_first_not_of(" \t\r\n\f\v");
  if (start != std::string::npos && body[start] == '{') {
    try {
      return Json::parse(body.substr(start));
    } catch (const std::exception&) {
    }
  }
  std::optional<Json> last;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t p = line.find_first_not_of(" \t\r\n\f\v");
    if (p == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(p);
    if (!StartsWith(rest, "data:")) continue;
    std::string data = TrimSpace(rest.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    try {
      Json v = Json::parse(data);
      // Only messages with a result or an error count, and the last one wins. A stream with a
      // progress notification followed by {"id":2,"result":{}} yields the second; lines that do
      // not parse are skipped.
      if (v.is_object() && (v.contains("result") || v.contains("error"))) last = std::move(v);
    } catch (const std::exception&) {
    }
  }
  return last;
}

// session is both input and output: an id passed in is reused, an empty one makes this call open a
// session. Afterwards it holds the id in use on success and is empty on failure. It may be null,
// and then nothing is kept.
CallOutcome McpCallOnce(const std::string& server_base, const std::string& token,
                        const std::string& tool, const Json& args, std::string* session) {
  CallOutcome out;
  // fatal means that another token would not help, so McpCall stops there. Each failure also
  // clears the caller's session, so the next call starts with a new one.
  auto fail = [&](std::string msg, bool fatal, ErrorCode code = ErrorCode::kInternal) {
    out.failure = {std::move(msg), fatal, code};
    if (session) session->clear();
    return out;
  };
  httpc::Client client;
  std::string url = server_base + "/mcp";

  // Also serves as the template for the later requests, which copy its URL, headers and timeout
  // and replace the body.
  httpc::Request init;
  init.method = "POST";
  init.url = url;
  init.headers = BaseHeaders(token);
  init.timeout_ms = kMcpRequestTimeoutMs;
  init.body = WriteJson(Json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params",
                              {{"protocolVersion", "2025-06-18"},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "kest-desktop"}, {"version", "0.1.0"}}}}}},
                        JsonStyle::kCompact);
  // Opens a session: its id, or the failure as out.failure.
  auto open = [&]() -> std::optional<std::string> {
    auto r1 = client.Do(init);
    if (!r1.ok()) {
      fail("mcp init: " + Cause(r1.error()), true, ErrorCode::kUnreachable);
      return std::nullopt;
    }
    if (!r1->Ok2xx()) {
      // 401 and 403 speak about the token, not the server, so they are not fatal and the next
      // candidate gets its turn.
      bool auth = r1->status == 401 || r1->status == 403;
      fail("mcp init " + std::to_string(r1->status) + ": " + FirstChars(r1->body, 200), !auth,
           httpc::KindOfStatus(r1->status));
      return std::nullopt;
    }
    const std::string* sid = FindHeader(*r1, "mcp-session-id");
    if (sid == nullptr || !SessionIdOk(*sid)) {
      fail("mcp: сервер не вернул session id", true);
      return std::nullopt;
    }
    // The protocol expects this notification after initialize and before normal requests. It has
    // no id, so there is no answer to read, and its failure is ignored.
    httpc::Request note = init;
    note.headers.emplace_back("Mcp-Session-Id", *sid);
    note.body = WriteJson(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                          JsonStyle::kCompact);
    (void)client.Do(note);
    return *sid;
  };
  auto callWith = [&](const std::string& sid) {
    httpc::Request call = init;
    call.headers.emplace_back("Mcp-Session-Id", sid);
    call.body = WriteJson(Json{{"jsonrpc", "2.0"},
                               {"id", 2},
                               {"method", "tools/call"},
                               {"params", {{"name", tool}, {"arguments", args}}}},
                          JsonStyle::kCompact);
    return client.Do(call);
  };

  std::string sid = session ? *session : std::string();
  bool reused = !sid.empty();
  if (!reused) {
    auto opened = open();
    // open has already filled out with the failure.
    if (!opened) return out;
    sid = *opened;
  }
  auto r3 = callWith(sid);
  // Only a reused session gets this second try. A 404 on a session opened just now is reported as
  // an ordinary failure, so there is at most one repeat.
  if (reused && r3.ok() && r3->status == 404) {
    // The server dropped the session (restart, idle limit): one new one.
    auto opened = open();
    if (!opened) return out;
    sid = *opened;
    r3 = callWith(sid);
  }
  // Stored before the reply is judged; the failure paths below clear it again through fail.
  if (session) *session = sid;
  if (!r3.ok()) return fail("mcp call: " + Cause(r3.error()), true, ErrorCode::kUnreachable);
  if (!r3->Ok2xx()) {
    bool auth = r3->status == 401 || r3->status == 403;
    return fail("mcp " + std::to_string(r3->status) + ": " + FirstChars(r3->body, 300), !auth,
                httpc::KindOfStatus(r3->status));
  }
  auto rpc = ExtractRpcJson(r3->body);
  if (!rpc) return fail("mcp: не разобрать ответ: " + FirstChars(r3->body, 200), true);
  // The server accepted the token and the tool call itself failed, so this is fatal and no other
  // token is tried.
  if (rpc->is_object() && rpc->contains("error")) {
    return fail("mcp error: " + WriteJson((*rpc)["error"], JsonStyle::kCompact), true);
  }
  // The result is an array with one entry per content item. A text that parses as JSON is added as
  // that value, so "42" becomes 42; other text, such as hello, becomes {"text":"hello"}. Items
  // without text are passed on unchanged, and a reply without a content array gives [].
  Json result = Json::array();
  if (rpc->is_object()) {
    auto res = rpc->find("result");
    if (res != rpc->end() && res->is_object()) {
      auto content = res->find("content");
      if (content != res->end() && content->is_array()) {
        for (const Json& item : *content) {
          auto text = item.is_object() ? item.find("text") : item.end();
          if (item.is_object() && text != item.end() && text->is_string()) {
            const std::string& s = text->get_ref<const std::string&>();
            try {
              result.push_back(Json::parse(s));
            } catch (const std::exception&) {
              result.push_back(Json{{"text", s}});
            }
          } else {
            result.push_back(item);
          }
        }
      }
    }
  }
  out.result = std::move(result);
  return out;
}

// Stops at the first success or the first fatal failure; only refused tokens move the loop on. If
// all are refused, the last refusal is added to the message.
Result<Json> McpCall(const Host& host, const std::string& tool, const Json& args) {
  auto candidates = OrderedMcpCandidates(*host.state, host.server_base);
  if (candidates.empty()) {
    return NoTokenFor(host.server_base,
                      "нет MCP-токена (tamsa-вход или ~/.claude.json mcpServers.kest)");
  }
  std::string last;
  for (const std::string& token : candidates) {
    std::string session;
    {
      std::lock_guard<std::mutex> g(host.state->winner_lock);
      // A session belongs to the token that opened it, so another candidate starts without one.
      if (host.state->mcp_session_token == token) session = host.state->mcp_session;
    }
    CallOutcome o = McpCallOnce(host.server_base, token, tool, args, &session);
    {
      std::lock_guard<std::mutex> g(host.state->winner_lock);
      // A session left by the call is remembered with its token. An empty one erases the memory
      // only if it was this token's: when B fails while A's session is stored, A's session stays.
      if (!session.empty() || host.state->mcp_session_token == token) {
        host.state->mcp_session_token = session.empty() ? std::string() : token;
        host.state->mcp_session = session;
      }
    }
    if (o.result) {
      std::lock_guard<std::mutex> g(host.state->winner_lock);
      // The next call tries this token first and skips those refused before it.
      host.state->mcp_winner = token;
      return *o.result;
    }
    if (o.failure.fatal) return Err(o.failure.code, o.failure.message);
    last = o.failure.message;
  }
  {
    std::lock_guard<std::mutex> g(host.state->winner_lock);
    // No candidate was accepted, so the next call goes back to the plain order of preference.
    host.state->mcp_winner.reset();
  }
  return Err(ErrorCode::kUnauthorized,
             "mcp: ни одна креда не подошла (401). Переподключите вход. " + last);
}

namespace {

// Makes a single request with a single token, with no second try on 401. The device token for this
// server is preferred; without one, the first of the other candidates is used.
Result<Json> GetList(const Host& host, const std::string& path, const std::string& what) {
  std::optional<std::string> token = DeviceTokenFor(host.server_base);
  if (!token) {
    auto all = ReadMcpCandidates(host.server_base);
    if (!all.empty()) token = all.front();
  }
  if (!token) return NoTokenFor(host.server_base, "нет device-токена (устройство не привязано)");
  httpc::Client client;
  httpc::Request req;
  req.url = host.server_base + path;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  req.timeout_ms = kMcpRequestTimeoutMs;
  auto r = client.Do(req);
  if (!r.ok()) return Err(ErrorCode::kUnreachable, what + ": " + Cause(r.error()));
  if (!r->Ok2xx()) {
    // Keeps the status both as an error kind and in the text, with at most 300 characters of the
    // body.
    return Err(httpc::KindOfStatus(r->status),
               what + " " + std::to_string(r->status) + ": " + FirstChars(r->body, 300));
  }
  try {
    return Json::parse(r->body);
  } catch (const std::exception& e) {
    return Err(ErrorCode::kInternal, what + " parse: " + e.what());
  }
}

}  // namespace

Result<Json> ListProjects(const Host& host) { return GetList(host, "/v0/projects", "projects"); }

Result<Json> ListChats(const Host& host, const std::string& pid) {
  // pid is escaped as one path segment, so that characters with a meaning in URLs cannot change
  // the route.
  return GetList(host, "/v0/projects/" + EscapePathSegment(pid) + "/chats", "chats");
}

// Removes only the sign-in token; the device token and the assistant's configuration stay. The
// remembered winner needs no reset, because OrderedMcpCandidates ignores one that is no longer
// listed.
Status ClearMcpToken() {
  std::string home = LocalLayout().Home();
  // With an empty or relative home, the unlink below would act relative to the working directory.
  if (home.empty() || home[0] != '/') return Err(ErrorCode::kInvalid, "нет HOME");
  std::string path = ToolTokenFile();
  // A file that is already gone counts as success, so clearing twice is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return SysErr("remove mcp_token: " + ErrnoText(e), e);
  }
  return {};
}

}  // namespace kest::desktop
