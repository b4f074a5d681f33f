// Sign-in: the provider's ID tokens checked with OpenSSL against its published keys, and the
// routes that answer the desktop's sign-in screen.
#include "server/auth.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/jwt.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc.h"
#include "server/server.h"

namespace kest::server {

// Checks ID tokens and answers with enrolment JWTs. The routes at the end hand a token to
// SignIn::Verify, or a code to Exchange, which obtains a token and ends in Verify as well. Verify
// picks its key through key(), which loads the provider's key set by way of discovery() and
// fetchKeys() and turns usable JWKs into PublicKey objects. The discovery document, the keys and
// the time of their last fetch are shared between requests under mu_: key() and Exchange take the
// lock, while the two fetching methods expect it held. Verified claims go on to MintSignInToken.
struct PublicKey {
  std::string kty;  // "RSA" or "EC" (P-256 only)
  // Owned and freed by the destructor. A copy of the struct would free the same key twice, so keys
  // are passed around by shared_ptr. Null is fine to free, which covers a key whose construction
  // failed.
  EVP_PKEY* pkey = nullptr;
  ~PublicKey() { EVP_PKEY_free(pkey); }
};

namespace {

// Used both for connecting and for the whole request. Key and discovery fetches run with mu_ held,
// so this also bounds how long one such request keeps other sign-ins waiting.
constexpr int64_t kProviderTimeoutMs = 5000;

// Verify's refusals go through here, so they share one error code and callers can tell a refused
// token from an unreachable provider.
Error Refuse(const std::string& why) { return Err(ErrorCode::kUnauthorized, "id token: " + why); }

// Issuers are compared after this, so "idp/" and "idp" count as the same one.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Unpadded base64url, as JWTs and JWKs carry it.
Result<std::string> B64Url(std::string_view s) { return DecodeJwtPart(s); }

// These deleters let unique_ptr release the OpenSSL objects on each of the early returns below.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The key of one JWK; none for a key that is not RSA or EC P-256, or is not for signatures.
std::shared_ptr<PublicKey> KeyFromJwk(const Json& jwk) {
  std::string kty, use, crv, a, b;
  if (!jwk.is_object() || !ReadString(jwk, "kty", kty).ok() || !ReadString(jwk, "use", use).ok())
    return nullptr;
  // A key without a stated use is accepted; one marked for encryption, for example, is not.
  if (!use.empty() && use != "sig") return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder keeps pointers to the numbers and to the point's bytes until
  // OSSL_PARAM_BLD_to_param runs, so n, e and point are declared out here and must outlive the
  // branches that fill them.
  std::unique_ptr<BIGNUM, BnFree> n, e;
  std::string point;
  const char* type = nullptr;
  if (kty == "RSA") {
    if (!ReadString(jwk, "n", a).ok() || !ReadString(jwk, "e", b).ok()) return nullptr;
    auto nb = B64Url(a), eb = B64Url(b);
    if (!nb.ok() || !eb.ok() || nb->empty() || eb->empty()) return nullptr;
    n.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()),
                      static_cast<int>(nb->size()), nullptr));
    e.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()),
                      static_cast<int>(eb->size()), nullptr));
    // Short RSA keys are forgeable: 2048 bits at least.
    if (!n || !e || BN_num_bits(n.get()) < 2048) return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
      return nullptr;
    type = "RSA";
  } else if (kty == "EC") {
    if (!ReadString(jwk, "crv", crv).ok() || crv != "P-256" || !ReadString(jwk, "x", a).ok() ||
        !ReadString(jwk, "y", b).ok())
      return nullptr;
    auto x = B64Url(a), y = B64Url(b);
    // P-256 coordinates are fixed at 32 bytes, leading zeros included; any other length is
    // refused, not padded.
    if (!x.ok() || !y.ok() || x->size() != 32 || y->size() != 32) return nullptr;
    // The uncompressed point format: the byte 4, then x, then y, 1 + 32 + 32 = 65 bytes.
    point = "\x04" + *x + *y;
    // OpenSSL knows P-256 by the name prime256v1. Length 0 makes it measure the string itself.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
      return nullptr;
    type = "EC";
  } else {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  auto key = std::make_shared<PublicKey>();
  key->kty = kty;
  // A point off the curve fails here.
  if (EVP_PKEY_fromdata(ctx.get(), &key->pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return key;
}

// Whether sig is a valid signature of data by key under alg (RS256 or ES256 only).
bool VerifySignature(const PublicKey& key, const std::string& alg, std::string_view data,
                     const std::string& sig) {
  // The signature in the form OpenSSL takes. It is converted for ES256 and passed on unchanged for
  // RS256. The key's type is not checked here: Verify asks key() for the type that belongs to alg.
  std::string der;
  if (alg == "ES256") {
    // JWS carries r and s as two 32-byte big-endian numbers; OpenSSL wants DER.
    if (sig.size() != 64) return false;
    std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
    const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    // On success es owns r and s and frees them. On failure they still belong to this function,
    // hence the two BN_free calls, which accept null.
    if (!es || !r || !s || !ECDSA_SIG_set0(es.get(), r, s)) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    // A null out makes i2d_ECDSA_SIG allocate the buffer, which then has to be released with
    // OPENSSL_free. The length varies, because DER drops leading zeros and adds one before a high
    // first bit: 64 raw bytes become at most 72.
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(es.get(), &out);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  } else {
    der = sig;
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey) <= 0)
    return false;
  // Only 1 means valid. OpenSSL reports a mismatch as 0 and other errors possibly as negative
  // values, so testing for non-zero would accept errors.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The claim may be one string or an array. In an array one match is enough and entries that are
// not strings are passed over: ["other", 5, "me"] matches "me".
bool AudienceHas(const Json& claims, const std::string& client_id) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get<std::string>() == client_id;
  if (!it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& a) {
    return a.is_string() && a.get<std::string>() == client_id;
  });
}

// A numeric claim; none when absent, an error when it is not a number.
Result<std::optional<int64_t>> TimeClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<int64_t>();
  if (!it->is_number()) return Refuse(std::string("bad ") + name);
  double v = it->get<double>();
  // The test is written as a negation so that NaN fails it too. The limit lies below 2^53, where a
  // double still holds whole numbers exactly, and leaves room to add or subtract the skew without
  // overflow. A fraction is cut off: 1700000000.9 becomes 1700000000.
  if (!(v > -9e15 && v < 9e15)) return Refuse(std::string("bad ") + name);
  return std::optional<int64_t>(static_cast<int64_t>(v));
}

std::string FormField(const std::string& k, const std::string& v) {
  return EscapePathSegment(k) + "=" + EscapePathSegment(v);
}

}  // namespace

SignIn::SignIn(SignInConfig cfg, std::function<int64_t()> now)
    : cfg_(std::move(cfg)), now_(std::move(now)) {
  // Trimmed once here, so later comparisons need to trim only the other side and the discovery URL
  // gets a single slash. config() reports the trimmed form as well.
  cfg_.issuer = TrimSlashes(cfg_.issuer);
}

SignIn::~SignIn() = default;

// An empty now_ falls back to the system clock; a given one lets the caller set the time.
int64_t SignIn::Now() const { return now_ ? now_() : NowUnix(); }

// Failures of each kind, from connection to status to unparsable body, become kUnreachable: they
// say nothing about the user's token.
Result<Json> SignIn::getJson(const std::string& url) {
  httpc::Options o;
  o.timeout_ms = kProviderTimeoutMs;
  o.connect_timeout_ms = kProviderTimeoutMs;
  o.ca_file = cfg_.ca_file;
  httpc::Client client(o);
  httpc::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  auto resp = client.Do(req);
  if (!resp.ok()) return Err(ErrorCode::kUnreachable, "identity provider: " + resp.error().message);
  if (resp->status != 200)
    return Err(ErrorCode::kUnreachable,
               "identity provider: GET " + url + ": " + resp->StatusLine());
  auto j = ParseJsonObject(resp->body, url);
  if (!j.ok()) return Err(ErrorCode::kUnreachable, "identity provider: " + j.error().message);
  return j;
}

Result<Json> SignIn::discovery() {
  // Called with mu_ held.
  if (!discovery_.is_null()) return discovery_;
  auto d = getJson(cfg_.issuer + "/.well-known/openid-configuration");
  if (!d.ok()) return d;
  std::string iss;
  if (!ReadString(*d, "issuer", iss).ok() || TrimSlashes(iss) != cfg_.issuer)
    return Err(ErrorCode::kUnreachable,
               "identity provider: its discovery document names another issuer");
  discovery_ = std::move(d).value();
  return discovery_;
}

Status SignIn::fetchKeys() {
  // Called with mu_ held.
  auto d = discovery();
  if (!d.ok()) return std::move(d).error();
  std::string jwks_uri;
  if (!ReadString(*d, "jwks_uri", jwks_uri).ok() || jwks_uri.empty())
    return Err(ErrorCode::kUnreachable, "identity provider: no jwks_uri in its discovery document");
  // Stamped before the request, so a failed key fetch also counts towards the gap between fetches.
  // A failure in discovery() above returns earlier and leaves both fields as they were.
  keys_fetched_ = Now();
  keys_ever_ = true;
  auto set = getJson(jwks_uri);
  if (!set.ok()) return std::move(set).error();
  auto it = set->find("keys");
  if (it == set->end() || !it->is_array())
    return Err(ErrorCode::kUnreachable, "identity provider: its key set has no keys");
  std::map<std::string, std::shared_ptr<PublicKey>> keys;
  for (const Json& jwk : *it) {
    std::string kid;
    if (!ReadString(jwk, "kid", kid).ok()) continue;
    // Keys of other types or uses are skipped without failing the set. If two entries share a kid,
    // emplace keeps the first.
    if (auto k = KeyFromJwk(jwk)) keys.emplace(kid, std::move(k));
  }
  // Replaced as a whole, so a key the provider has withdrawn stops being accepted. The earlier
  // returns leave the previous set in place.
  keys_ = std::move(keys);
  return Ok();
}

Result<std::shared_ptr<PublicKey>> SignIn::key(const std::string& kid, const std::string& kty) {
  // Held across the fetches as well: requests that arrive meanwhile wait and then find the new
  // keys instead of fetching them again. The time is read after the lock so that it includes the
  // wait.
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = Now();
  auto find = [&]() -> std::shared_ptr<PublicKey> {
    if (!kid.empty()) {
      auto it = keys_.find(kid);
      // A known id with another key type counts as not found, which keeps an RS256 token from
      // being checked against an EC key.
      return it != keys_.end() && it->second->kty == kty ? it->second : nullptr;
    }
    // A token without a key id is taken only when one key of its type could have signed it.
    std::shared_ptr<PublicKey> only;
    // A second key of the same type makes the choice ambiguous and gives null. With one RSA and
    // one EC key, an RS256 token without an id gets the RSA key.
    for (const auto& [id, k] : keys_) {
      if (k->kty != kty) continue;
      if (only) return nullptr;
      only = k;
    }
    return only;
  };
  // keys_ever_ covers the first call, where keys_fetched_ is still 0 and says nothing. With keys
  // fetched at 1000, a call at 4600 still uses them and one at 4601 fetches first.
  if (!keys_ever_ || now - keys_fetched_ > kKeysMaxAge) KEST_TRY(fetchKeys());
  if (auto k = find()) return k;
  // The provider may have rotated its keys; a flood of made-up ids still fetches rarely.
  if (now - keys_fetched_ >= kKeysRefetchGap) {
    KEST_TRY(fetchKeys());
    if (auto k = find()) return k;
  }
  return Refuse("unknown signing key");
}

// The header has to be read before anything is proven, but it only selects the algorithm and the
// key. The payload is not decoded until the signature holds, so the claims checked below are the
// provider's own.
Result<IdClaims> SignIn::Verify(const std::string& token) {
  auto parts = SplitJwt(token);
  if (!parts) return Refuse("malformed");
  auto header = B64Url(parts->header);
  if (!header.ok()) return Refuse("bad header encoding");
  auto hj = ParseJsonObject(*header, "id token header");
  std::string alg, kid;
  if (!hj.ok() || !ReadString(*hj, "alg", alg).ok() || !ReadString(*hj, "kid", kid).ok())
    return Refuse("bad header");
  // Only the asymmetric algorithms: "none" and HMAC (with a public key as the secret) would let
  // anyone sign.
  std::string kty;
  if (alg == "RS256")
    kty = "RSA";
  else if (alg == "ES256")
    kty = "EC";
  else
    return Refuse("unsupported alg");
  auto sig = B64Url(parts->signature);
  if (!sig.ok()) return Refuse("bad signature encoding");
  auto k = key(kid, kty);
  // Passed on unchanged, so an unreachable provider stays kUnreachable and is not reported as a
  // bad token.
  if (!k.ok()) return std::move(k).error();
  // signing_input is the part of the token that was signed; the check runs on it as received, not
  // on re-encoded JSON.
  if (!VerifySignature(**k, alg, parts->signing_input, *sig)) return Refuse("bad signature");

  auto payload = B64Url(parts->payload);
  if (!payload.ok()) return Refuse("bad payload encoding");
  auto cj = ParseJsonObject(*payload, "id token claims");
  if (!cj.ok()) return Refuse("bad claims");
  IdClaims c;
  if (!ReadString(*cj, "iss", c.iss).ok() || TrimSlashes(c.iss) != cfg_.issuer)
    return Refuse("wrong issuer");
  if (!AudienceHas(*cj, cfg_.client_id)) return Refuse("wrong audience");
  int64_t now = Now();
  auto exp = TimeClaim(*cj, "exp");
  if (!exp.ok()) return std::move(exp).error();
  // An expiry is required, whereas nbf and iat below are checked only when present.
  if (!exp->has_value()) return Refuse("missing exp");
  // The skew is granted after the end: with exp 1000 the token passes at 1060 and is refused at
  // 1061.
  if (**exp + kIdTokenSkew < now) return Refuse("expired");
  c.exp = **exp;
  auto nbf = TimeClaim(*cj, "nbf");
  if (!nbf.ok()) return std::move(nbf).error();
  // Here the skew is granted before the start: with nbf 1000 the token passes from 940 on. The iat
  // check below works the same way.
  if (nbf->has_value() && **nbf - kIdTokenSkew > now) return Refuse("not yet valid");
  auto iat = TimeClaim(*cj, "iat");
  if (!iat.ok()) return std::move(iat).error();
  if (iat->has_value() && **iat - kIdTokenSkew > now) return Refuse("issued in the future");
  if (!ReadString(*cj, "sub", c.sub).ok() || c.sub.empty()) return Refuse("no subject");
  for (const char* name : {"email", "preferred_username", "name"}) {
    std::string v;
    // A claim that is empty or not a string does not fail the token; the next name is tried.
    if (ReadString(*cj, name, v).ok() && !v.empty()) {
      c.user = v;
      break;
    }
  }
  if (c.user.empty()) c.user = c.sub;
  // SignInSubject builds on iss, so a user keeps the same subject whether or not the token's
  // issuer ends in a slash.
  c.iss = TrimSlashes(c.iss);
  return c;
}

Result<IdClaims> SignIn::Exchange(const std::string& code, const std::string& verifier,
                                  const std::string& redirect_uri) {
  if (cfg_.client_secret.empty())
    return Err(ErrorCode::kNotFound, "sign-in: this server does not exchange codes");
  std::string endpoint;
  {
    // The lock covers only the lookup of the endpoint. It has to be released before Verify, which
    // takes mu_ again in key(): std::mutex is not recursive, so holding it would deadlock. It also
    // keeps the slow POST from blocking other sign-ins.
    std::lock_guard<std::mutex> g(mu_);
    auto d = discovery();
    if (!d.ok()) return std::move(d).error();
    if (!ReadString(*d, "token_endpoint", endpoint).ok() || endpoint.empty())
      return Err(ErrorCode::kUnreachable,
                 "identity provider: no token_endpoint in its discovery document");
  }
  httpc::Options o;
  o.timeout_ms = kProviderTimeoutMs;
  o.connect_timeout_ms = kProviderTimeoutMs;
  o.ca_file = cfg_.ca_file;
  httpc::Client client(o);
  httpc::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = FormField("grant_type", "authorization_code") + "&" + FormField("code", code) + "&" +
             FormField("code_verifier", verifier) + "&" + FormField("redirect_uri", redirect_uri) +
             "&" + FormField("client_id", cfg_.client_id) + "&" +
             FormField("client_secret", cfg_.client_secret);
  auto resp = client.Do(req);
  if (!resp.ok()) return Err(ErrorCode::kUnreachable, "identity provider: " + resp.error().message);
  // The provider refuses a bad, used or expired code with a 4xx: the caller's sign-in failed.
  if (resp->status >= 400 && resp->status < 500)
    return Err(ErrorCode::kUnauthorized,
               "sign-in: the identity provider refused the code (" + resp->StatusLine() + ")");
  // What is neither 200 nor a 4xx is the provider's trouble, not a refusal of the user, so it gets
  // the other error code.
  if (resp->status != 200)
    return Err(ErrorCode::kUnreachable, "identity provider: token endpoint: " + resp->StatusLine());
  auto j = ParseJsonObject(resp->body, "token answer");
  std::string id_token;
  if (!j.ok() || !ReadString(*j, "id_token", id_token).ok() || id_token.empty())
    return Err(ErrorCode::kUnreachable, "identity provider: its token answer has no id_token");
  // A token that comes straight from the provider goes through the same checks as one sent in by a
  // client.
  return Verify(id_token);
}

std::string SignInSubject(const IdClaims& c) { return c.iss + "#" + c.sub; }

std::string MintSignInToken(const IdClaims& c, const std::string& tenant, const std::string& secret,
                            int64_t now) {
  OrderedJson claims = OrderedJson::object();
  claims["iss"] = "kest";
  claims["sub"] = SignInSubject(c);
  claims["tenant"] = tenant;
  claims["scope"] = "sync";
  // Sixteen random bytes, 32 hex digits, so two tokens for the same user at the same second still
  // differ.
  claims["jti"] = HexEncode(RandomBytes(16));
  claims["iat"] = now;
  // With now = 1000 the token expires at 1600.
  claims["exp"] = now + kSignInTokenLifetime;
  std::string head = Base64UrlEncode("{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
  std::string body = Base64UrlEncode(WriteJson(claims, JsonStyle::kCompact));
  std::string signing = head + "." + body;
  // The MAC covers the encoded header, the dot and the encoded claims exactly as they are sent;
  // changing either part afterwards would invalidate the token.
  return signing + "." + Base64UrlEncode(HmacSha256(secret, signing));
}

Result<std::string> ReadSecretFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok())
    return Err(text.error().code, "client secret file " + Quote(path) + ": cannot read it");
  // A newline left at the end of the file does not become part of the secret.
  std::string s = TrimSpace(*text);
  // Checked after trimming, so a file of white space alone is refused too. In SignInConfig an
  // empty secret would mean the public flow.
  if (s.empty()) return Err(ErrorCode::kInvalid, "client secret file " + Quote(path) + " is empty");
  return s;
}

// ---- Routes

namespace {

// An absent, empty or wrongly typed field gives the same kInvalid error, which names the field.
Result<std::string> BodyString(const Json& body, const char* key) {
  std::string v;
  if (!ReadString(body, key, v).ok() || v.empty())
    return Err(ErrorCode::kInvalid, std::string(key) + " required");
  return v;
}

}  // namespace

// The handlers capture this, so the server must outlive the router's use of them. They hold their
// own copies of the two helper lambdas, which are locals of this method.
void Server::authRoutes(httpd::Router& rt) {
  rt.Handle("GET", "/v0/auth/config", [this](httpd::Request&, httpd::ResponseWriter& w) {
    OrderedJson j = OrderedJson::object();
    // Answered even without a provider: the client then gets configured = false and no other
    // fields. The client secret is left out; only the flow tells whether there is one.
    j["configured"] = Auth != nullptr;
    if (Auth) {
      const SignInConfig& c = Auth->config();
      j["issuer"] = c.issuer;
      j["client_id"] = c.client_id;
      j["client_id_desktop"] = c.client_id;
      j["scopes"] = c.scopes;
      j["flow"] = Auth->flow();
    }
    writeJSON(w, 200, j);
  });

  // The token answer of a verified user: an enrolment JWT for this tenant.
  auto answer = [this](httpd::ResponseWriter& w, const IdClaims& c) {
    OrderedJson j = OrderedJson::object();
    j["access_token"] = MintSignInToken(c, Tenant, JWTSecret, Now());
    j["token_type"] = "Bearer";
    j["tenant"] = Tenant;
    j["user"] = c.user;
    // The same constant that sets exp in the token, so the two agree.
    j["expires_in"] = kSignInTokenLifetime;
    writeJSON(w, 200, j);
  };
  // Common refusals: no provider, or no secret to sign the answer with.
  auto unavailable = [this](httpd::ResponseWriter& w) {
    // True means that the refusal has already been written and the handler must return at once.
    // The provider is tested first, so a server lacking both answers 404, not 501.
    if (!Auth) {
      httpErr(w, 404, "sign-in is not configured on this server");
      return true;
    }
    if (JWTSecret.empty()) {
      httpErr(w, 501, "sign-in needs the server's JWT secret (KEST_JWT_SECRET)");
      return true;
    }
    return false;
  };

  rt.Handle("POST", "/v0/auth/verify",
            [this, answer, unavailable](httpd::Request& r, httpd::ResponseWriter& w) {
              if (unavailable(w)) return;
              auto body = httpd::ReadJSONBody(r);
              if (!body.ok() || !body->is_object())
                return httpErr(w, Err(ErrorCode::kInvalid, "bad json"));
              auto tok = BodyString(*body, "id_token");
              if (!tok.ok()) return httpErr(w, tok.error());
              auto c = Auth->Verify(*tok);
              if (!c.ok()) return httpErr(w, c.error());
              answer(w, *c);
            });

  rt.Handle("POST", "/v0/auth/exchange",
            [this, answer, unavailable](httpd::Request& r, httpd::ResponseWriter& w) {
              if (unavailable(w)) return;
              // Tested before the body is read, so a public-flow server answers 404 whatever was
              // sent.
              if (Auth->flow() != "confidential")
                return httpErr(w, 404,
                               "this server does not exchange codes: the sign-in flow is public");
              auto body = httpd::ReadJSONBody(r);
              if (!body.ok() || !body->is_object())
                return httpErr(w, Err(ErrorCode::kInvalid, "bad json"));
              auto code = BodyString(*body, "code");
              if (!code.ok()) return httpErr(w, code.error());
              auto verifier = BodyString(*body, "code_verifier");
              if (!verifier.ok()) return httpErr(w, verifier.error());
              auto redirect = BodyString(*body, "redirect_uri");
              if (!redirect.ok()) return httpErr(w, redirect.error());
              // Exchange returns claims that Verify has already checked, so both routes can answer
              // in the same way.
              auto c = Auth->Exchange(*code, *verifier, *redirect);
              if (!c.ok()) return httpErr(w, c.error());
              answer(w, *c);
            });
}

}  // namespace kest::server
