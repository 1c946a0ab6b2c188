/*
 * Builds a short-lived two-level X.509 chain in memory with OpenSSL and hands it out as PEM text.
 * The authority comes first, because the server certificate takes its issuer name and signature
 * from it. Both go through one builder, where a null issuer selects the self-signed authority
 * form. A failed check throws std::runtime_error, and the unique_ptr owners free what was made so
 * far.
 */
#include "testsupport/TestCertificateAuthority.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ardvex::testsupport {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" key identifier is computed from the subject's public key, so cert must already hold
  // its key here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a slightly slow clock; the certificate expires 24 hours from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be set before being copied as
  // issuer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signed last, as the signature covers every field above. X509_sign returns the signature's
  // size, hence > 0.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  return std::string(data, size_t(size));
}

}  // namespace

TestCertificateAuthority TestCertificateAuthority::make() {
  // Every authority has the same name, so serials run on across calls: 1 and 2, then 3 and 4.
  static long serial = 1;
  Key caKey = makeKey();
  Cert ca = makeCertificate(caKey.get(), "Test Authority", nullptr, nullptr, serial++);
  Key serverKey = makeKey();
  Cert server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), serial++);
  TestCertificateAuthority out;
  out.caCertificatePEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.serverCertificatePEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.serverKeyPEM =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

const TestCertificateAuthority& TestCertificateAuthority::shared() {
  // If make() throws, the static stays uninitialised and the next call tries again.
  static const TestCertificateAuthority made = make();
  return made;
}

}  // namespace ardvex::testsupport
