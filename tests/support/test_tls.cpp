/*
 * Generates throwaway P-256 certificate authorities and CA-signed server certificates with OpenSSL
 * and returns them as PEM text. Every OpenSSL object is held in a unique_ptr whose deleter calls
 * the matching free function. Each failing call goes through check, which throws with the queued
 * OpenSSL error. writePemFile stores the results with owner-only permissions.
 */
#include "tests/support/test_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vz::testtls {
namespace {

// Wraps a free function as a stateless deleter type, so each alias below names its free function
// in its type.
template <auto fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    fn(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

[[noreturn]] void fail(const char* what) {
  char detail[256] = "";
  // Takes the earliest queued OpenSSL error and clears the rest, so a later failure does not
  // report a stale reason.
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error(std::string("test TLS: ") + what + ": " + detail);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

KeyPtr newKey() {
  // Makes an EC key on the P-256 curve; a null result means generation failed.
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "key encoding");
  return bioText(bio.get());
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert), "certificate encoding");
  return bioText(bio.get());
}

CertPtr parseCert(const std::string& pem) {
  // BIO_new_mem_buf reads the string in place without copying, so pem must outlive the BIO, which
  // it does within this call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(cert != nullptr, "CA certificate parse");
  return cert;
}

KeyPtr parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(key != nullptr, "CA key parse");
  return key;
}

// A certificate with a random serial, the subject's CN and the validity window; the caller adds
// extensions and signs.
CertPtr newCert(EVP_PKEY* key, const std::string& commonName, Validity validity) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  // Version value 2 means X.509 v3, which the extensions added later require.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");

  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 8-byte big-endian serial positive when it is encoded as an
  // ASN.1 INTEGER.
  serial[0] &= 0x7f;  // a positive serial
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");

  // X509_gmtime_adj takes both counts as seconds relative to now, so a negative notBefore
  // backdates the start.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.notBefore.count()) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.notAfter.count()),
        "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context names the issuer, so keyid:always can copy the issuer's key identifier, and the
  // subject, so hash can derive the subject's own identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

void addSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  NamesPtr sans(sk_GENERAL_NAME_new_null());
  check(sans != nullptr, "subjectAltName");
  for (const auto& name : names) {
    unsigned char ip[16];
    int ipLength = 0;
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
      ipLength = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
      ipLength = 16;
    }
    GENERAL_NAME* entry = GENERAL_NAME_new();
    check(entry != nullptr, "subjectAltName");
    if (ipLength > 0) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      check(octets && ASN1_OCTET_STRING_set(octets, ip, ipLength), "subjectAltName");
      // set0 hands ownership of the octets to the entry.
      GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
    } else {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      check(text && ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())),
            "subjectAltName");
      GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    }
    // The stack now owns the entry, and NamesPtr frees the stack together with its entries.
    sk_GENERAL_NAME_push(sans.get(), entry);
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, sans.get(), 0, 0) == 1, "subjectAltName");
}

}  // namespace

PemIdentity makeCertificateAuthority(const std::string& commonName, Validity validity) {
  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), commonName, validity);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  // Critical CA:TRUE together with keyCertSign lets verifiers accept the certificates this CA
  // signs.
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier must exist before the authority one, which copies it from the
  // issuer, here the certificate itself.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
  return {certPem(cert.get()), keyPem(key.get())};
}

namespace {

PemIdentity signServerCertificate(const PemIdentity& ca, const std::vector<std::string>& names,
                                  Validity validity, bool withSubjectAltNames) {
  CertPtr caCert = parseCert(ca.certificatePem);
  KeyPtr caKey = parseKey(ca.privateKeyPem);

  KeyPtr key = newKey();
  // The first name becomes the CN. makeServerCertificate rejects an empty list, and
  // makeCommonNameOnlyCertificate always passes exactly one name.
  CertPtr cert = newCert(key.get(), names.front(), validity);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1, "issuer");
  // Marks the certificate as a leaf for server authentication, so it cannot sign further
  // certificates.
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  if (withSubjectAltNames) addSubjectAltNames(cert.get(), names);
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "server signature");
  return {certPem(cert.get()), keyPem(key.get())};
}

}  // namespace

PemIdentity makeServerCertificate(const PemIdentity& ca, const std::vector<std::string>& names,
                                  Validity validity) {
  if (names.empty()) throw std::invalid_argument("test TLS: a server certificate needs a name");
  return signServerCertificate(ca, names, validity, true);
}

PemIdentity makeCommonNameOnlyCertificate(const PemIdentity& ca, const std::string& host) {
  return signServerCertificate(ca, {host}, {}, false);
}

void writePemFile(const std::filesystem::path& path, const std::string& pem) {
  // Mode 0600 keeps the private key readable only by the owner, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("test TLS: cannot create " + path.string());
  // The mode of open() applies only to a new file; an existing one is narrowed as well.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t written = 0;
  // write may return fewer bytes than asked, so this loops until all are written; a zero or
  // negative result stops the loop with failure.
  while (ok && written < pem.size()) {
    const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // close runs even after a failed write, so the descriptor is always released, and a failed close
  // also counts as failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok) throw std::runtime_error("test TLS: cannot write " + path.string());
}

}  // namespace vz::testtls
