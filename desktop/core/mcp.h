// The client of the hosted service's tools (one protocol session, kept across calls, over
// streamable HTTP) and of its project and chat lists. Bearer tokens are tried in a fixed order; the
// one that last worked goes first next time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/core/daemon.h"

namespace kest::desktop {

std::optional<std::string> ReadClaudeKestToken();
// Stored tool token, the device token (only when server_base issued it), the assistant's tool
// token; each once.
std::vector<std::string> ReadMcpCandidates(const std::string& server_base);
// The same with the remembered winner first.
std::vector<std::string> OrderedMcpCandidates(HostState& state, const std::string& server_base);

// A JSON-RPC answer from a plain JSON body or the last usable "data:" line of an event stream.
std::optional<Json> ExtractRpcJson(const std::string& body);

struct CallFailure {
  std::string message;
  bool fatal = true;  // false only for 401/403, when the next token is tried
  ErrorCode code = ErrorCode::kInternal;
};

struct CallOutcome {
  std::optional<Json> result;  // an array on success
  CallFailure failure;
};

// How long one request to the hosted service may take.
inline constexpr int64_t kMcpRequestTimeoutMs = 20000;

// One tool call with token. session: the open session to reuse (when not empty) and, after the
// call, the session used (empty when none is open); a session the server no longer knows (404)
// is replaced once. Without session, a new session for this call alone.
CallOutcome McpCallOnce(const std::string& server_base, const std::string& token,
                        const std::string& tool, const Json& args, std::string* session = nullptr);

Result<Json> McpCall(const Host& host, const std::string& tool, const Json& args);
Result<Json> ListProjects(const Host& host);
Result<Json> ListChats(const Host& host, const std::string& pid);
Status ClearMcpToken();

// The first n Unicode characters of s.
std::string FirstChars(const std::string& s, size_t n);

}  // namespace kest::desktop
