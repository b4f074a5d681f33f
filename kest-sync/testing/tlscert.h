// Self-signed certificates for tests that serve HTTPS on loopback.
#pragma once

#include <string>

#include "base/result.h"

namespace kest::testing {

struct TlsCert {
  std::string cert_file;  // PEM certificate; also the CA file a client trusts it with
  std::string key_file;   // PEM private key
};

// Makes a fresh key and a self-signed certificate valid for 127.0.0.1, ::1 and "localhost" for a
// day, and writes them to dir/<name>.crt and dir/<name>.key. Each call makes a new key, so two
// certificates never trust each other.
Result<TlsCert> MakeSelfSignedCert(const std::string& dir, const std::string& name = "server");

}  // namespace kest::testing
