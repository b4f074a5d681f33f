/*
 * Decides which token and which CA file go with a server URL, and loads and saves the entry that
 * says who issued the saved token. Token and CA lookups both read that entry through
 * readServerEntry and compare with SameServer, so they agree on which server it names. Credentials
 * holds file paths, not contents: each lookup reads the files again and sees a token saved after
 * the Context was built.
 */
#include "context/context.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"

namespace kest::context {

bool SameServer(const std::string& a, const std::string& b) {
  return CanonicalUrl(a) == CanonicalUrl(b);
}

namespace {

// The entry in file; none when the file does not exist.
Result<std::optional<ServerEntry>> readServerEntry(const std::string& file) {
  auto text = ReadFile(file);
  if (!text.ok()) {
    // A missing file is a success holding none, while other read failures and bad JSON are errors.
    // DeviceTokenFor relies on that difference.
    if (text.error().code == ErrorCode::kNotFound) return std::optional<ServerEntry>();
    return text.error();
  }
  KEST_ASSIGN(Json obj, ParseJsonObject(*text, file));
  ServerEntry e;
  KEST_TRY(ReadString(obj, "url", e.url));
  KEST_TRY(ReadString(obj, "ca_file", e.ca_file));
  return std::optional<ServerEntry>(std::move(e));
}

}  // namespace

Result<std::optional<ServerEntry>> LoadServerEntry(const paths::Layout& at) {
  return readServerEntry(at.ServerFile());
}

Status SaveServerEntry(const paths::Layout& at, const ServerEntry& entry) {
  OrderedJson j = OrderedJson::object();
  std::string url = entry.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  j["url"] = url;
  if (!entry.ca_file.empty()) j["ca_file"] = entry.ca_file;
  KEST_TRY(MkdirPrivate(at.Home()));
  return WriteFileAtomic(at.ServerFile(), j.dump(2) + "\n", 0600);
}

std::optional<ServerEntry> Credentials::TokenServer() const {
  if (server_file.empty()) return std::nullopt;
  auto entry = readServerEntry(server_file);
  // A broken entry and a missing one both come out as none here.
  return entry.ok() ? *entry : std::nullopt;
}

std::string Credentials::DeviceTokenFor(const std::string& url,
                                        const std::string& explicit_token) const {
  // Explicit and environment tokens return before url is looked at; only the saved token is bound
  // to an issuer.
  if (!explicit_token.empty()) return explicit_token;
  if (!env_token.empty()) return env_token;
  auto file = ReadFile(token_file);
  if (!file.ok()) return "";
  if (!server_file.empty()) {
    // No entry: a token from before issuers were recorded. An entry that cannot be read binds the
    // token to nothing rather than to anyone.
    auto issuer = readServerEntry(server_file);
    if (!issuer.ok() || (*issuer && !SameServer((*issuer)->url, url))) return "";
  }
  return TrimSpace(*file);
}

bool Credentials::HasSavedToken() const {
  auto file = ReadFile(token_file);
  return file.ok() && !TrimSpace(*file).empty();
}

std::string Credentials::CAFileFor(const std::string& url) const {
  auto issuer = TokenServer();
  // Stricter than the token lookup: with no entry recorded there is no CA file to give.
  if (!issuer || !SameServer(issuer->url, url)) return "";
  return issuer->ca_file;
}

Context Context::FromEnvironment() {
  Context c;
  c.paths = paths::Layout::FromEnvironment();
  c.creds.env_token = GetEnv("KEST_TOKEN");
  c.creds.token_file = c.paths.TokenFile();
  c.creds.server_file = c.paths.ServerFile();
  c.server = GetEnv("KEST_SERVER");
  std::string wait = GetEnv("KEST_SYNC_LOCK_WAIT_MS");
  if (!wait.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(wait.c_str(), &end, 10);
    // The whole value must be a number: "250" sets 250 ms and "0" sets no wait at all, while
    // "250ms" and "-1" leave the cap unset.
    if (*end == '\0' && ms >= 0) c.sync_lock_wait = std::chrono::milliseconds(ms);
  }
  return c;
}

Context Context::Under(const std::string& home, const std::string& claude_projects) {
  Context c;
  c.paths = paths::Layout::Under(home, claude_projects);
  c.creds.token_file = c.paths.TokenFile();
  c.creds.server_file = c.paths.ServerFile();
  return c;
}

}  // namespace kest::context
