#include "tests/support/test_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vz::testtls {
namespace {

std::unique_ptr<X509, decltype(&X509_free)> parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

// Verifies `leaf` against `ca` as a TLS client would, with strict X.509 checks, and returns
// OpenSSL's verdict (X509_V_OK when trusted).
int verify(const PemIdentity& ca, const PemIdentity& leaf, const std::string& name) {
  auto caCert = parse(ca.certificatePem);
  auto leafCert = parse(leaf.certificatePem);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), caCert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leafCert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // An IP literal is checked against the IP names, anything else against the DNS names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestTLS, ServerCertificateVerifiesOnlyForItsNamesUnderItsCA) {
  const PemIdentity ca = makeCertificateAuthority();
  const PemIdentity server =
      makeServerCertificate(ca, {"api.example.test", "id.example.test", "127.0.0.1", "::1"});
  const PemIdentity otherCA = makeCertificateAuthority("Other CA");

  struct Row {
    const char* name;
    const PemIdentity* trusted;
    const char* host;
    int expected;
  } rows[] = {
      {"first DNS name", &ca, "api.example.test", X509_V_OK},
      {"second DNS name", &ca, "id.example.test", X509_V_OK},
      {"IPv4 literal", &ca, "127.0.0.1", X509_V_OK},
      {"IPv6 literal", &ca, "::1", X509_V_OK},
      {"other host", &ca, "www.example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"other IP", &ca, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"other CA", &otherCA, "api.example.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verify(*row.trusted, server, row.host), row.expected) << row.name;
  }
  EXPECT_NE(server.privateKeyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(TestTLS, ValidityWindowInThePastGivesAnExpiredCertificate) {
  const PemIdentity ca = makeCertificateAuthority();
  const PemIdentity expired = makeServerCertificate(
      ca, {"api.example.test"}, {-std::chrono::hours(48), -std::chrono::hours(24)});
  EXPECT_EQ(verify(ca, expired, "api.example.test"), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(TestTLS, RejectsAnEmptyNameListAndAnUnreadableCA) {
  const PemIdentity ca = makeCertificateAuthority();
  EXPECT_THROW(makeServerCertificate(ca, {}), std::invalid_argument);
  EXPECT_THROW(makeServerCertificate({"not a certificate", ca.privateKeyPem}, {"a.test"}),
               std::runtime_error);
}

TEST(TestTLS, WritesPemFilesReadableOnlyByTheOwner) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vz-test-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "key.pem";
  writePemFile(path, "old contents that are longer than the new ones\n");
  writePemFile(path, "pem\n");
  std::stringstream contents;
  contents << std::ifstream(path).rdbuf();
  EXPECT_EQ(contents.str(), "pem\n");
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THROW(writePemFile(dir / "missing" / "x.pem", "pem"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vz::testtls
