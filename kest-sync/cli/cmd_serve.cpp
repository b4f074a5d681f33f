// serve: the sync server of one tenant over HTTPS, or plain HTTP on loopback.

#include "base/fs.h"
#include "base/periodic.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/serve.h"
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
// The default of --tenant; another value on the command line replaces it.
constexpr char kDefaultTenant[] = "default";

// The scaled-out store's objects: an S3 bucket (made when missing; keys from AWS_ACCESS_KEY_ID
// and AWS_SECRET_ACCESS_KEY, never the command line) or a directory.
Result<std::shared_ptr<scaleout::Objects>> openObjects(const std::string& endpoint,
                                                       const std::string& bucket,
                                                       const std::string& region,
                                                       const std::string& dir) {
  // The endpoint alone decides between the two kinds of store. Both callers have run
  // checkScaleFlags by then, so a blank endpoint means that dir was given.
  if (endpoint.empty()) {
    KEST_TRY(MkdirAll(dir, 0755));
    return scaleout::DirObjects(dir);
  }
  KEST_ASSIGN(auto cfg, objstore::ConfigFromEnv(endpoint, bucket, region));
  KEST_ASSIGN(auto client, objstore::S3Client::Open(std::move(cfg)));
  // The bucket is checked at start, so wrong keys or an unreachable endpoint stop the command here
  // and not at a user's first upload. The "s3" label tells this error from a database one.
  if (Status st = client->EnsureBucket(); !st.ok()) return Wrap(std::move(st).error(), "s3");
  return scaleout::S3Objects(std::move(client));
}

// Checks the scale-out flags: --postgres with either S3 (endpoint and bucket) or a directory.
Status checkScaleFlags(const std::string& postgres, const std::string& endpoint,
                       const std::string& bucket, const std::string& dir) {
  // Either flag counts as a wish for S3, so that half a pair is caught below and not taken for no
  // S3 at all.
  bool s3 = !endpoint.empty() || !bucket.empty();
  if (postgres.empty()) {
    if (s3 || !dir.empty())
      return Err(ErrorCode::kInvalid,
                 "--s3-endpoint, --s3-bucket and --objects-dir need --postgres");
    return Ok();
  }
  if (s3 && (endpoint.empty() || bucket.empty()))
    return Err(ErrorCode::kInvalid, "--s3-endpoint and --s3-bucket go together");
  // Exactly one store must be chosen. The two sides are equal when both kinds are given (true,
  // true) or neither is (false, false), and both cases are refused; S3 alone is true against false
  // and passes.
  if (s3 == !dir.empty())
    return Err(ErrorCode::kInvalid,
               "--postgres needs the files' store: --s3-endpoint and --s3-bucket, or "
               "--objects-dir");
  return Ok();
}
}  // namespace

// Flags → ServeConfig: what `serve` was asked for, with the environment's defaults and secrets.
ServeConfig ParseServeFlags(const context::Context& ctx, const Args& args) {
  // A default-made config supplies the default address, so the usage text and ServeConfig cannot
  // drift apart on it.
  ServeConfig c;
  FlagSet fs("serve");
  std::string* addr = fs.String("addr", c.addr, "listen address");
  std::string* store =
      fs.String("store", JoinPath(ctx.paths.Home(), "serve-store"), "server-side storage dir");
  std::string* tenant =
      fs.String("tenant", kDefaultTenant, "tenant this server serves (single-tenant MVP)");
  // The environment is only the flag's default, so a token given on the command line wins. A blank
  // result is not refused here: CheckServeConfig decides on it together with --insecure.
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
  // The limit is kept in bytes by the server and in MB on the command line. Shifting right by 20
  // divides by 1,048,576, and OpenServe shifts left by 20 to get bytes again.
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
  // Until this call the pointers hold only defaults. Afterwards each value is copied into c, so
  // the config owns its data and outlives this FlagSet. A new flag needs both its declaration
  // above and its copy below.
  ParseOrExit(fs, args);

  c.addr = *addr;
  c.store = *store;
  c.tenant = *tenant;
  c.token = *token;
  c.insecure = *insecure;
  c.tls_cert = *tls_cert;
  c.tls_key = *tls_key;
  c.insecure_http = *insecure_http;
  c.access_log = *access_log;
  c.access_log_mb = *access_log_mb;
  c.max_upload_mb = *max_upload_mb;
  c.max_connections = *max_conns;
  c.oidc_issuer = *oidc_issuer;
  c.oidc_client_id = *oidc_client;
  c.oidc_client_secret_file = *oidc_secret_file;
  c.oidc_scopes = *oidc_scopes;
  c.oidc_ca_file = *oidc_ca;
  c.updates = *updates;
  c.public_url = *public_url;
  c.memory_dir = *memory_dir;
  c.s3_endpoint = *s3_endpoint;
  c.s3_bucket = *s3_bucket;
  c.s3_region = *s3_region;
  c.postgres = *postgres;
  c.objects_dir = *objects_dir;
  // The environment is the only source of the JWT secret, and it has no flag. The client secret on
  // the next line is trimmed, so a stray newline from a script does not become part of it; this
  // one is taken as it is.
  c.jwt_secret = GetEnv("KEST_JWT_SECRET");
  c.env_oidc_client_secret = TrimSpace(GetEnv("KEST_OIDC_CLIENT_SECRET"));
  return c;
}

// The rules a configuration must keep before anything is opened.
Status CheckServeConfig(const ServeConfig& c) {
  // A blank token means open admin access, so it has to be asked for by name.
  if (c.token.empty() && !c.insecure)
    return Err(
        ErrorCode::kInvalid,
        "refusing to serve with an empty token (fail-open admin); set --token/KEST_SERVE_TOKEN, "
        "or pass --insecure for local dev");
  bool tls = c.tls();
  if (tls && (c.tls_cert.empty() || c.tls_key.empty()))
    return Err(ErrorCode::kInvalid, "--tls-cert and --tls-key go together: pass both or neither");
  if (!tls && !c.insecure_http) {
    // An address that does not parse is left to Listen, which says what is wrong with it.
    auto hp = httpd::SplitHostPort(c.addr);
    if (hp.ok() && !IsLoopbackHost(hp->first))
      return Err(ErrorCode::kInvalid,
                 "refusing to serve plain HTTP on " + Quote(c.addr) +
                     ": not a loopback address; pass --tls-cert/--tls-key to serve HTTPS, or "
                     "--insecure-http to allow it");
  }
  // Negative numbers must stop here because OpenServe casts two of these to unsigned types, where
  // -1 would turn into an enormous limit. Zero is allowed and has its own meaning in the flags'
  // help.
  if (c.max_upload_mb < 0 || c.max_connections < 0 || c.access_log_mb < 0)
    return Err(ErrorCode::kInvalid,
               "--max-upload-mb, --max-connections and --access-log-max-mb take 0 or more");
  KEST_TRY(checkScaleFlags(c.postgres, c.s3_endpoint, c.s3_bucket, c.objects_dir));
  // Either flag switches these checks on, so a lone one is an error. That is why OpenServe can
  // later look at the issuer alone and rely on the client id being there.
  if (!c.oidc_issuer.empty() || !c.oidc_client_id.empty()) {
    if (c.oidc_issuer.empty() || c.oidc_client_id.empty())
      return Err(ErrorCode::kInvalid, "--oidc-issuer and --oidc-client-id go together");
    // The provider's keys decide who signs in: they are fetched over HTTPS, or from this machine.
    if (!StartsWith(c.oidc_issuer, "https://") &&
        !(StartsWith(c.oidc_issuer, "http://") && IsLoopbackUrl(c.oidc_issuer)))
      return Err(ErrorCode::kInvalid,
                 "--oidc-issuer must be an https URL (plain http only on a loopback address)");
  }
  return Ok();
}

namespace {

// The folder store and its records under one directory: the embedded default.
void openFolderStores(const context::Context& ctx, const ServeConfig& c,
                      const std::function<int64_t()>& now, server::Server& srv) {
  // One Folder object serves the server's files, while the device and pairing records open the
  // same directory on their own.
  auto folder = std::make_shared<transport::Folder>(c.store, *ctx.fs);
  folder->stage_writes = true;
  srv.Store = folder;
  auto devices = std::make_shared<records::DeviceStore>(c.store);
  auto pairing = std::make_shared<records::PairingStore>(c.store);
  // The stores and the server all take the same now, so expiry times written by one are judged by
  // the same clock in another.
  devices->now = now;
  pairing->now = now;
  srv.Devices = devices;
  srv.Pairing = pairing;
  auto facts =
      std::make_shared<memory::SqliteFactStore>(c.memory_dir.empty() ? c.store : c.memory_dir);
  facts->now = now;
  srv.Memory = facts;
}

// Replicas keep nothing of their own: records and the index in PostgreSQL, files as objects.
Status openScaledStores(const ServeConfig& c, const std::function<int64_t()>& now,
                        server::Server& srv) {
  // One pool is shared by the index, the devices, the pairing codes, the failure counts, the
  // readiness check and the memory. Each holds a shared pointer, so the pool lives as long as the
  // last of them.
  auto pool = std::make_shared<pgstore::Pool>(c.postgres, 32);
  // Must succeed before the stores below are built over the pool, and it runs before the object
  // store is opened, so a database problem is reported first.
  if (Status st = pgstore::Migrate(*pool); !st.ok()) return Wrap(std::move(st).error(), "postgres");
  KEST_ASSIGN(auto objects, openObjects(c.s3_endpoint, c.s3_bucket, c.s3_region, c.objects_dir));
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
  // Failed pairing codes are counted through the shared pool, so guesses spread over several
  // replicas add up to one count. Only this mode sets CodeFailures; openFolderStores leaves it as
  // Server made it.
  srv.CodeFailures = std::make_shared<pgstore::FailureCounts>(
      pool, records::kPairingFailuresPerWindow, records::kPairingFailureWindow, now);
  auto ready = std::make_shared<scaleout::Readiness>(pool, objects);
  // The lambda copies the shared pointer, which keeps the check alive after this function returns.
  srv.Ready = [ready] { return ready->Check(); };
  // The memory in the same database: replicas share it as they share every record.
  auto facts = std::make_shared<pgstore::Facts>(pool);
  facts->now = now;
  srv.Memory = facts;
  return Ok();
}

// Turns the sign-in flags into a SignIn. OpenServe calls it only with an issuer set, after
// CheckServeConfig has accepted the issuer and client id.
Result<std::shared_ptr<server::SignIn>> openSignIn(const ServeConfig& c,
                                                   const std::function<int64_t()>& now) {
  server::SignInConfig sc;
  sc.issuer = c.oidc_issuer;
  sc.client_id = c.oidc_client_id;
  sc.ca_file = c.oidc_ca_file;
  // The secret never travels on the command line, where other users can read it.
  if (!c.oidc_client_secret_file.empty()) {
    // A named file wins over the environment, and if it cannot be read the server does not start:
    // falling back to another secret would hide the mistake.
    KEST_ASSIGN(sc.client_secret, server::ReadSecretFile(c.oidc_client_secret_file));
  } else {
    sc.client_secret = c.env_oidc_client_secret;
  }
  // Drops whatever scopes SignInConfig starts with, so the flag replaces the list and does not add
  // to it.
  sc.scopes.clear();
  std::string word;
  // The added space ends the last word, which would otherwise never be pushed. Empty words are
  // skipped, so "openid, email" gives openid and email although a comma and a space stand between
  // them.
  for (char ch : c.oidc_scopes + " ") {
    if (ch == ' ' || ch == ',' || ch == '\t') {
      if (!word.empty()) sc.scopes.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  return std::make_shared<server::SignIn>(std::move(sc), now);
}

}  // namespace

// Builds the whole server up to a bound port but does not run it; cmdServe does that with the
// result. Each step returns on failure, and the unique_ptr then releases what was already opened.
Result<std::unique_ptr<OpenServer>> OpenServe(const context::Context& ctx, const ServeConfig& c) {
  KEST_TRY(CheckServeConfig(c));
  auto out = std::make_unique<OpenServer>();
  // Only the folder mode has a local store to create. A scaled-out server ignores --store and
  // leaves no directory behind.
  if (!c.scaled()) KEST_TRY(MkdirAll(c.store, 0755));
  if (!c.access_log.empty()) {
    // The size goes from MB to bytes: 64 << 20 is 67,108,864. The cast relies on CheckServeConfig
    // having refused negative values. With a blank log name, out->log stays null and no logging
    // hook is set below.
    KEST_ASSIGN(out->log, httpd::AccessLog::Open(c.access_log,
                                                 static_cast<uint64_t>(c.access_log_mb) << 20, 5));
  }
  const Clock* clock = ctx.clock;
  // Captures the clock's pointer and not ctx, so the context may go away, but the Clock itself
  // must outlive the server and its stores.
  auto now = [clock] { return clock->NowUnix(); };
  // A reference into the heap object that out owns, so it stays valid when out is returned to the
  // caller.
  server::Server& srv = out->srv;
  if (c.scaled()) {
    KEST_TRY(openScaledStores(c, now, srv));
    // Used for the start line only. It names the place of the files and leaves out the PostgreSQL
    // connection string, which can hold a password.
    out->shown_store = c.s3_endpoint.empty() ? c.objects_dir : c.s3_endpoint + "/" + c.s3_bucket;
  } else {
    openFolderStores(ctx, c, now, srv);
    out->shown_store = c.store;
  }
  srv.MaxUpload = c.max_upload_mb << 20;
  srv.now = now;
  srv.Token = c.token;
  srv.Tenant = c.tenant;
  srv.JWTSecret = c.jwt_secret;
  // Sign-in through a provider is optional: without an issuer, srv.Auth is left unset.
  if (!c.oidc_issuer.empty()) {
    KEST_ASSIGN(srv.Auth, openSignIn(c, now));
  }
  srv.Updates = c.updates;
  srv.PublicURL = c.public_url;
  srv.TLS = c.tls();
  // Called once the stores, secrets and limits are set on srv, so that the routes are built over a
  // complete server. Set new fields above this line.
  out->router = srv.Handler();

  httpd::ServerOptions opts;
  // Reads answer from files without waiting on anyone: they run on the I/O threads.
  opts.run_inline = [](const httpd::Request& r) { return r.method == "GET" || r.method == "HEAD"; };
  opts.tls_cert_file = c.tls_cert;
  opts.tls_key_file = c.tls_key;
  // Checked to be 0 or more, so the cast keeps its value. With 0 the count comes from the
  // descriptor limit, which cmdServe raises beforehand.
  opts.max_connections = static_cast<size_t>(c.max_connections);
  // Handlers wait on disks and locks, not on slow clients (bodies are read ahead and paced):
  // a bounded pool serves every client in turn.
  opts.max_workers = 256;
  // The hook holds a plain pointer to the log. OpenServer owns both the log and the HTTP server,
  // and the log has to stay alive for as long as requests can still finish.
  if (out->log) {
    opts.access_log = [l = out->log.get()](const httpd::AccessEntry& e) { l->Write(e); };
  }
  out->http = std::make_unique<httpd::Server>(out->router->AsHandler(), opts);
  // Comes last, so the port is taken only when the stores and the sign-in have opened. An address
  // that CheckServeConfig could not parse is reported from here.
  KEST_TRY(out->http->Listen(c.addr));
  return out;
}

Status cmdServe(const context::Context& ctx, const Args& args) {
  ServeConfig c = ParseServeFlags(ctx, args);
  // Every connection is a descriptor: the default soft limit would cap the server near 1,000.
  RaiseFileLimit();
  // RaiseFileLimit has to run before this, because --max-connections 0 is worked out from the
  // descriptor limit.
  KEST_ASSIGN(std::unique_ptr<OpenServer> open, OpenServe(ctx, c));
  // The sweep below uses this reference from its own timer. It is declared after open and so is
  // destroyed first, while the store it sweeps still exists.
  server::Server& srv = open->srv;
  // Stale leases of chats nobody lists again would otherwise stay in the store for good.
  Periodic sweep(std::chrono::seconds(transport::kLeaseSweepEvery),
                 [&srv] { (void)srv.Store->SweepLeases(srv.Tenant); });
  // With port 0 the line shows the port actually bound, so callers can find the server.
  std::string shown = c.addr;
  auto hp = httpd::SplitHostPort(c.addr);
  if (hp.ok() && hp->second == 0) shown = open->http->Addr();
  // Printed after OpenServe has bound the port, so a caller that waits for this line can connect
  // to the address in it. auth=false appears only when --insecure let a blank token through.
  Print(Sprintf("kest-sync serve → %s://%s  store=%s tenant=%s auth=%s\n",
                c.tls() ? "https" : "http", shown.c_str(), open->shown_store.c_str(),
                Quote(c.tenant).c_str(), c.token.empty() ? "false" : "true"));
  // The sweep lives in this function's scope, so it keeps going while Run does and ends with it.
  // Run's status becomes the command's.
  return open->http->Run();
}

// Copies a folder store into the scaled-out form that serve uses with --postgres. The flags and
// the source are checked first, then the database and the object store are opened, and only then
// does the copying start.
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
  // Tested separately because checkScaleFlags accepts a blank --postgres when no other scale-out
  // flag is given, which is right for serve but leaves this command with no target.
  if (postgres->empty()) return Err(ErrorCode::kInvalid, "--postgres is required");
  KEST_TRY(checkScaleFlags(*postgres, *s3_endpoint, *s3_bucket, *objects_dir));
  // Checked before the target is opened, so a mistyped path does not create a bucket or change the
  // database.
  if (!IsDir(*store)) return Err(ErrorCode::kNotFound, "no folder store at " + Quote(*store));
  auto pool = std::make_shared<pgstore::Pool>(*postgres, 4);
  if (Status st = pgstore::Migrate(*pool); !st.ok()) return Wrap(std::move(st).error(), "postgres");
  // Opened with the same helper as serve, so the same flags given to both commands lead to the
  // same object store.
  KEST_ASSIGN(auto objects, openObjects(*s3_endpoint, *s3_bucket, *s3_region, *objects_dir));
  // An error returns from here, so the summary below is printed only for a copy that ran to its
  // end.
  KEST_ASSIGN(auto sum, scaleout::MigrateFolder(*ctx.fs, *store, pool, objects));
  Print(
      Sprintf("serve-migrate: %d tenants, %d devices, %d pairing codes, %d used JWT ids, %d "
              "leases, %d files (%lld bytes) copied; %d files checked (size and SHA-256)\n",
              sum.tenants, sum.devices, sum.pairing_codes, sum.jwt_ids, sum.leases, sum.files,
              static_cast<long long>(sum.bytes), sum.checked));
  return Ok();
}

}  // namespace kest::cli
