// `serve` in three steps, as a database is opened from its options: the flags become a
// ServeConfig, CheckServeConfig holds it to the rules, OpenServe makes the stores, the server and
// its listening socket. cmdServe then runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "cli/flags.h"
#include "context/context.h"
#include "httpd/accesslog.h"
#include "httpd/httpd.h"
#include "server/server.h"

namespace kest::cli {

struct ServeConfig {
  std::string addr = "127.0.0.1:8766";
  std::string store;   // the folder store's directory (without --postgres)
  std::string tenant;  // the one tenant served
  std::string token;   // the admin token; empty only with insecure
  bool insecure = false;
  std::string tls_cert, tls_key;  // both or neither: HTTPS
  bool insecure_http = false;     // plain HTTP off loopback
  std::string access_log;         // "" none, "-" standard error, else a file
  int64_t access_log_mb = 64;
  int64_t max_upload_mb = 0;
  int64_t max_connections = 0;  // 0: from the descriptor limit
  std::string oidc_issuer, oidc_client_id, oidc_client_secret_file, oidc_scopes, oidc_ca_file;
  std::string updates, public_url, memory_dir;
  std::string s3_endpoint, s3_bucket, s3_region, postgres, objects_dir;  // scale-out
  // Secrets from the environment, never from flags.
  std::string jwt_secret, env_oidc_client_secret;

  bool tls() const { return !tls_cert.empty() || !tls_key.empty(); }
  bool scaled() const { return !postgres.empty(); }
};

// The flags of `serve` (exits 2 on a usage error), with KEST_SERVE_TOKEN, KEST_JWT_SECRET and
// KEST_OIDC_CLIENT_SECRET read here, the command's entry point.
ServeConfig ParseServeFlags(const context::Context& ctx, const Args& args);

// kInvalid naming the flags that break a rule (no token without --insecure, plain HTTP off
// loopback, half a TLS pair, the scale-out flags, the sign-in issuer).
Status CheckServeConfig(const ServeConfig& c);

// A server opened from its configuration and listening; Run serves until stopped. Not movable:
// the router and the HTTP server refer to srv.
struct OpenServer {
  server::Server srv;
  std::unique_ptr<httpd::Router> router;
  std::unique_ptr<httpd::AccessLog> log;
  std::unique_ptr<httpd::Server> http;
  std::string shown_store;  // where the files are, for the start line
};

Result<std::unique_ptr<OpenServer>> OpenServe(const context::Context& ctx, const ServeConfig& c);

}  // namespace kest::cli
