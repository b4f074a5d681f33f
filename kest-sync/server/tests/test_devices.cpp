// The JWT check, the device registry's clocked behaviour and the guards, in process.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "httpd/httpd.h"
#include "server/server.h"
#include "testing/testing.h"
#include "transport/folder.h"

namespace kest::server {
namespace {

// The signature is computed over the encoded header and claims exactly as they are sent, so a case
// can carry a wrong header or wrong claims under a signature that still matches. That lets it get
// past the signature check and reach the later one it is meant for.
std::string Jwt(const std::string& header, const std::string& claims, const std::string& secret) {
  std::string a = Base64UrlEncode(header), b = Base64UrlEncode(claims);
  return a + "." + b + "." + Base64UrlEncode(HmacSha256(secret, a + "." + b));
}

// Several tokens break more than one rule, and the expected message shows which check answers
// first. The claims with issuer "Kest" and exp 5 are both wrongly issued and long expired, yet the
// answer is "bad issuer".
TEST(VerifyKestJWT, ChecksInOrder) {
  const std::string s = "sec";
  const int64_t now = 1000000;
  std::string good = "{\"iss\":\"kest\",\"tenant\":\"t\",\"exp\":" + std::to_string(now) + "}";
  std::string h = Base64UrlEncode("{\"alg\":\"HS256\"}");
  std::string p = Base64UrlEncode(good);
  std::string sig = Base64UrlEncode(HmacSha256(s, h + "." + p));
  // The expiry cases pin a 60-second leeway: with now at 1000000, an exp of 999940 still passes
  // and 999939 is expired. Dropping the first character of the signature leaves text that still
  // decodes, so that case fails as "bad signature" and not as an encoding error.
  struct {
    std::string token, secret, want;
  } cases[] = {
      {Jwt("{\"alg\":\"HS256\"}", good, s), "", "jwt auth disabled"},
      {"a.b", s, "malformed jwt"},
      {"a.b.c.d", s, "malformed jwt"},
      {"!!." + p + "." + sig, s, "bad header encoding"},
      {h + "=." + p + "." + sig, s, "bad header encoding"},
      {Base64UrlEncode("nope") + "." + p + "." + sig, s, "unsupported alg"},
      {Jwt("{\"alg\":\"none\"}", good, s), s, "unsupported alg"},
      {Jwt("{\"alg\":\"HS512\"}", good, s), s, "unsupported alg"},
      {h + "." + p + ".!!", s, "bad signature encoding"},
      {h + "." + p + "." + sig.substr(1), s, "bad signature"},
      {Jwt("{\"alg\":\"HS256\"}", good, "other"), s, "bad signature"},
      {h + ".!!." + Base64UrlEncode(HmacSha256(s, h + ".!!")), s, "bad payload encoding"},
      {Jwt("{\"alg\":\"HS256\"}", "[1]", s), s, "bad claims"},
      {Jwt("{\"alg\":\"HS256\"}", "{\"exp\":\"soon\"}", s), s, "bad claims"},
      {Jwt("{\"alg\":\"HS256\"}", "{\"iss\":\"Kest\",\"exp\":5}", s), s, "bad issuer"},
      {Jwt("{\"alg\":\"HS256\"}", "{\"iss\":\"kest\"}", s), s, "missing exp"},
      {Jwt("{\"alg\":\"HS256\"}", "{\"iss\":\"kest\",\"exp\":" + std::to_string(now - 61) + "}", s),
       s, "token expired"},
      {Jwt("{\"alg\":\"HS256\"}", "{\"iss\":\"kest\",\"exp\":" + std::to_string(now - 60) + "}", s),
       s, ""},
      {Jwt("{\"alg\":\"HS256\",\"typ\":\"whatever\"}", good, s), s, ""},
  };
  for (const auto& c : cases) {
    auto r = verifyKestJWT(c.token, c.secret, now);
    // An accepted token has an empty message, so this one comparison covers both refusals and
    // successes.
    EXPECT_EQ(r.message(), c.want) << c.token;
  }
}

TEST(DeviceStore, TouchWritesAtMostEvery30Seconds) {
  kest::testing::TempDir d;
  DeviceStore ds(d.path());
  int64_t clock = 1000;
  // The lambda holds the clock by reference, so each assignment to it below moves the store's time
  // without any waiting.
  ds.now = [&] { return clock; };
  DeviceFields f;
  f.device_id = "dev";
  f.name = "n";
  ASSERT_TRUE(ds.EnrollWithNewToken("t", f).ok());
  // Ten seconds after the enrolment at 1000 a touch is dropped and last_seen stays 1000. At 1030
  // exactly 30 seconds have passed, which is enough for the new time to be stored.
  clock = 1010;
  ds.Touch("t", "dev");
  EXPECT_EQ((*ds.Get("t", "dev"))->last_seen, 1000);
  clock = 1030;
  ds.Touch("t", "dev");
  EXPECT_EQ((*ds.Get("t", "dev"))->last_seen, 1030);
  ds.Touch("t", "../dev");  // invalid ids do nothing
  auto invalid = ds.Get("t", "../dev");
  // An id that could not be a file name is answered like an unknown device: the lookup succeeds
  // and holds no value.
  ASSERT_TRUE(invalid.ok());
  EXPECT_FALSE(invalid->has_value());

  // Stored form: two-space indentation, the record's key order, no token in the view.
  std::string text = kest::testing::ReadAll(ds.file("t", "dev"));
  // The 22 characters are the brace and newline (2), the indentation (2), the quoted key (11), the
  // colon and space (2) and the quoted value (5).
  EXPECT_EQ(text.substr(0, 22), "{\n  \"device_id\": \"dev\"");
  EXPECT_LT(text.find("\"status\""), text.find("\"created\""));
  EXPECT_FALSE(deviceView(**ds.Get("t", "dev")).contains("token_hash"));
}

// Tokens resolve to active devices only, also through a kept snapshot of the registry, and a
// change (a revocation, a new token) takes effect at the next lookup.
TEST(DeviceStore, ByTokenFindsActiveDevicesOnly) {
  kest::testing::TempDir d;
  DeviceStore ds(d.path());
  std::map<std::string, std::string> token;
  for (const char* id : {"dev1", "dev2", "dev3"}) {
    DeviceFields f;
    f.device_id = id;
    auto r = ds.EnrollWithNewToken("t", f);
    ASSERT_TRUE(r.ok()) << r.message();
    token[id] = r->first;
  }
  // Old enough that the registry counts as still: the lookups below use a kept snapshot.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // This has to follow the enrolments, because adding their files to the directory sets its
  // modification time to the present again.
  ASSERT_EQ(::utimensat(AT_FDCWD, ds.dir("t").c_str(), past, 0), 0);
  // Reduces a lookup to a device id, with "" for a token that matches nothing. A lookup that fails
  // outright also gives "", but it is recorded as a test failure first, so the two cannot be
  // confused.
  auto who = [&](const std::string& tok) -> std::string {
    auto dev = ds.ByToken("t", tok);
    EXPECT_TRUE(dev.ok()) << dev.message();
    return dev.ok() && dev->has_value() ? (*dev)->device_id : "";
  };
  EXPECT_EQ(who(token["dev1"]), "dev1");
  EXPECT_EQ(who(token["dev3"]), "dev3");
  EXPECT_EQ(who("not-a-token"), "");
  EXPECT_EQ(who(""), "");

  // Both changes come after the lookups above have used the registry, so an outdated snapshot
  // would show up here as dev2 or the old dev3 token still resolving.
  ASSERT_TRUE(ds.Revoke("t", "dev2").ok());
  DeviceFields f;
  f.device_id = "dev3";
  // Enrolling an existing id again replaces its token: the old dev3 token stops resolving and only
  // the new one does, while dev1 is unaffected.
  auto again = ds.EnrollWithNewToken("t", f);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(who(token["dev2"]), "");
  EXPECT_EQ(who(token["dev3"]), "");
  EXPECT_EQ(who(again->first), "dev3");
  EXPECT_EQ(who(token["dev1"]), "dev1");
}

TEST(Guards, PrincipalsAndRefusals) {
  kest::testing::TempDir d;
  Server s;
  s.Store = std::make_shared<transport::Folder>(d.path(), RealFileSystem());
  s.Devices = std::make_shared<DeviceStore>(d.path());
  s.Token = "admintoken";
  s.Tenant = "t";
  DeviceFields f;
  f.device_id = "dev";
  auto tok = s.Devices->EnrollWithNewToken("t", f);
  ASSERT_TRUE(tok.ok());
  auto router = s.Handler();
  // The wrong admin token differs from the right one only in its last character, so a comparison
  // of length or prefix would let it through. The "%2e%2e" project shows that names are judged
  // after unescaping, as "..".
  struct {
    std::string method, path, auth;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v0/health", "", 200, "ok"},
      {"GET", "/v0/whoami", "Bearer admintoken", 200,
       "{\"admin\":true,\"scopes\":[\"sync\"],\"tenant\":\"t\"}\n"},
      {"GET", "/v0/whoami", "Bearer " + tok->first, 200,
       "{\"admin\":false,\"device_id\":\"dev\",\"scopes\":[\"sync\"],\"tenant\":\"t\"}\n"},
      {"GET", "/v0/whoami", "Bearer admintokex", 401,
       "{\"error\":\"Unauthorized\",\"message\":\"unauthorized\"}\n"},
      {"DELETE", "/v0/devices/other", "Bearer " + tok->first, 403,
       "{\"error\":\"Forbidden\",\"message\":\"a device may only revoke itself\"}\n"},
      {"DELETE", "/v0/devices/dev", "", 401,
       "{\"error\":\"Unauthorized\",\"message\":\"unauthorized\"}\n"},
      {"GET", "/v0/projects/%2e%2e/sessions", "Bearer admintoken", 400,
       "{\"error\":\"Bad Request\",\"message\":\"invalid name\"}\n"},
  };
  for (const auto& c : cases) {
    httpd::Headers hs;
    // An empty auth sends no Authorization header at all, which is a different request from one
    // with an empty value.
    if (!c.auth.empty()) hs.Set("Authorization", c.auth);
    auto t = httpd::NewRequest(c.method, c.path, "", hs);
    httpd::ResponseRecorder w;
    router->Serve(t->req, w);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path << " " << c.auth;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
  // Without a pairing store and registry the routes say so.
  Server bare;
  // Devices and Pairing stay unset here. The requests below carry no credentials either, and still
  // get 501 rather than 401.
  bare.Store = s.Store;
  bare.Tenant = "t";
  auto r2 = bare.Handler();
  // The first element spells out the tuple type because the list's element type is deduced from
  // it; the bare braces after it then convert to that type.
  for (auto [method, path, want] : {std::tuple<std::string, std::string, std::string>{
                                        "POST", "/v0/pairing", "pairing disabled"},
                                    {"POST", "/v0/devices", "device registry disabled"},
                                    {"DELETE", "/v0/devices/x", "device registry disabled"}}) {
    auto t = httpd::NewRequest(method, path, "{}");
    httpd::ResponseRecorder w;
    r2->Serve(t->req, w);
    EXPECT_EQ(w.status(), 501) << path;
    EXPECT_EQ(w.body(), "{\"error\":\"Not Implemented\",\"message\":\"" + want + "\"}\n");
  }
}

TEST(FailureLimiter, WindowPerKeyAndBoundedMemory) {
  int64_t now = 1000;
  // Three failures block a key for 60 seconds, and at most two keys are remembered.
  FailureLimiter lim(3, 60, 2, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    // Asked before each failure is recorded, so zero, one and two earlier failures all still let
    // the key through; only the third blocks it.
    EXPECT_EQ(lim.RetryAfter("a"), 0) << i;
    lim.Failed("a");
  }
  EXPECT_EQ(lim.RetryAfter("a"), 60);
  // At 1059 one second of the window is left, and at 1060 the key is free again.
  now += 59;
  EXPECT_EQ(lim.RetryAfter("a"), 1);
  now += 1;
  EXPECT_EQ(lim.RetryAfter("a"), 0);
  // The window starts again: two more failures are not yet enough.
  lim.Failed("a");
  lim.Failed("a");
  EXPECT_EQ(lim.RetryAfter("a"), 0);
  lim.Failed("a");
  EXPECT_EQ(lim.RetryAfter("a"), 60);
  // Past two addresses the least recently failed one is forgotten.
  lim.Failed("b");
  lim.Failed("c");
  // Forgetting "a" also lifts its block: it had 60 seconds to wait before "b" and "c" took the two
  // places.
  EXPECT_EQ(lim.size(), 2u);
  EXPECT_EQ(lim.RetryAfter("a"), 0);
}

TEST(FailureLimiter, CodeFailuresAreCountedPerClientAddress) {
  kest::testing::TempDir d;
  Server s;
  s.Store = std::make_shared<transport::Folder>(d.path(), RealFileSystem());
  s.Devices = std::make_shared<DeviceStore>(d.path());
  s.Pairing = std::make_shared<PairingStore>(d.path());
  s.Token = "admintoken";
  s.Tenant = "t";
  int64_t now = 5000;
  // The limits are the server's own constants; only the clock is replaced, so that a whole window
  // can pass at once.
  s.CodeFailures =
      std::make_shared<FailureLimiter>(kPairingFailuresPerWindow, kPairingFailureWindow,
                                       kPairingLimiterAddresses, [&] { return now; });
  auto router = s.Handler();
  // No pairing code was ever minted in this store, so each attempt that gets as far as the code
  // check fails with 401. A blocked address gets 429 instead, with the seconds left in
  // Retry-After.
  auto attempt = [&](const std::string& addr) {
    auto t =
        httpd::NewRequest("POST", "/v0/devices", "{\"device_id\":\"d\",\"code\":\"ABCD-EFGH\"}");
    t->req.remote_addr = addr;
    httpd::ResponseRecorder w;
    router->Serve(t->req, w);
    return std::make_pair(w.status(), w.header().Get("Retry-After"));
  };
  // Each attempt comes from a new port, yet all of them count towards the one address.
  for (int i = 0; i < kPairingFailuresPerWindow; ++i)
    EXPECT_EQ(attempt("10.0.0.1:" + std::to_string(4000 + i)).first, 401) << i;
  // The port does not make another client.
  EXPECT_EQ(attempt("10.0.0.1:5999"), std::make_pair(429, std::to_string(kPairingFailureWindow)));
  // Other addresses have counts of their own, and the bracketed IPv6 form is accepted as a client
  // address too.
  EXPECT_EQ(attempt("10.0.0.2:4000").first, 401);
  EXPECT_EQ(attempt("[::1]:4000").first, 401);
  // One second before the window ends the address is still refused, with a Retry-After of 1. A
  // second later the code is checked again, and the answer returns to 401.
  now += kPairingFailureWindow - 1;
  EXPECT_EQ(attempt("10.0.0.1:4000"), std::make_pair(429, std::string("1")));
  now += 1;
  EXPECT_EQ(attempt("10.0.0.1:4000").first, 401);
}

}  // namespace
}  // namespace kest::server
