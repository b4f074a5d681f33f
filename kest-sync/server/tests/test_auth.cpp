// Sign-in against a stand-in identity provider on loopback, through the real `kest-sync serve`:
// which ID tokens are taken, and that the answered token enrols a device.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/sys.h"
#include "httpc/httpc.h"
#include "server/auth.h"
#include "testing/fake_server.h"
#include "testing/live_server.h"
#include "testing/testing.h"

namespace kest::server {
namespace {

using kest::testing::FakeReply;
using kest::testing::FakeRequest;
using kest::testing::FakeServer;

// Runs an in-process identity provider that signs its own ID tokens, starts the server pointed at
// it, and checks the server's answers over HTTP. The helpers at the top turn OpenSSL keys into the
// published key set and produce JWS signatures. A test builds claims, signs them through the
// provider's static token builder and posts the result to the server, which accepts signatures by
// the keys the provider publishes. The provider's issuer address goes into both the server's flags
// and the claims, so the two agree unless a test changes one on purpose. The server has to be
// started before a test makes calls through the fixture.
constexpr char kSecret[] = "jwt-secret";
// Passed to the server as its client id and put into the claims as the audience; a token is taken
// only when the two match.
constexpr char kClient[] = "kest-desktop";

// Lets unique_ptr release OpenSSL keys with the library's own free function, so the provider's
// keys go away with it.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns the number as big-endian bytes without leading zeros, the form a JWK wants before
// base64url. For the usual RSA exponent 65537, BN_num_bytes gives 3 and the bytes are 01 00 01,
// which encode to "AQAB".
std::string BnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  // With bn null on entry OpenSSL allocates the number itself and the caller owns it, hence the
  // BN_free below.
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

Json RsaJwk(EVP_PKEY* k, const std::string& kid) {
  return {{"kty", "RSA"},
          {"kid", kid},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", Base64UrlEncode(BnParam(k, OSSL_PKEY_PARAM_RSA_N))},
          {"e", Base64UrlEncode(BnParam(k, OSSL_PKEY_PARAM_RSA_E))}};
}

// Takes the public point in its uncompressed encoding and cuts it into the two coordinates. Both
// stay exactly 32 bytes, leading zeros included, because they are sliced from a fixed layout
// rather than converted from numbers.
Json EcJwk(EVP_PKEY* k, const std::string& kid) {
  // One tag byte plus two 32-byte coordinates make 65 bytes, so this fits P-256 only; a larger
  // curve needs a larger buffer and other offsets below.
  unsigned char pub[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  std::string p(reinterpret_cast<char*>(pub), len);  // 0x04 || x || y
  return {{"kty", "EC"},
          {"kid", kid},
          {"crv", "P-256"},
          {"x", Base64UrlEncode(p.substr(1, 32))},
          {"y", Base64UrlEncode(p.substr(33, 32))}};
}

// Signs with SHA-256 whatever the token header claims. For RSA the default PKCS#1 v1.5 padding
// makes this RS256. ec must be true exactly when k is an EC key, since it selects the conversion
// from DER at the end.
std::string Sign(EVP_PKEY* k, const std::string& data, bool ec) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The call with a null buffer only reports how much room the signature may need; the second call
  // signs.
  EVP_DigestSign(md.get(), nullptr, &len, in, data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size());
  // An ECDSA signature in DER varies in length and may be shorter than the size first reported, so
  // the unused tail is cut off.
  sig.resize(len);
  if (!ec) return sig;
  // DER to the JWS form: r and s, 32 bytes each.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it gets p rather than the
  // string's own pointer.
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  // Pads on the left to 32 bytes. An r of only 31 significant bytes would otherwise leave its
  // bytes one place too early in the fixed r || s layout. The get0 calls lend r and s, which stay
  // owned by es.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// The memory BIO owns the bytes that data points at, so they are copied into the returned string
// before the BIO is freed.
std::string PublicPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PUBKEY(bio.get(), k);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The identity provider: discovery, a key set with one RSA and one EC key, and a token endpoint
// that trades the code "good-code" (with the right secret and verifier) for id_token_.
class Provider {
 public:
  // Makes three separate keys: two are published from the start, and the third stays out of the
  // key set until Rotate().
  Provider()
      : rsa_(EVP_RSA_gen(2048)),
        ec_(EVP_EC_gen("P-256")),
        other_(EVP_RSA_gen(2048)),
        server_([this](const FakeRequest& r) { return Answer(r); }) {}

  std::string issuer() const { return server_.Base(); }
  EVP_PKEY* rsa() { return rsa_.get(); }
  EVP_PKEY* ec() { return ec_.get(); }
  EVP_PKEY* other() { return other_.get(); }
  // Takes the same lock as the token endpoint, as the server under test may be asking while a test
  // swaps the token.
  void SetIdToken(std::string t) {
    std::lock_guard<std::mutex> g(mu_);
    id_token_ = std::move(t);
  }
  // Publishes the third key beside the first two, as a provider rotating its keys does.
  void Rotate() { rotated_ = true; }

  // A token signed by key under alg, with a header and claims as given.
  static std::string Token(const Json& header, const Json& claims, EVP_PKEY* key, bool ec) {
    // The signature covers the two encoded parts and the dot between them. A null key leaves the
    // third part empty, so the token ends in a dot, as an unsigned JWT does. The header is not
    // compared with key or ec, which lets tests build tokens whose alg or kid disagrees with the
    // real signature.
    std::string signing = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
    return signing + "." + Base64UrlEncode(key ? Sign(key, signing, ec) : "");
  }
  // exp_in is in seconds from now and may be negative: -30 gives a token that expired half a
  // minute ago, -600 one that expired ten minutes ago. iat stays at the present either way.
  Json Claims(int64_t exp_in = 300) const {
    int64_t now = NowUnix();
    return {{"iss", issuer()},     {"aud", kClient}, {"sub", "user-1"},
            {"email", "a@b.test"}, {"iat", now},     {"exp", now + exp_in}};
  }

 private:
  // Routes on the exact request target. The discovery document builds its URLs from issuer(), so
  // the server is led back here for keys and code exchange.
  FakeReply Answer(const FakeRequest& r) {
    if (r.target == "/.well-known/openid-configuration")
      return FakeReply::Json(200, "OK",
                             Json{{"issuer", issuer()},
                                  {"jwks_uri", issuer() + "/keys"},
                                  {"authorization_endpoint", issuer() + "/authorize"},
                                  {"token_endpoint", issuer() + "/token"}}
                                 .dump());
    if (r.target == "/keys") {
      Json keys = {RsaJwk(rsa(), "rsa-1"), EcJwk(ec(), "ec-1")};
      // Read on each request, so a fetch made after Rotate() sees "rsa-2" while an earlier copy
      // held by the server does not.
      if (rotated_) keys.push_back(RsaJwk(other(), "rsa-2"));
      return FakeReply::Json(200, "OK", Json{{"keys", keys}}.dump());
    }
    if (r.target == "/token" && r.method == "POST") {
      // Looks for each field in the raw form body, so these values need to be ones that form
      // encoding leaves unchanged.
      bool good = r.body.find("code=good-code") != std::string::npos &&
                  r.body.find("client_secret=shh") != std::string::npos &&
                  r.body.find("code_verifier=ver") != std::string::npos &&
                  r.body.find("grant_type=authorization_code") != std::string::npos;
      if (!good) return FakeReply::Json(400, "Bad Request", R"({"error":"invalid_grant"})");
      std::lock_guard<std::mutex> g(mu_);
      return FakeReply::Json(200, "OK", Json{{"id_token", id_token_}}.dump());
    }
    return FakeReply::Json(404, "Not Found", "{}");
  }

  Key rsa_, ec_, other_;
  std::atomic<bool> rotated_{false};
  std::mutex mu_;
  std::string id_token_;
  // Declared last so that it is built after, and destroyed before, the keys, lock and token its
  // handler reads through this.
  FakeServer server_;
};

// Ties one provider, one server process and one HTTP client together for each test. The server is
// not started on construction, because tests differ in flags and environment; each calls Serve()
// itself when it needs it.
class SignInTest : public kest::testing::TempDirTest {
 protected:
  // Starts serve with the provider; extra flags and environment as given.
  void Serve(std::vector<std::string> extra = {},
             std::map<std::string, std::string> env_extra = {{"KEST_JWT_SECRET", kSecret}}) {
    // The issuer is passed with a trailing slash although the provider and its tokens name it
    // without one, so tests that use this server also depend on the two spellings being treated as
    // equal.
    std::vector<std::string> args = {"--addr",           "127.0.0.1:0",
                                     "--store",          dir_.Sub("store"),
                                     "--tenant",         "t1",
                                     "--token",          "admin-token",
                                     "--oidc-issuer",    idp_.issuer() + "/",
                                     "--oidc-client-id", kClient};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = Env();
    env.insert(env_extra.begin(), env_extra.end());
    ASSERT_TRUE(srv_.Start(args, env)) << srv_.line();
  }

  // A failed connection is recorded as a test failure and answered with a default Response, so
  // callers can look at status and body without checking first. An empty bearer sends no
  // Authorization header at all, which is how the sign-in calls are made.
  httpc::Response Call(const std::string& method, const std::string& path,
                       const std::string& body = "", const std::string& bearer = "") {
    httpc::Request r;
    r.method = method;
    r.url = srv_.base() + path;
    r.body = body;
    if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
    r.timeout_ms = 20000;
    auto res = client_.Do(r);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.message();
    return res.ok() ? *res : httpc::Response{};
  }

  httpc::Response Verify(const std::string& id_token) {
    return Call("POST", "/v0/auth/verify", Json{{"id_token", id_token}}.dump());
  }

  // Comes before srv_ so that it is destroyed after it: the provider stays reachable for as long
  // as the server object lives.
  Provider idp_;
  kest::testing::LiveServer srv_;
  httpc::Client client_;
};

// Each row pairs a token with the status it must get, mostly by changing one thing in an otherwise
// good token, so a wrong answer points at a single check.
TEST_F(SignInTest, IdTokensTakenOrRefused) {
  Serve();
  const Json rs = {{"alg", "RS256"}, {"kid", "rsa-1"}, {"typ", "JWT"}};
  const Json es = {{"alg", "ES256"}, {"kid", "ec-1"}};
  Json good = idp_.Claims();
  // Works on a copy, so a claim changed for one row does not carry over into the next.
  auto with = [&](const char* k, Json v) {
    Json c = good;
    c[k] = std::move(v);
    return c;
  };
  std::string pem = PublicPem(idp_.rsa());
  // This token's MAC is correct for anyone who takes the published RSA key's PEM text as an HMAC
  // secret. It must be refused because a public key proves nothing about who made the MAC.
  std::string hs_head = Base64UrlEncode(Json{{"alg", "HS256"}, {"kid", "rsa-1"}}.dump()) + "." +
                        Base64UrlEncode(good.dump());
  std::string rs_good = Provider::Token(rs, good, idp_.rsa(), false);
  std::string tampered = rs_good;
  // The fifth character after the first dot lies inside the claims part, so the header and the
  // signature bytes stay as they were.
  tampered[tampered.find('.') + 5] ^= 1;  // a claim changed under a good signature
  struct {
    const char* name;
    std::string token;
    int want;
  } cases[] = {
      {"RS256", rs_good, 200},
      {"ES256", Provider::Token(es, good, idp_.ec(), true), 200},
      {"audience list", Provider::Token(rs, with("aud", {"x", kClient}), idp_.rsa(), false), 200},
      {"issuer with slash",
       Provider::Token(rs, with("iss", idp_.issuer() + "/"), idp_.rsa(), false), 200},
      {"expired within skew", Provider::Token(rs, idp_.Claims(-30), idp_.rsa(), false), 200},
      {"wrong issuer", Provider::Token(rs, with("iss", "https://evil.test"), idp_.rsa(), false),
       401},
      {"wrong audience", Provider::Token(rs, with("aud", "someone-else"), idp_.rsa(), false), 401},
      {"expired", Provider::Token(rs, idp_.Claims(-600), idp_.rsa(), false), 401},
      {"not yet valid", Provider::Token(rs, with("nbf", NowUnix() + 600), idp_.rsa(), false), 401},
      {"no subject", Provider::Token(rs, with("sub", ""), idp_.rsa(), false), 401},
      {"alg none", Provider::Token({{"alg", "none"}, {"kid", "rsa-1"}}, good, nullptr, false), 401},
      {"HS256 keyed with the public key", hs_head + "." + Base64UrlEncode(HmacSha256(pem, hs_head)),
       401},
      {"RS512", Provider::Token({{"alg", "RS512"}, {"kid", "rsa-1"}}, good, idp_.rsa(), false),
       401},
      {"ES256 naming the RSA key",
       Provider::Token({{"alg", "ES256"}, {"kid", "rsa-1"}}, good, idp_.ec(), true), 401},
      {"unknown kid", Provider::Token({{"alg", "RS256"}, {"kid", "nope"}}, good, idp_.rsa(), false),
       401},
      {"signed by another key", Provider::Token(rs, good, idp_.other(), false), 401},
      {"bad signature", tampered, 401},
      {"garbage", "not-a-jwt", 401},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
    // A refusal must not repeat the token it was sent, in an error message for instance.
    if (c.want == 401) {
      EXPECT_EQ(r.body.find(c.token), std::string::npos) << c.name;
    }
  }
  // A body without a token is the caller's mistake, not a refusal.
  EXPECT_EQ(Call("POST", "/v0/auth/verify", "{}").status, 400);
}

// Checks that a key published after the server has already verified tokens is picked up without a
// restart.
TEST_F(SignInTest, NewKeyOfTheProviderIsFetched) {
  Serve();
  const Json rs1 = {{"alg", "RS256"}, {"kid", "rsa-1"}}, rs2 = {{"alg", "RS256"}, {"kid", "rsa-2"}};
  // Makes sure the server holds the first key set before the rotation; otherwise its first fetch
  // could already contain the new key and the test would show nothing.
  ASSERT_EQ(Verify(Provider::Token(rs1, idp_.Claims(), idp_.rsa(), false)).status, 200);
  idp_.Rotate();
  // Unknown ids fetch the key set again, though not more often than every few seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kKeysRefetchGap + 500));
  auto r = Verify(Provider::Token(rs2, idp_.Claims(), idp_.other(), false));
  EXPECT_EQ(r.status, 200) << r.body;
  // The refreshed set still lists the old key, so tokens signed with it must go on working.
  EXPECT_EQ(Verify(Provider::Token(rs1, idp_.Claims(), idp_.rsa(), false)).status, 200);
}

TEST_F(SignInTest, AnsweredTokenEnrolsTheUsersDevice) {
  Serve();
  // Changes only the subject; the email stays the same for each user. The 403 at the end therefore
  // shows that a device belongs to a subject, not to an email address.
  auto signIn = [&](const std::string& sub) {
    Json c = idp_.Claims();
    c["sub"] = sub;
    auto r = Verify(Provider::Token({{"alg", "ES256"}, {"kid", "ec-1"}}, c, idp_.ec(), true));
    EXPECT_EQ(r.status, 200) << r.body;
    // Falls back to an empty object so that the value() lookups below give their defaults rather
    // than throw on a non-object.
    return ParseJson(r.body, "answer").value_or(Json::object());
  };
  Json a = signIn("user-1");
  EXPECT_EQ(a.value("token_type", ""), "Bearer");
  EXPECT_EQ(a.value("tenant", ""), "t1");
  EXPECT_EQ(a.value("user", ""), "a@b.test");
  EXPECT_GT(a.value("expires_in", 0), 0);
  const std::string enrol = R"({"device_id":"dev-1","name":"mac","platform":"linux-amd64"})";
  auto e = Call("POST", "/v0/devices", enrol, a.value("access_token", ""));
  ASSERT_EQ(e.status, 200) << e.body;
  auto device_token = ParseJson(e.body, "enrol")->value("token", "");
  ASSERT_FALSE(device_token.empty());
  // The token from enrolment, not the sign-in token, is used here, which shows it works as a
  // credential of its own.
  EXPECT_EQ(Call("GET", "/v0/whoami", "", device_token).status, 200);

  // Each sign-in answers a token of its own; the same user signing in again may enrol the device
  // again, another user may not take it.
  Json again = signIn("user-1");
  EXPECT_NE(again.value("access_token", ""), a.value("access_token", ""));
  EXPECT_EQ(Call("POST", "/v0/devices", enrol, again.value("access_token", "")).status, 200);
  Json other = signIn("user-2");
  EXPECT_EQ(Call("POST", "/v0/devices", enrol, other.value("access_token", "")).status, 403);
}

TEST_F(SignInTest, ConfigAnswersBothWays) {
  {
    // A second server without any provider flags, with its own store directory. Call() is bound to
    // srv_, so the request is put together by hand.
    kest::testing::LiveServer plain;
    ASSERT_TRUE(
        plain.Start({"--addr", "127.0.0.1:0", "--store", dir_.Sub("plain"), "--insecure"}, Env()));
    httpc::Request r;
    r.url = plain.base() + "/v0/auth/config";
    auto res = client_.Do(r);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"configured\":false}\n");
  }
  // The double space is deliberate: the scopes expected below hold three entries and no empty one
  // between them.
  Serve({"--oidc-scopes", "openid email  offline_access"});
  auto r = Call("GET", "/v0/auth/config");
  EXPECT_EQ(r.status, 200);
  // Compares parsed JSON, so key order and spacing in the answer do not matter. The issuer is
  // expected without the slash that Serve() added.
  EXPECT_EQ(ParseJson(r.body, "config").value_or(Json()),
            (Json{{"configured", true},
                  {"issuer", idp_.issuer()},
                  {"client_id", kClient},
                  {"client_id_desktop", kClient},
                  {"scopes", {"openid", "email", "offline_access"}},
                  {"flow", "public"}}));
  // Without a client secret there is no code to exchange here.
  auto x =
      Call("POST", "/v0/auth/exchange",
           R"({"code":"good-code","code_verifier":"ver","redirect_uri":"kest://auth/callback"})");
  EXPECT_EQ(x.status, 404) << x.body;
}

// Each row must stop the server at startup with a message naming the problem. The host
// "127.0.0.1.example.test" only begins like a loopback address, so a plain prefix comparison would
// wrongly let it through.
TEST_F(SignInTest, ServeRefusesAProviderItCannotTrust) {
  struct {
    std::vector<std::string> flags;
    std::string says;
  } cases[] = {
      {{"--oidc-issuer", "http://idp.example.test", "--oidc-client-id", kClient}, "https"},
      {{"--oidc-issuer", "ftp://127.0.0.1", "--oidc-client-id", kClient}, "https"},
      {{"--oidc-issuer", "http://127.0.0.1.example.test", "--oidc-client-id", kClient}, "https"},
      {{"--oidc-issuer", "https://idp.example.test"}, "go together"},
      {{"--oidc-issuer", "https://idp.example.test", "--oidc-client-id", kClient,
        "--oidc-client-secret-file", dir_.Sub("missing")},
       "client secret file"},
  };
  for (const auto& c : cases) {
    // A server that starts anyway is stopped after a while rather than hanging the test.
    std::vector<std::string> args = {"/usr/bin/timeout",
                                     "20",
                                     kest::testing::KestSyncBinary(),
                                     "serve",
                                     "--addr",
                                     "127.0.0.1:0",
                                     "--store",
                                     dir_.Sub("s"),
                                     "--insecure"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = kest::testing::RunProcess(args, Env());
    EXPECT_NE(r.exit_code, 0) << c.flags[1];
    // The exit code alone would not do: timeout also exits non-zero, with 124, when it has to stop
    // a server that kept running. The message on stderr tells a refusal from that.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.flags[1] << ": " << r.err;
  }
}

TEST_F(SignInTest, WithoutJwtSecretSignInSaysWhy) {
  Serve({}, {{"KEST_JWT_SECRET", ""}});
  // The token itself is a good one, so the 501 comes from the server's setup and not from
  // verification.
  auto r = Verify(
      Provider::Token({{"alg", "RS256"}, {"kid", "rsa-1"}}, idp_.Claims(), idp_.rsa(), false));
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.body.find("KEST_JWT_SECRET"), std::string::npos) << r.body;
}

TEST_F(SignInTest, ConfidentialFlowExchangesTheCode) {
  kest::testing::WriteAll(dir_.Sub("secret"), "shh\n");
  Serve({"--oidc-client-secret-file", dir_.Sub("secret")});
  EXPECT_NE(Call("GET", "/v0/auth/config").body.find("\"flow\":\"confidential\""),
            std::string::npos);
  // Sets what the provider's token endpoint will hand out, which must happen before the code is
  // exchanged.
  idp_.SetIdToken(
      Provider::Token({{"alg", "RS256"}, {"kid", "rsa-1"}}, idp_.Claims(), idp_.rsa(), false));
  auto body = [](const std::string& code) {
    return Json{{"code", code}, {"code_verifier", "ver"}, {"redirect_uri", "kest://auth/callback"}}
        .dump();
  };
  auto good = Call("POST", "/v0/auth/exchange", body("good-code"));
  ASSERT_EQ(good.status, 200) << good.body;
  // The token from the code exchange has to enrol a device just as one from direct verification
  // does.
  auto tok = ParseJson(good.body, "answer")->value("access_token", "");
  EXPECT_EQ(Call("POST", "/v0/devices", R"({"device_id":"dev-2","name":"pc"})", tok).status, 200);
  // The secret goes to the provider and nowhere else.
  EXPECT_EQ(good.body.find("shh"), std::string::npos);

  // The provider answers this code with 400 invalid_grant, which the server must pass on as a
  // refused sign-in, 401.
  EXPECT_EQ(Call("POST", "/v0/auth/exchange", body("used-code")).status, 401);
  // The provider's ID token is checked as at verification.
  idp_.SetIdToken(
      Provider::Token({{"alg", "RS256"}, {"kid", "rsa-1"}}, idp_.Claims(-600), idp_.rsa(), false));
  // The code is good and the provider answers 200, so only the expired ID token can cause this
  // 401.
  EXPECT_EQ(Call("POST", "/v0/auth/exchange", body("good-code")).status, 401);
  // Without a verifier and redirect address the request is incomplete, so it gets 400 rather than
  // the 401 of a refused sign-in.
  EXPECT_EQ(Call("POST", "/v0/auth/exchange", R"({"code":"good-code"})").status, 400);
}

}  // namespace
}  // namespace kest::server
