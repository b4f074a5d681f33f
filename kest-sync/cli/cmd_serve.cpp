// serve: the sync server of one tenant over HTTPS, or plain HTTP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/fs.h"
#include "base/sys.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "httpd/httpd.h"
#include "paths/paths.h"
#include "server/auth.h"
#include "server/server.h"
#include "transport/folder.h"

namespace kest::cli {

namespace {
constexpr char kDefaultTenant[] = "default";

// Plain HTTP carries the bearer tokens in the clear: only this machine may see it.
bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || StartsWith(host, "127.");
}
// An http URL whose host is this machine by address or "localhost" (a name that merely begins
// with "127." is not).
bool isLoopbackURL(const std::string& url) {
  if (!StartsWith(url, "http://")) return false;
  std::string rest = url.substr(7);
  std::string host;
  if (StartsWith(rest, "[")) {
    host = rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  host = rest.substr(0, rest.find_first_of(":/?#"));
  if (host == "localhost") return true;
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}
}  // namespace

Status cmdServe(const context::Context& ctx, const Args& args) {
  FlagSet fs("serve");
  std::string* addr = fs.String("addr", "127.0.0.1:8766", "listen address");
  std::string* store =
      fs.String("store", JoinPath(ctx.paths.Home(), "serve-store"), "server-side storage dir");
  std::string* tenant =
      fs.String("tenant", kDefaultTenant, "tenant this server serves (single-tenant MVP)");
  std::string* token = fs.String("token", GetEnv("KEST_SERVE_TOKEN"),
                                 "required bearer token (blank = open, dev only)");
  bool* insecure =
      fs.Bool("insecure", false, "allow running with NO token (open admin — local dev only)");
  std::string* tls_cert =
      fs.String("tls-cert", "", "serve HTTPS with this PEM certificate chain (needs --tls-key)");
  std::string* tls_key = fs.String("tls-key", "", "PEM private key of --tls-cert");
  bool* insecure_http = fs.Bool("insecure-http", false,
                                "allow plain HTTP on an address that is not loopback (tokens "
                                "travel in the clear)");
  std::string* oidc_issuer =
      fs.String("oidc-issuer", "", "identity provider users sign in with (OpenID issuer URL)");
  std::string* oidc_client =
      fs.String("oidc-client-id", "", "the client id the identity provider issued to Kest");
  std::string* oidc_secret_file = fs.String(
      "oidc-client-secret-file", "",
      "file holding the client secret (or KEST_OIDC_CLIENT_SECRET); enables the code exchange");
  std::string* oidc_scopes =
      fs.String("oidc-scopes", "openid email profile", "scopes the sign-in asks for");
  std::string* oidc_ca =
      fs.String("oidc-ca-file", "", "PEM certificates to check the identity provider against");
  std::string* updates = fs.String("updates", "", "directory of released packages to serve");
  std::string* public_url =
      fs.String("public-url", "", "base URL package links are given under (blank = from Host)");
  ParseOrExit(fs, args);

  if (token->empty() && !*insecure)
    return Err(
        "refusing to serve with an empty token (fail-open admin); set --token/KEST_SERVE_TOKEN, "
        "or pass --insecure for local dev");
  bool tls = !tls_cert->empty() || !tls_key->empty();
  if (tls && (tls_cert->empty() || tls_key->empty()))
    return Err(ErrorCode::kInvalid, "--tls-cert and --tls-key go together: pass both or neither");
  if (!tls && !*insecure_http) {
    // An address that does not parse is left to Listen, which says what is wrong with it.
    auto hp = httpd::SplitHostPort(*addr);
    if (hp.ok() && !isLoopbackHost(hp->first))
      return Err(ErrorCode::kInvalid,
                 "refusing to serve plain HTTP on " + Quote(*addr) +
                     ": not a loopback address; pass --tls-cert/--tls-key to serve HTTPS, or "
                     "--insecure-http to allow it");
  }
  KEST_TRY(MkdirAll(*store, 0755));

  server::Server srv;
  srv.Store = std::make_shared<transport::Folder>(*store, *ctx.fs);
  srv.Devices = std::make_shared<server::DeviceStore>(*store);
  srv.Pairing = std::make_shared<server::PairingStore>(*store);
  const Clock* clock = ctx.clock;
  auto now = [clock] { return clock->NowUnix(); };
  srv.Devices->now = now;
  srv.Pairing->now = now;
  srv.now = now;
  srv.Token = *token;
  srv.Tenant = *tenant;
  srv.JWTSecret = GetEnv("KEST_JWT_SECRET");
  if (!oidc_issuer->empty() || !oidc_client->empty()) {
    if (oidc_issuer->empty() || oidc_client->empty())
      return Err(ErrorCode::kInvalid, "--oidc-issuer and --oidc-client-id go together");
    // The provider's keys decide who signs in: they are fetched over HTTPS, or from this machine.
    if (!StartsWith(*oidc_issuer, "https://") && !isLoopbackURL(*oidc_issuer))
      return Err(ErrorCode::kInvalid,
                 "--oidc-issuer must be an https URL (plain http only on a loopback address)");
    server::SignInConfig sc;
    sc.issuer = *oidc_issuer;
    sc.client_id = *oidc_client;
    sc.ca_file = *oidc_ca;
    // The secret never travels on the command line, where other users can read it.
    if (!oidc_secret_file->empty()) {
      auto secret = server::ReadSecretFile(*oidc_secret_file);
      if (!secret.ok()) return std::move(secret).error();
      sc.client_secret = std::move(secret).value();
    } else {
      sc.client_secret = TrimSpace(GetEnv("KEST_OIDC_CLIENT_SECRET"));
    }
    sc.scopes.clear();
    std::string word;
    for (char c : *oidc_scopes + " ") {
      if (c == ' ' || c == ',' || c == '\t') {
        if (!word.empty()) sc.scopes.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    srv.Auth = std::make_shared<server::SignIn>(std::move(sc), now);
  }
  srv.Updates = *updates;
  srv.PublicURL = *public_url;
  srv.TLS = tls;
  auto router = srv.Handler();

  httpd::ServerOptions opts;
  // Reads answer from files without waiting on anyone: they run on the I/O threads.
  opts.run_inline = [](const httpd::Request& r) { return r.method == "GET" || r.method == "HEAD"; };
  opts.tls_cert_file = *tls_cert;
  opts.tls_key_file = *tls_key;
  httpd::Server http(router->AsHandler(), opts);
  KEST_TRY(http.Listen(*addr));
  // With port 0 the line shows the port actually bound, so callers can find the server.
  std::string shown = *addr;
  auto hp = httpd::SplitHostPort(*addr);
  if (hp.ok() && hp->second == 0) shown = http.Addr();
  Print(Sprintf("kest-sync serve → %s://%s  store=%s tenant=%s auth=%s\n", tls ? "https" : "http",
                shown.c_str(), store->c_str(), Quote(*tenant).c_str(),
                token->empty() ? "false" : "true"));
  return http.Run();
}

}  // namespace kest::cli
