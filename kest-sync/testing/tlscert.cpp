/*
 * Builds a P-256 key and an X.509 certificate signed with that same key, then writes both as PEM
 * files. The certificate is put together in memory first, so a failure while building it leaves no
 * files. AddExt and WritePem turn failures into error results, and the smart pointers free the
 * OpenSSL objects on every return path.
 */
#include "testing/tlscert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace kest::testing {

namespace {

// The free function is part of the deleter's type, so each pointer is made from the raw object
// alone.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error OpenSslError(const std::string& what) {
  // Reports the oldest queued error, then empties the queue so that leftovers do not turn up in
  // the message of a later failure.
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Err(ErrorCode::kInternal, "self-signed certificate: " + what + ": " + buf);
}

Status AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate. The "hash" value is computed from its public key,
  // so the key must be set before that extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its object and frees it.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError(value);
  return Ok();
}

template <typename WriteFn>
Status WritePem(const std::string& path, WriteFn write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return SysErr("self-signed certificate: " + path, errno);
  bool ok = write(f);
  // fclose flushes buffered data and may be where a full disk shows, so its result counts; it runs
  // even when write failed.
  bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return OpenSslError("write " + path);
  return Ok();
}

}  // namespace

Result<TlsCert> MakeSelfSignedCert(const std::string& dir, const std::string& name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("key");
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial: clients may cache what they saw under an issuer and serial.
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  KEST_TRY(AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  KEST_TRY(AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  KEST_TRY(AddExt(cert.get(), NID_ext_key_usage, "serverAuth"));
  KEST_TRY(AddExt(cert.get(), NID_subject_key_identifier, "hash"));
  KEST_TRY(AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
  // The signature covers the fields and extensions set above, so signing comes after them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslError("sign");

  TlsCert out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  KEST_TRY(WritePem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }));
  KEST_TRY(WritePem(out.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }));
  return out;
}

}  // namespace kest::testing
