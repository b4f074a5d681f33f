// The server's TLS context from a PEM certificate chain and key, with errors that name the file
// and what is wrong with it. Internal to the HTTP server (httpd/server.cpp).
#pragma once

#include <utility>  // before asio's awaitable.hpp with Boost 1.74 and g++ 12

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/result.h"

namespace kest::httpd::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The reason of a failed OpenSSL call in words; the thread's error queue is emptied after.
inline std::string OpenSslReason(const error_code& ec) {
  std::string reason;
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    // "error:0A080009:SSL routines::PEM lib": the last field is the reason.
    reason = buf;
    size_t colon = reason.rfind(':');
    if (colon != std::string::npos) reason = reason.substr(colon + 1);
  }
  if (reason.empty()) reason = ec.message();
  ERR_clear_error();
  return reason;
}

// A file that cannot be opened gets the system's reason; OpenSSL's would only say "system lib".
inline Status Readable(const std::string& what, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return SysErr("tls: " + what + " " + path + ": " + std::strerror(errno), errno);
  std::fclose(f);
  return Ok();
}

inline Result<asio::ssl::context> TlsContext(const std::string& cert, const std::string& key) {
  if (cert.empty() || key.empty())
    return Err(ErrorCode::kInvalid, "tls: a certificate file and a key file are both needed");
  KEST_TRY(Readable("certificate file", cert));
  KEST_TRY(Readable("key file", key));
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec)
    return Err(ErrorCode::kInvalid, "tls: certificate file " + cert +
                                        ": not a usable PEM certificate (" + OpenSslReason(ec) +
                                        ")");
  // Also checks that the key belongs to the certificate.
  ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    return Err(ErrorCode::kInvalid,
               "tls: key file " + key + ": not the key of the certificate in " + cert);
  }
  if (ec)
    return Err(ErrorCode::kInvalid, "tls: key file " + key + ": not a usable PEM private key (" +
                                        OpenSslReason(ec) + ")");
  return ctx;
}

}  // namespace kest::httpd::detail
