// Throwaway TLS identities for tests and the simulated service: a certificate authority and
// server certificates it signs, all as PEM text, made fresh with OpenSSL on every call.
//
// Typical use:
//   auto ca = vz::testtls::makeCertificateAuthority();
//   auto server = vz::testtls::makeServerCertificate(ca, {"api.example.test", "127.0.0.1"});
//   vz::testtls::writePemFile(dir / "ca.pem", ca.certificatePem);
// then serve with server.certificatePem / server.privateKeyPem and trust ca.certificatePem.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::testtls {

// A certificate and its private key, both PEM ("-----BEGIN CERTIFICATE-----", and a PKCS#8
// "-----BEGIN PRIVATE KEY-----"). Keys are ECDSA P-256: quick to make, accepted by OpenSSL and
// libcurl alike.
struct PemIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

// When a certificate is valid, relative to the moment it is made. The defaults give a
// certificate that is valid now; a window wholly in the past gives an expired one.
struct Validity {
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
};

// A self-signed CA (basicConstraints CA:TRUE, keyCertSign) that nothing else trusts.
PemIdentity makeCertificateAuthority(const std::string& commonName = "VudedareZOR Test CA",
                                     Validity validity = {});

// A server certificate signed by `ca` for `names`. Each name that parses as an IPv4 or IPv6
// literal becomes an IP subjectAltName, every other name a DNS one; the first name is also the
// subject's common name. Throws std::invalid_argument for an empty list and std::runtime_error
// when OpenSSL fails (including a `ca` whose PEM does not parse).
PemIdentity makeServerCertificate(const PemIdentity& ca, const std::vector<std::string>& names,
                                  Validity validity = {});

// A server certificate signed by `ca` that names `host` only in its subject's common name, with
// no subjectAltName at all: a client must not take it as a certificate for `host`.
PemIdentity makeCommonNameOnlyCertificate(const PemIdentity& ca, const std::string& host);

// Writes `pem` to `path`, replacing it, readable only by the owner (a key may be in it).
// Throws std::runtime_error when the file cannot be written.
void writePemFile(const std::filesystem::path& path, const std::string& pem);

}  // namespace vz::testtls
