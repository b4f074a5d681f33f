// serve: the sync server of one tenant over HTTPS, or plain HTTP on loopback.

#include "base/fs.h"
#include "base/periodic.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "httpd/accesslog.h"
#include "httpd/httpd.h"
#include "memory/memory.h"
#include "objstore/objstore.h"
#include "paths/paths.h"
#include "pgstore/facts.h"
#include "pgstore/pgstore.h"
#include "scaleout/migrate.h"
#include "scaleout/scaleout.h"
#include "server/auth.h"
#include "server/server.h"
#include "transport/folder.h"

namespace kest::cli {

namespace {
constexpr char kDefaultTenant[] = "default";

// The scaled-out store's objects: an S3 bucket (made when missing; keys from AWS_ACCESS_KEY_ID
// and AWS_SECRET_ACCESS_KEY, never the command line) or a directory.
Result<std::shared_ptr<scaleout::Objects>> openObjects(const std::string& endpoint,
                                                       const std::string& bucket,
                                                       const std::string& region,
                                                       const std::string& dir) {
  if (endpoint.empty()) {
    KEST_TRY(MkdirAll(dir, 0755));
    return scaleout::DirObjects(dir);
  }
  KEST_ASSIGN(auto cfg, objstore::ConfigFromEnv(endpoint, bucket, region));
  KEST_ASSIGN(auto client, objstore::S3Client::Open(std::move(cfg)));
  if (Status st = client->EnsureBucket(); !st.ok()) return Wrap(std::move(st).error(), "s3");
  return scaleout::S3Objects(std::move(client));
}

// Checks the scale-out flags: --postgres with either S3 (endpoint and bucket) or a directory.
Status checkScaleFlags(const std::string& postgres, const std::string& endpoint,
                       const std::string& bucket, const std::string& dir) {
  bool s3 = !endpoint.empty() || !bucket.empty();
  if (postgres.empty()) {
    if (s3 || !dir.empty())
      return Err(ErrorCode::kInvalid,
                 "--s3-endpoint, --s3-bucket and --objects-dir need --postgres");
    return Ok();
  }
  if (s3 && (endpoint.empty() || bucket.empty()))
    return Err(ErrorCode::kInvalid, "--s3-endpoint and --s3-bucket go together");
  if (s3 == !dir.empty())
    return Err(ErrorCode::kInvalid,
               "--postgres needs the files' store: --s3-endpoint and --s3-bucket, or "
               "--objects-dir");
  return Ok();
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
  std::string* access_log = fs.String(
      "access-log", "-", "access log file, one JSON line per request (- = standard error)");
  int64_t* access_log_mb =
      fs.Int("access-log-max-mb", 64, "rotate the access log file past this size (MB)");
  int64_t* max_upload_mb = fs.Int("max-upload-mb", server::kDefaultMaxUpload >> 20,
                                  "largest upload taken (MB; 0 = no limit)");
  int64_t* max_conns =
      fs.Int("max-connections", 0, "connections served at once (0 = from the descriptor limit)");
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
  std::string* memory_dir = fs.String("memory-dir", "",
                                      "root of the memory's databases (default: the store dir; "
                                      "with --postgres the memory is there)");
  std::string* s3_endpoint = fs.String(
      "s3-endpoint", "", "scale out: S3-compatible store of the files (URL; keys from AWS_*)");
  std::string* s3_bucket = fs.String("s3-bucket", "", "scale out: the bucket of --s3-endpoint");
  std::string* s3_region = fs.String("s3-region", "us-east-1", "scale out: the bucket's region");
  std::string* postgres = fs.String(
      "postgres", "", "scale out: PostgreSQL connection string of the records and the index");
  std::string* objects_dir = fs.String(
      "objects-dir", "", "scale out: files as objects in this shared directory instead of S3");
  ParseOrExit(fs, args);

  if (token->empty() && !*insecure)
    return Err(
        ErrorCode::kInvalid,
        "refusing to serve with an empty token (fail-open admin); set --token/KEST_SERVE_TOKEN, "
        "or pass --insecure for local dev");
  bool tls = !tls_cert->empty() || !tls_key->empty();
  if (tls && (tls_cert->empty() || tls_key->empty()))
    return Err(ErrorCode::kInvalid, "--tls-cert and --tls-key go together: pass both or neither");
  if (!tls && !*insecure_http) {
    // An address that does not parse is left to Listen, which says what is wrong with it.
    auto hp = httpd::SplitHostPort(*addr);
    if (hp.ok() && !IsLoopbackHost(hp->first))
      return Err(ErrorCode::kInvalid,
                 "refusing to serve plain HTTP on " + Quote(*addr) +
                     ": not a loopback address; pass --tls-cert/--tls-key to serve HTTPS, or "
                     "--insecure-http to allow it");
  }
  if (*max_upload_mb < 0 || *max_conns < 0 || *access_log_mb < 0)
    return Err(ErrorCode::kInvalid,
               "--max-upload-mb, --max-connections and --access-log-max-mb take 0 or more");
  bool scaled = !postgres->empty();
  bool s3 = !s3_endpoint->empty();
  KEST_TRY(checkScaleFlags(*postgres, *s3_endpoint, *s3_bucket, *objects_dir));
  if (!scaled) KEST_TRY(MkdirAll(*store, 0755));
  std::unique_ptr<httpd::AccessLog> log;
  if (!access_log->empty()) {
    KEST_ASSIGN(
        log, httpd::AccessLog::Open(*access_log, static_cast<uint64_t>(*access_log_mb) << 20, 5));
  }
  // Every connection is a descriptor: the default soft limit would cap the server near 1,000.
  RaiseFileLimit();

  server::Server srv;
  const Clock* clock = ctx.clock;
  auto now = [clock] { return clock->NowUnix(); };
  std::string shown_store = *store;
  if (scaled) {
    // Replicas keep nothing of their own: records and the index in PostgreSQL, files as objects.
    auto pool = std::make_shared<pgstore::Pool>(*postgres, 32);
    if (Status st = pgstore::Migrate(*pool); !st.ok())
      return Wrap(std::move(st).error(), "postgres");
    KEST_ASSIGN(auto objects, openObjects(*s3_endpoint, *s3_bucket, *s3_region, *objects_dir));
    shown_store = s3 ? *s3_endpoint + "/" + *s3_bucket : *objects_dir;
    auto index = std::make_shared<pgstore::Index>(pool);
    index->now = now;
    srv.Store = std::make_shared<scaleout::Store>(index, objects);
    auto devices = std::make_shared<pgstore::Devices>(pool);
    devices->now = now;
    devices->Listen();
    auto pairing = std::make_shared<pgstore::Pairing>(pool);
    pairing->now = now;
    srv.Devices = devices;
    srv.Pairing = pairing;
    srv.CodeFailures = std::make_shared<pgstore::FailureCounts>(
        pool, server::kPairingFailuresPerWindow, server::kPairingFailureWindow, now);
    auto ready = std::make_shared<scaleout::Readiness>(pool, objects);
    srv.Ready = [ready] { return ready->Check(); };
    // The memory in the same database: replicas share it as they share every record.
    auto facts = std::make_shared<pgstore::Facts>(pool);
    facts->now = now;
    srv.Memory = facts;
  } else {
    auto folder = std::make_shared<transport::Folder>(*store, *ctx.fs);
    folder->stage_writes = true;
    srv.Store = folder;
    auto devices = std::make_shared<server::DeviceStore>(*store);
    auto pairing = std::make_shared<server::PairingStore>(*store);
    devices->now = now;
    pairing->now = now;
    srv.Devices = devices;
    srv.Pairing = pairing;
    auto facts =
        std::make_shared<memory::SqliteFactStore>(memory_dir->empty() ? *store : *memory_dir);
    facts->now = now;
    srv.Memory = facts;
  }
  srv.MaxUpload = *max_upload_mb << 20;
  srv.now = now;
  srv.Token = *token;
  srv.Tenant = *tenant;
  srv.JWTSecret = GetEnv("KEST_JWT_SECRET");
  if (!oidc_issuer->empty() || !oidc_client->empty()) {
    if (oidc_issuer->empty() || oidc_client->empty())
      return Err(ErrorCode::kInvalid, "--oidc-issuer and --oidc-client-id go together");
    // The provider's keys decide who signs in: they are fetched over HTTPS, or from this machine.
    if (!StartsWith(*oidc_issuer, "https://") &&
        !(StartsWith(*oidc_issuer, "http://") && IsLoopbackUrl(*oidc_issuer)))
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
  opts.max_connections = static_cast<size_t>(*max_conns);
  // Handlers wait on disks and locks, not on slow clients (bodies are read ahead and paced):
  // a bounded pool serves every client in turn.
  opts.max_workers = 256;
  if (log) opts.access_log = [l = log.get()](const httpd::AccessEntry& e) { l->Write(e); };
  httpd::Server http(router->AsHandler(), opts);
  KEST_TRY(http.Listen(*addr));
  // Stale leases of chats nobody lists again would otherwise stay in the store for good.
  Periodic sweep(std::chrono::seconds(transport::kLeaseSweepEvery),
                 [&srv] { (void)srv.Store->SweepLeases(srv.Tenant); });
  // With port 0 the line shows the port actually bound, so callers can find the server.
  std::string shown = *addr;
  auto hp = httpd::SplitHostPort(*addr);
  if (hp.ok() && hp->second == 0) shown = http.Addr();
  Print(Sprintf("kest-sync serve → %s://%s  store=%s tenant=%s auth=%s\n", tls ? "https" : "http",
                shown.c_str(), shown_store.c_str(), Quote(*tenant).c_str(),
                token->empty() ? "false" : "true"));
  return http.Run();
}

Status cmdServeMigrate(const context::Context& ctx, const Args& args) {
  FlagSet fs("serve-migrate");
  std::string* store =
      fs.String("store", JoinPath(ctx.paths.Home(), "serve-store"), "the folder store to copy");
  std::string* s3_endpoint =
      fs.String("s3-endpoint", "", "S3-compatible store of the files (URL; keys from AWS_*)");
  std::string* s3_bucket = fs.String("s3-bucket", "", "the bucket of --s3-endpoint");
  std::string* s3_region = fs.String("s3-region", "us-east-1", "the bucket's region");
  std::string* postgres =
      fs.String("postgres", "", "PostgreSQL connection string of the records and the index");
  std::string* objects_dir =
      fs.String("objects-dir", "", "files as objects in this directory instead of S3");
  ParseOrExit(fs, args);
  if (postgres->empty()) return Err(ErrorCode::kInvalid, "--postgres is required");
  KEST_TRY(checkScaleFlags(*postgres, *s3_endpoint, *s3_bucket, *objects_dir));
  if (!IsDir(*store)) return Err(ErrorCode::kNotFound, "no folder store at " + Quote(*store));
  auto pool = std::make_shared<pgstore::Pool>(*postgres, 4);
  if (Status st = pgstore::Migrate(*pool); !st.ok()) return Wrap(std::move(st).error(), "postgres");
  KEST_ASSIGN(auto objects, openObjects(*s3_endpoint, *s3_bucket, *s3_region, *objects_dir));
  KEST_ASSIGN(auto sum, scaleout::MigrateFolder(*store, pool, objects));
  Print(
      Sprintf("serve-migrate: %d tenants, %d devices, %d pairing codes, %d used JWT ids, %d "
              "leases, %d files (%lld bytes) copied; %d files checked (size and SHA-256)\n",
              sum.tenants, sum.devices, sum.pairing_codes, sum.jwt_ids, sum.leases, sum.files,
              static_cast<long long>(sum.bytes), sum.checked));
  return Ok();
}

}  // namespace kest::cli
