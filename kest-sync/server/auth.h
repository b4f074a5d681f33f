// Signing users in with an OpenID identity provider: the provider's ID token, checked against the
// keys it publishes, is traded for a short-lived enrolment JWT of this server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kest::server {

struct SignInConfig {
  std::string issuer;         // as the provider names itself in its tokens
  std::string client_id;      // the audience its ID tokens must carry
  std::string client_secret;  // empty: the desktop exchanges codes itself (public flow)
  std::vector<std::string> scopes = {"openid", "email", "profile"};
  std::string ca_file;  // PEM certificates the provider is checked against; empty = system store
};

// The claims of a verified ID token that the sign-in uses.
struct IdClaims {
  std::string iss, sub, user;  // user: email, else preferred_username, else name, else sub
  int64_t exp = 0;
};

// A public key of the provider, parsed once from its JWK.
struct PublicKey;

// The provider's ID tokens accepted within this much clock difference.
inline constexpr int64_t kIdTokenSkew = 60;
// How long an enrolment JWT minted at sign-in lives.
inline constexpr int64_t kSignInTokenLifetime = 600;
// The least time between two fetches of the provider's keys forced by an unknown key id, and the
// age after which the keys are fetched again anyway.
inline constexpr int64_t kKeysRefetchGap = 5;
inline constexpr int64_t kKeysMaxAge = 3600;

class SignIn {
 public:
  SignIn(SignInConfig cfg, std::function<int64_t()> now);
  ~SignIn();
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  const SignInConfig& config() const { return cfg_; }
  // "confidential" when this server holds the client secret and exchanges codes, else "public".
  std::string flow() const { return cfg_.client_secret.empty() ? "public" : "confidential"; }

  // The claims of an ID token of this provider for this client. kUnauthorized with the reason
  // when the token is refused; kUnreachable when the provider's keys cannot be had.
  Result<IdClaims> Verify(const std::string& id_token);
  // Trades an authorization code at the provider's token endpoint (with the client secret) and
  // verifies the ID token it answers.
  Result<IdClaims> Exchange(const std::string& code, const std::string& verifier,
                            const std::string& redirect_uri);

 private:
  Result<Json> discovery();
  // The key of that id ("" for a token without one); refetches the key set when it is unknown.
  Result<std::shared_ptr<PublicKey>> key(const std::string& kid, const std::string& kty);
  Status fetchKeys();
  Result<Json> getJson(const std::string& url);
  int64_t Now() const;

  SignInConfig cfg_;
  std::function<int64_t()> now_;
  std::mutex mu_;  // guards everything below
  Json discovery_;
  std::map<std::string, std::shared_ptr<PublicKey>> keys_;  // by "kid"
  int64_t keys_fetched_ = 0;
  bool keys_ever_ = false;
};

// The enrolment JWT this server accepts at POST /v0/devices for a signed-in user (HS256 with
// secret, issuer "kest"): tenant, a subject naming the provider's user, a fresh id, iat = now and
// an expiry kSignInTokenLifetime later.
std::string MintSignInToken(const IdClaims& c, const std::string& tenant, const std::string& secret,
                            int64_t now);

// The subject an enrolment JWT carries for a provider's user: its issuer and subject together, so
// two providers' users never meet.
std::string SignInSubject(const IdClaims& c);

// Reads a secret from a file, trimmed of surrounding white space; the error names the file only.
Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace kest::server
