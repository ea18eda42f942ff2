/*
 * Builds an in-memory PKI for TLS tests with OpenSSL: a self-signed CA with a P-256 key, and
 * server identities it signs for the given host names, returned as PEM text. OpenSSL objects are
 * held in unique_ptrs bound to their free functions. A failing call throws runtime_error prefixed
 * with "test certificate: ". The trusted and untrusted CAs are function-local statics, each with
 * its own independent key.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace kelmo::testing {

namespace {

// The free function is a template argument, so each pointer type carries its deleter without
// storing it.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are set so that "hash" can read the subject's public key and
  // "keyid:always" can read the issuer's key identifier. For this reason, the public key and the
  // subject key identifier must exist before these extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension is freed afterwards.
  check(X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "allocation");
  // The value 2 selects X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16-byte serial positive as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from one hour ago to one day ahead, which absorbs small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  // For a self-signed certificate the authority key identifier is taken from the certificate's own
  // subject key identifier, which is why that identifier is added first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // The certificate is returned unsigned; callers add their remaining extensions and sign last,
  // because changing a certificate after signing would invalidate the signature.
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied into the string before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PEM, with no cipher and no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr key;
  CertPtr certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) {
  // The Keys are assigned to keys_ only after every step has succeeded, and copies of the CA share
  // that one key pair.
  auto keys = std::make_shared<Keys>();
  keys->key = new_key();
  keys->certificate = new_certificate(keys->key.get(), name, nullptr);
  X509* cert = keys->certificate.get();
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(cert, keys->key.get(), EVP_sha256()) > 0, "signing");
  certificate_pem_ = to_pem(cert);
  keys_ = std::move(keys);
}

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& host_names) const {
  // The first host name also becomes the subject CN.
  check(!host_names.empty(), "a server certificate needs a host name");
  KeyPtr key = new_key();
  X509* ca = keys_->certificate.get();
  CertPtr cert = new_certificate(key.get(), host_names.front(), ca);
  std::string alt_names;
  for (const auto& host : host_names) {
    boost::system::error_code not_address;
    boost::asio::ip::make_address(host, not_address);
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (not_address ? "DNS:" : "IP:") + host;
  }
  add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca, NID_subject_alt_name, alt_names);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
  return TlsIdentity{.certificate_pem = to_pem(cert.get()), .private_key_pem = to_pem(key.get())};
}

const TestCertificateAuthority& trusted_test_ca() {
  // The CA is built once on first use, thread-safely, so every test in the process shares the same
  // key.
  static const TestCertificateAuthority ca("kelmo test CA");
  return ca;
}

const TestCertificateAuthority& untrusted_test_ca() {
  static const TestCertificateAuthority ca("kelmo untrusted test CA");
  return ca;
}

}  // namespace kelmo::testing
