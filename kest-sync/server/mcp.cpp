// "/mcp": the memory's tools over the Model Context Protocol (streamable HTTP transport). Every
// request carries a bearer token: the admin's, a device's, or a consumer connection's (good here
// only, for its own tenant). Sessions live in memory; a restart ends them and clients initialise
// again.
#include <algorithm>
#include <chrono>
#include <list>
#include <unordered_map>

#include "base/crypto.h"
#include "base/version.h"
#include "memory/memory.h"
#include "server/auth.h"
#include "server/server.h"

namespace kest::server {

namespace {

// Given to a client whose initialize names no version or one not in kProtocols. It must itself be
// listed there: a client repeats the agreed version in MCP-Protocol-Version, and mcpPost answers
// 400 to a version it does not know.
constexpr const char* kLatestProtocol = "2025-11-25";
// Checked in two places: the version asked for in initialize and the MCP-Protocol-Version header
// of later requests. New entries must keep the year-month-day form, because ArgErrorsAreToolErrors
// compares them as text.
constexpr const char* kProtocols[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// A request body may carry a fact up to the store's limit (which answers a larger one with a
// clear error) plus JSON escaping; past this the request itself is refused.
constexpr size_t kMaxMcpBody = 8 << 20;

// An exact match, so an empty string is not known. That is why mcpPost tests the header for empty
// before asking, and why an initialize without a version gets the latest one.
bool KnownProtocol(const std::string& v) {
  return std::find(std::begin(kProtocols), std::end(kProtocols), v) != std::end(kProtocols);
}

// From 2025-11-25 on, arguments that do not fit a tool's schema are the tool's failure (a result
// the model reads and corrects), not a protocol error. Versions are dates, so they order as text.
bool ArgErrorsAreToolErrors(const std::string& version) { return version >= "2025-11-25"; }

// The methods this server answers. Any other is "method not found", in a session or outside one.
bool KnownMethod(const std::string& m) {
  // With position 0, rfind can match at the start and nowhere else. mcpPost asks this for a
  // request that has an id but no session: an unknown method is told so, while a known one goes on
  // to be told that its session id is missing.
  return m == "initialize" || m == "ping" || m == "tools/list" || m == "tools/call" ||
         m.rfind("notifications/", 0) == 0;
}

// What a caller without a usable token is told, in the 401's WWW-Authenticate and body. No quote
// or backslash: it is a quoted-string of that header.
constexpr const char* kTokenRequired =
    "a bearer token is required: send Authorization: Bearer <token> with this device's token "
    "(kest-sync enroll or kest-sync login saves it in ~/.kest/token) or an assistant "
    "connection's token (token_ref of connections_connect, shown once in the desktop's Tools)";
// Chosen when the request did carry a token, and sent next to error="invalid_token". The rule on
// quotes and backslashes given for the text above holds for this one too.
constexpr const char* kTokenRefused =
    "the bearer token is not valid here (unknown, revoked or disconnected): send Authorization: "
    "Bearer <token> with this device's token (kest-sync enroll or kest-sync login saves it in "
    "~/.kest/token) or an assistant connection's token (token_ref of connections_connect, shown "
    "once in the desktop's Tools)";

}  // namespace

// Sessions by id, least recently used first out once kMaxMcpSessions are open.
class McpSessions {
 public:
  // What initialize settles for the requests that follow: the tenant is compared with the caller's
  // on each use, and the protocol decides how bad tool arguments are reported.
  struct Session {
    std::string tenant;
    std::string protocol;
  };

  // Makes the id from 16 random bytes, 32 hex characters, before the lock is taken, so that other
  // requests do not wait on the random source.
  std::string Open(Session s) {
    std::string id = HexEncode(RandomBytes(16));
    std::lock_guard<std::mutex> lk(mu_);
    // The map keeps this node's iterator. Iterators of a std::list stay valid while other nodes
    // are moved or erased, which lets Get and Close reach the node without walking the list.
    lru_.push_front(id);
    map_[id] = {std::move(s), lru_.begin()};
    // Runs after the insert, so the session over the limit pushes out the one at the back, while
    // the new one sits at the front. The map entry goes first because its key is read from the
    // node that pop_back then destroys.
    while (map_.size() > kMaxMcpSessions) {
      map_.erase(lru_.back());
      lru_.pop_back();
    }
    return id;
  }

  // Hands back a copy, so the caller can go on reading it after the lock is released, even if
  // another request closes or evicts the session meanwhile. Looking a session up counts as using
  // it.
  std::optional<Session> Get(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    // splice relinks the node in place, without a copy, so the iterator stored in map_ still
    // points to it and needs no update.
    lru_.splice(lru_.begin(), lru_, it->second.second);
    return it->second.first;
  }

  // False means the id is not open: never issued, closed before, or evicted. The caller checks the
  // tenant first, since this takes any id it is given.
  bool Close(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    // The list node has to go first: its iterator lives in the map entry, which the next line
    // destroys.
    lru_.erase(it->second.second);
    map_.erase(it);
    return true;
  }

 private:
  // Guards lru_ and map_ as a pair. Whenever it is free, each id in one has its entry in the
  // other.
  std::mutex mu_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, std::pair<Session, std::list<std::string>::iterator>> map_;
};

namespace {

// ---- Tools and their arguments

enum class ArgType { kString, kInteger, kNumber };

// One row feeds both the schema that tools/list publishes and the check that tools/call makes, so
// the two agree on names, types and what is required. The numeric bounds are in the schema alone:
// CheckArgs looks at the type, not the range.
struct Arg {
  const char* name;
  ArgType type;
  bool required;
  const char* description;
};

// CallTool picks its branch by this name. A row added to the table needs a branch there as well,
// or its calls end in the "unknown tool" error.
struct Tool {
  const char* name;
  const char* description;
  std::vector<Arg> args;
};

// Built once, on first use, and then shared read-only by all requests; C++ makes that first
// initialisation thread-safe. mcpPost holds an iterator into it, which stays good because the
// vector does not change.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"remember",
       "Store a fact about a subject. Returns the stored fact.",
       {{"subject", ArgType::kString, true, "the subject the fact is about"},
        {"type", ArgType::kString, true,
         "profile, rules, state, knowledge, tasks, events, intentions, relations, threads, ..."},
        {"content", ArgType::kString, true, "the fact"},
        {"verbatim", ArgType::kString, false, "the words it was said in"},
        {"scope", ArgType::kString, false, "work (default) or personal"},
        {"subtype", ArgType::kString, false, "a finer kind within the type"},
        {"confidence", ArgType::kNumber, false, "0 to 1 (default 1)"}}},
      {"resolve",
       "Facts about a subject: best matches of the query first, else the newest first.",
       {{"subject", ArgType::kString, true, "the subject"},
        {"query", ArgType::kString, false, "words to search for"},
        {"type", ArgType::kString, false, "only facts of this type"},
        {"limit", ArgType::kInteger, false, "at most this many (default 20, at most 500)"}}},
      {"search",
       "Facts about a subject that match the query, best first.",
       {{"subject", ArgType::kString, true, "the subject"},
        {"query", ArgType::kString, true, "words to search for"},
        {"type", ArgType::kString, false, "only facts of this type"},
        {"limit", ArgType::kInteger, false, "at most this many (default 20, at most 500)"}}},
      {"edit",
       "Replace a fact's content with a new version; the old one stays in its history.",
       {{"id", ArgType::kString, true, "the fact's id (its latest version)"},
        {"content", ArgType::kString, true, "the new content"}}},
      {"delete",
       "Delete a fact (softly: restore brings it back).",
       {{"id", ArgType::kString, true, "the fact's id"}}},
      {"restore", "Bring back a deleted fact.", {{"id", ArgType::kString, true, "the fact's id"}}},
      {"history",
       "Every version of a fact, oldest first, each with its status.",
       {{"id", ArgType::kString, true, "the id of any of its versions"}}},
      {"connections_list", "The connections to sources and assistants.", {}},
      {"connections_connect",
       "Connect a source or an assistant; an assistant gets its token once, as token_ref.",
       {{"kind", ArgType::kString, true, "source or consumer"},
        {"provider", ArgType::kString, true, "the provider id"},
        {"display_name", ArgType::kString, true, "the name shown"}}},
      {"connections_disconnect",
       "Disconnect; an assistant's token stops working at once.",
       {{"kind", ArgType::kString, true, "source or consumer"},
        {"provider", ArgType::kString, true, "the provider id"}}},
  };
  return tools;
}

OrderedJson ToolJson(const Tool& t) {
  OrderedJson props = OrderedJson::object();
  OrderedJson required = OrderedJson::array();
  for (const auto& a : t.args) {
    OrderedJson p = OrderedJson::object();
    switch (a.type) {
      case ArgType::kString:
        p["type"] = "string";
        break;
      case ArgType::kInteger:
        p["type"] = "integer";
        // Applies to any integer argument. The table has just one kind, limit, so a new integer
        // argument that may be zero or negative needs a bound of its own.
        p["minimum"] = 1;
        break;
      case ArgType::kNumber:
        p["type"] = "number";
        // The range of confidence, the table's one number argument. Another number with a
        // different range cannot share this case as it is.
        p["minimum"] = 0;
        p["maximum"] = 1;
        break;
    }
    p["description"] = a.description;
    props[a.name] = std::move(p);
    if (a.required) required.push_back(a.name);
  }
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // A tool with nothing required, such as connections_list, goes without the key, since older JSON
  // Schema drafts do not allow an empty list here.
  if (!required.empty()) schema["required"] = std::move(required);
  OrderedJson j = OrderedJson::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["inputSchema"] = std::move(schema);
  return j;
}

// Checks arguments against the tool's table: the first wrong one, as the text of -32602.
std::optional<std::string> CheckArgs(const Tool& t, const Json& args) {
  // Goes by the table's order, not the client's: remember called with just {"content": 5} is told
  // that "subject" is missing, and the wrong type of content is not reached. Arguments that the
  // table does not name are ignored.
  for (const auto& a : t.args) {
    auto it = args.find(a.name);
    // Null counts as not given. For an optional argument that is fine, and for a required one it
    // is reported as missing, not as a wrong type.
    if (it == args.end() || it->is_null()) {
      if (a.required) return std::string("missing argument \"") + a.name + "\"";
      continue;
    }
    bool ok = false;
    const char* want = "";
    switch (a.type) {
      case ArgType::kString:
        ok = it->is_string();
        want = "a string";
        break;
      case ArgType::kInteger:
        ok = it->is_number_integer();
        want = "an integer";
        break;
      case ArgType::kNumber:
        // Integers pass as well, so a confidence of 1 is as good as 0.5.
        ok = it->is_number();
        want = "a number";
        break;
    }
    if (!ok) return std::string("argument \"") + a.name + "\" must be " + want;
  }
  return std::nullopt;
}

// Absent, null and wrongly typed values all come back as "", so CallTool cannot tell an omitted
// optional argument from an empty one. CheckArgs has run by then, so a required argument is at
// least present and a string.
std::string Str(const Json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result of a tool: one text item per record.
OrderedJson ToolResult(const std::vector<OrderedJson>& records) {
  // No records give an empty content list with isError false: finding nothing is a success, not a
  // failure.
  OrderedJson content = OrderedJson::array();
  for (const auto& r : records) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "text";
    // The record is written out as JSON inside a string, so the client parses it a second time.
    // Two facts become two such items.
    item["text"] = WriteJson(r, JsonStyle::kCompact);
    content.push_back(std::move(item));
  }
  OrderedJson j = OrderedJson::object();
  j["content"] = std::move(content);
  j["isError"] = false;
  return j;
}

// The failure travels inside a successful JSON-RPC result, marked by isError, so that the model
// can read it. The message goes along, but the error's code does not.
OrderedJson ToolError(const Error& e) {
  OrderedJson item = OrderedJson::object();
  item["type"] = "text";
  item["text"] = e.message;
  OrderedJson j = OrderedJson::object();
  j["content"] = OrderedJson::array({item});
  j["isError"] = true;
  return j;
}

// The one way from a store call to a tool's answer: a failed result becomes a ToolError, and a
// good one is turned into JSON by view, record by record.
template <typename T, typename F>
OrderedJson Records(Result<T> r, F view) {
  if (!r.ok()) return ToolError(r.error());
  std::vector<OrderedJson> out;
  // Decided at compile time, because a single Fact or Connection cannot be looped over and the
  // other branch would not compile for it. Any other type is taken for a container, so a new
  // single-record type has to be added to this test.
  if constexpr (std::is_same_v<T, memory::Fact> || std::is_same_v<T, memory::Connection>) {
    out.push_back(view(*r));
  } else {
    for (const auto& x : *r) out.push_back(view(x));
  }
  return ToolResult(out);
}

// Expects a name from Tools() and arguments that passed CheckArgs. The tenant is a parameter of
// its own, taken from the session, so nothing in the arguments can point a call at another
// tenant's facts.
OrderedJson CallTool(memory::FactStore& store, const std::string& tenant, const std::string& name,
                     const Json& args) {
  auto fact = [](const memory::Fact& f) { return memory::FactJson(f); };
  auto conn = [](const memory::Connection& c) { return memory::ConnectionJson(c); };
  if (name == "remember") {
    memory::NewFact f;
    f.subject_id = Str(args, "subject");
    f.type = Str(args, "type");
    f.content = Str(args, "content");
    f.verbatim = Str(args, "verbatim");
    f.scope = Str(args, "scope");
    f.subtype = Str(args, "subtype");
    if (auto it = args.find("confidence"); it != args.end() && it->is_number())
      f.confidence = it->get<double>();
    return Records(store.Remember(tenant, f), fact);
  }
  // Both tools make the same store call. What sets search apart is that it insists on a query,
  // while resolve may go without one.
  if (name == "resolve" || name == "search") {
    memory::ResolveQuery q;
    q.subject_id = Str(args, "subject");
    q.query = Str(args, "query");
    q.type = Str(args, "type");
    if (auto it = args.find("limit"); it != args.end() && it->is_number_integer()) {
      // Read and clamped as long long before the cast, so that a huge number cannot wrap when it
      // is narrowed to int. Anything above kMaxResolveLimit becomes that limit, -7 becomes -1, and
      // 0 stays 0. Without the argument, the default in ResolveQuery stands.
      long long l = it->get<long long>();
      q.limit = static_cast<int>(std::clamp<long long>(l, -1, memory::kMaxResolveLimit));
    }
    // CheckArgs makes sure that the query is a string, not that it says anything: "" and "   "
    // both have no character outside the blanks, and both are refused here.
    if (name == "search" && q.query.find_first_not_of(" \t\r\n") == std::string::npos)
      return ToolError(Err(ErrorCode::kInvalid, "search: query required"));
    return Records(store.Resolve(tenant, q), fact);
  }
  if (name == "edit")
    return Records(store.Edit(tenant, Str(args, "id"), Str(args, "content")), fact);
  if (name == "delete") return Records(store.Delete(tenant, Str(args, "id")), fact);
  if (name == "restore") return Records(store.Restore(tenant, Str(args, "id")), fact);
  if (name == "history")
    return Records(store.History(tenant, Str(args, "id")),
                   [](const memory::FactVersion& v) { return memory::FactVersionJson(v); });
  if (name == "connections_list") return Records(store.ListConnections(tenant), conn);
  if (name == "connections_connect")
    return Records(
        store.Connect(tenant, Str(args, "kind"), Str(args, "provider"), Str(args, "display_name")),
        conn);
  if (name == "connections_disconnect")
    return Records(store.Disconnect(tenant, Str(args, "kind"), Str(args, "provider")), conn);
  // Reached when the table has a tool without a branch above, since mcpPost turns away names that
  // are not in the table.
  return ToolError(Err(ErrorCode::kInternal, "unknown tool"));
}

// ---- JSON-RPC answers

OrderedJson RpcResult(const Json& id, OrderedJson result) {
  OrderedJson j = OrderedJson::object();
  j["jsonrpc"] = "2.0";
  // Echoed with the type it came with, because the client matches answers to requests by it: 7
  // stays a number and "7" a string.
  j["id"] = ToOrdered(id);
  j["result"] = std::move(result);
  return j;
}

// Callers pass a null id when the request was refused before its id could be read. The HTTP status
// is chosen apart from the code: errors in a well-formed call mostly go out with 200.
OrderedJson RpcError(const Json& id, int code, const std::string& message) {
  OrderedJson e = OrderedJson::object();
  e["code"] = code;
  e["message"] = message;
  OrderedJson j = OrderedJson::object();
  j["jsonrpc"] = "2.0";
  j["id"] = ToOrdered(id);
  j["error"] = std::move(e);
  return j;
}

// Whether the client takes plain JSON: it names it, or any type, or nothing at all.
bool AcceptsJson(const httpd::Request& r) {
  if (!r.headers.Has("Accept")) return true;
  for (const auto& v : r.headers.Values("Accept")) {
    // Lowercased because media types ignore case. The search is for a substring, so
    // "text/event-stream, application/json" is answered with plain JSON, and the event stream is
    // left for clients that name nothing else usable.
    std::string a = v;
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    if (a.find("application/json") != std::string::npos || a.find("*/*") != std::string::npos ||
        a.find("application/*") != std::string::npos)
      return true;
  }
  return false;
}

void Answer(const httpd::Request& r, httpd::ResponseWriter& w, int status,
            const OrderedJson& body) {
  if (AcceptsJson(r)) return writeJSON(w, status, body);
  // The same single message, sent as one server-sent event. It is written in compact form because
  // a line break inside it would end the data field, and the headers are set first because
  // WriteHeader sends them.
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(status);
  (void)w.Write("event: message\ndata: " + WriteJson(body, JsonStyle::kCompact) + "\n\n");
}

// Scheme and host this server is reached at: the configured public URL, else the request's
// (without quotes or backslashes, which would end the header's quoted-string it goes in).
std::string BaseURL(const Server& s, const httpd::Request& r) {
  // Trailing slashes are cut further down, so that callers can append a path beginning with one
  // and not get two.
  std::string base = s.PublicURL;
  if (base.empty()) {
    std::string host = r.Header("Host");
    host.erase(
        std::remove_if(host.begin(), host.end(), [](char c) { return c == '"' || c == '\\'; }),
        host.end());
    base = std::string(s.TLS ? "https://" : "http://") + host;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// RFC 6750: an error code only when a token was sent; where the resource's metadata is when a
// sign-in provider can issue one (RFC 9728).
void Unauthorized(const Server& s, const httpd::Request& r, httpd::ResponseWriter& w) {
  bool sent = !httpd::BearerToken(r).empty();
  const char* why = sent ? kTokenRefused : kTokenRequired;
  // Built up in order, so a refused token yields Bearer realm="kest", error="invalid_token",
  // error_description="...", and a request without a token gets the same without the error part.
  std::string v = "Bearer realm=\"kest\"";
  if (sent) v += ", error=\"invalid_token\"";
  v += std::string(", error_description=\"") + why + "\"";
  if (s.Auth)
    v += ", resource_metadata=\"" + BaseURL(s, r) + "/.well-known/oauth-protected-resource/mcp\"";
  w.header().Set("WWW-Authenticate", v);
  httpErr(w, 401, why);
}

// A browser page of another site must not drive the tools through its user's network position
// (DNS rebinding): an Origin other than this server's own is refused. Clients that are not
// browsers send none.
bool ForeignOrigin(const Server& s, const httpd::Request& r) {
  if (!r.headers.Has("Origin")) return false;
  std::string origin = r.Header("Origin");
  // Origin, Host and public URL are all lowercased before they are compared, since schemes and
  // host names ignore case.
  std::transform(origin.begin(), origin.end(), origin.begin(), ::tolower);
  std::string host = r.Header("Host");
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  // Either scheme will do in front of the request's own Host. The port is part of the match: with
  // Host kest:8080, an origin on port 9090 is foreign. An empty Host is skipped, or an Origin that
  // is a bare scheme would match it.
  for (const char* scheme : {"http://", "https://"})
    if (!host.empty() && origin == scheme + host) return false;
  std::string pub = s.PublicURL;
  std::transform(pub.begin(), pub.end(), pub.begin(), ::tolower);
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  return pub.empty() || origin != pub;
}

}  // namespace

// The admin's and devices' tokens are tried first, and a connection's token is looked up when they
// do not match. If the server has no Token configured, resolve accepts the caller as admin and the
// lookup is not reached.
std::optional<Principal> Server::resolveMcp(const httpd::Request& r) {
  if (auto p = resolve(r)) return p;
  if (!Memory) return std::nullopt;
  std::string tok = httpd::BearerToken(r);
  if (tok.empty()) return std::nullopt;
  // Looked up by the SHA-256 of the token, so the plain token is not handed to the store.
  auto t = Memory->TokenTenant(Sha256Hex(tok));
  // A failed lookup, an unknown token and a token of another tenant all end the same way, so the
  // caller cannot tell them apart.
  if (!t.ok() || !t->has_value() || **t != Tenant) return std::nullopt;
  return Principal{Tenant, "connection", false};
}

// Origin and token are settled before the body is read, so a refused caller cannot make the server
// take in up to 8 MiB. Then come the JSON-RPC envelope, initialize, the session, and last the
// methods that need one.
void Server::mcpPost(httpd::Request& r, httpd::ResponseWriter& w) {
  if (ForeignOrigin(*this, r))
    return Answer(r, w, 403, RpcError(nullptr, -32600, "origin not allowed"));
  r.principal = resolveMcp(r);
  if (!r.principal) return Unauthorized(*this, r, w);
  auto text = httpd::ReadBody(r, kMaxMcpBody);
  if (!text.ok()) return Answer(r, w, 413, RpcError(nullptr, -32600, "request too large"));
  auto parsed = ParseJson(*text, "request");
  if (!parsed.ok()) return Answer(r, w, 400, RpcError(nullptr, -32700, "parse error"));
  const Json& msg = *parsed;
  // A missing or non-string jsonrpc compares unequal and is refused like a wrong version. So is an
  // array of messages: one request carries one message.
  if (!msg.is_object() || msg.value("jsonrpc", Json()) != "2.0")
    return Answer(r, w, 400, RpcError(nullptr, -32600, "invalid request"));
  // An id of null is kept for the echo but counts as no id, so such a message is treated as a
  // notification.
  Json id = msg.contains("id") ? msg["id"] : Json();
  bool has_id = msg.contains("id") && !msg["id"].is_null();
  auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A client's answer to a request of ours: this server sends none, so there is nothing to do.
    if (msg.contains("result") || msg.contains("error")) {
      w.WriteHeader(202);
      return;
    }
    return Answer(r, w, 400, RpcError(id, -32600, "invalid request"));
  }
  if (!method_it->is_string()) return Answer(r, w, 400, RpcError(id, -32600, "invalid request"));
  std::string method = method_it->get<std::string>();
  Json params = msg.contains("params") ? msg["params"] : Json::object();
  // Later code calls find and value on params, which need an object. Leaving params out is fine,
  // but an explicit null or an array is refused here.
  if (!params.is_object())
    return Answer(r, w, 200, RpcError(id, -32602, "params must be an object"));

  if (method == "initialize") {
    if (!has_id) return Answer(r, w, 400, RpcError(id, -32600, "initialize needs an id"));
    // The type is tested first because reading a number as a string would throw. Anything but a
    // string counts as no version asked for.
    std::string asked = params.value("protocolVersion", Json()).is_string()
                            ? params["protocolVersion"].get<std::string>()
                            : "";
    // A client asking for "2025-03-26" keeps it. One asking for an unlisted version gets
    // "2025-11-25" and decides for itself whether to go on.
    std::string version = KnownProtocol(asked) ? asked : kLatestProtocol;
    // Bound to the tenant and not to the token, so another token of the same tenant can use the
    // session. Each initialize opens a new one, whatever session id the request carries.
    std::string sid = mcp_->Open({r.principal->tenant, version});
    OrderedJson tools = OrderedJson::object();
    tools["listChanged"] = false;
    OrderedJson caps = OrderedJson::object();
    caps["tools"] = std::move(tools);
    OrderedJson info = OrderedJson::object();
    info["name"] = "kest-sync";
    info["version"] = kVersion;
    OrderedJson res = OrderedJson::object();
    res["protocolVersion"] = version;
    res["capabilities"] = std::move(caps);
    res["serverInfo"] = std::move(info);
    w.header().Set("Mcp-Session-Id", sid);
    return Answer(r, w, 200, RpcResult(id, std::move(res)));
  }

  std::string sid = r.Header("Mcp-Session-Id");
  // A method this server does not have is that, session or not: a client probing for a newer
  // protocol's method learns it is not here and falls back.
  if (sid.empty() && has_id && !KnownMethod(method))
    return Answer(r, w, 200, RpcError(id, -32601, "method not found: " + method));
  if (sid.empty()) return Answer(r, w, 400, RpcError(id, -32600, "missing Mcp-Session-Id"));
  // A session of another tenant is answered just like one that does not exist, so an id's
  // existence is not given away. The 404 tells an MCP client to initialise again.
  auto session = mcp_->Get(sid);
  if (!session || session->tenant != r.principal->tenant)
    return Answer(r, w, 404, RpcError(id, -32001, "session not found"));
  // Checked but not otherwise used: behaviour follows the protocol stored in the session. The
  // header may be absent.
  std::string pv = r.Header("MCP-Protocol-Version");
  if (!pv.empty() && !KnownProtocol(pv))
    return Answer(r, w, 400, RpcError(id, -32600, "unsupported MCP-Protocol-Version"));

  // Comes after the session check, so a notification for a session that has ended still gets the
  // 404. Any method without an id stops here: a tools/call sent that way is accepted but not run.
  if (!has_id) {
    // Notifications (initialized, cancelled...) need no answer.
    w.WriteHeader(202);
    return;
  }
  if (method == "ping") return Answer(r, w, 200, RpcResult(id, OrderedJson::object()));
  if (method == "tools/list") {
    OrderedJson list = OrderedJson::array();
    // The whole table goes out in one answer, without a cursor, and a cursor in params is not
    // read.
    for (const auto& t : Tools()) list.push_back(ToolJson(t));
    OrderedJson res = OrderedJson::object();
    res["tools"] = std::move(list);
    return Answer(r, w, 200, RpcResult(id, std::move(res)));
  }
  if (method == "tools/call") {
    auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string())
      return Answer(r, w, 200, RpcError(id, -32602, "tool name must be a string"));
    std::string name = name_it->get<std::string>();
    const auto& tools = Tools();
    auto tool =
        std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return name == t.name; });
    // A protocol error under every version, unlike arguments that do not fit, which newer sessions
    // get as a tool's failure.
    if (tool == tools.end())
      return Answer(r, w, 200, RpcError(id, -32602, "unknown tool: " + name));
    Json args = params.contains("arguments") && !params["arguments"].is_null() ? params["arguments"]
                                                                               : Json::object();
    if (!args.is_object())
      return Answer(r, w, 200, RpcError(id, -32602, "arguments must be an object"));
    // For edit without its content the text is: edit: missing argument "content". A session on
    // 2025-11-25 gets it as a result with isError set, and one on 2025-06-18 as error -32602 with
    // the same words.
    if (auto bad = CheckArgs(*tool, args)) {
      std::string text = name + ": " + *bad;
      if (ArgErrorsAreToolErrors(session->protocol))
        return Answer(r, w, 200, RpcResult(id, ToolError(Err(ErrorCode::kInvalid, text))));
      return Answer(r, w, 200, RpcError(id, -32602, text));
    }
    return Answer(r, w, 200, RpcResult(id, CallTool(*Memory, session->tenant, name, args)));
  }
  // A notifications/ method sent with an id ends up here too, since nothing above answers one as a
  // request.
  Answer(r, w, 200, RpcError(id, -32601, "method not found: " + method));
}

void Server::mcpGet(httpd::Request&, httpd::ResponseWriter& w) {
  // No stream of server-initiated messages: this server sends none.
  w.header().Set("Allow", "POST, DELETE");
  httpErr(w, 405, "method not allowed");
}

// Takes the same steps as mcpPost up to the session, but answers in the plain HTTP error form,
// since there is no JSON-RPC id to answer to.
void Server::mcpDelete(httpd::Request& r, httpd::ResponseWriter& w) {
  if (ForeignOrigin(*this, r)) return httpErr(w, 403, "origin not allowed");
  r.principal = resolveMcp(r);
  if (!r.principal) return Unauthorized(*this, r, w);
  std::string sid = r.Header("Mcp-Session-Id");
  if (sid.empty()) return httpErr(w, Err(ErrorCode::kInvalid, "missing Mcp-Session-Id"));
  auto session = mcp_->Get(sid);
  // Close is tried last, so it runs for a session of the caller's own tenant and no other. If
  // another request ended the session after Get, Close returns false and the answer is the same
  // 404.
  if (!session || session->tenant != r.principal->tenant || !mcp_->Close(sid))
    return httpErr(w, Err(ErrorCode::kNotFound, "session not found"));
  w.WriteHeader(204);
}

void Server::mcpRoutes(httpd::Router& rt) {
  if (!Memory) return;
  // Made once and kept, so building the router again does not end open sessions. The handlers
  // below capture this, so the server must outlive the router.
  if (!mcp_) mcp_ = std::make_shared<McpSessions>();
  rt.Handle("POST", "/mcp", [this](httpd::Request& r, httpd::ResponseWriter& w) { mcpPost(r, w); });
  rt.Handle("GET", "/mcp", [this](httpd::Request& r, httpd::ResponseWriter& w) { mcpGet(r, w); });
  rt.Handle("DELETE", "/mcp",
            [this](httpd::Request& r, httpd::ResponseWriter& w) { mcpDelete(r, w); });
  // The protected resource's metadata (RFC 9728), at the path of "/mcp" and at the root, where
  // clients look for it before asking for a token.
  for (const char* resource : {"/mcp", ""}) {
    // The lambda can hold resource as a bare pointer because it points to a string literal, which
    // outlives the loop.
    rt.Handle("GET", std::string("/.well-known/oauth-protected-resource") + resource,
              [this, resource](httpd::Request& r, httpd::ResponseWriter& w) {
                protectedResource(r, w, resource);
              });
  }
}

void Server::protectedResource(httpd::Request& r, httpd::ResponseWriter& w,
                               const std::string& resource) {
  // Without a provider there is no authorization server to name: say what to send instead.
  if (!Auth)
    return httpErr(
        w, 404,
        std::string("this server has no sign-in provider to issue tokens; ") + kTokenRequired);
  const SignInConfig& c = Auth->config();
  OrderedJson j = OrderedJson::object();
  // For "/mcp" this is the base URL followed by /mcp, and for the root path the base URL alone.
  // Unauthorized sends clients to the "/mcp" form.
  j["resource"] = BaseURL(*this, r) + resource;
  j["authorization_servers"] = OrderedJson::array({c.issuer});
  j["scopes_supported"] = c.scopes;
  j["bearer_methods_supported"] = OrderedJson::array({"header"});
  j["resource_name"] = "Kest memory";
  writeJSON(w, 200, j);
}

}  // namespace kest::server
