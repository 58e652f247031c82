/*
 * Builds a throwaway set of certificates with OpenSSL: a P-256 key each for two self-signed CAs
 * and one for the server, then five leaf certificates that all carry that one server key, written
 * as PEM files into a fresh mkdtemp folder whose paths TestCerts records. Any failure returns at
 * once with the error and a null result; the partly filled TestCerts is then destroyed, and its
 * destructor removes whatever folder was already made.
 */
#include "peer/test_certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testcerts {

namespace {

constexpr long kDay = 24L * 60 * 60;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest queued error and clears the rest, so a later call does not report a stale
// reason.
std::string opensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return what + ": " + (reason != nullptr ? reason : "unknown error");
}

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

struct CertPlan {
  std::string commonName;
  std::string subjectAltName;  // empty: none
  bool isCa = false;
  // By default a certificate is valid now, with a day of margin before and thirty days after.
  long notBeforeOffset = -kDay;  // seconds from now
  long notAfterOffset = 30 * kDay;
};

// Signs with `issuerKey` under `issuer`; without an issuer the certificate
// signs itself.
MaybeError makeCert(const CertPlan& plan, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, Cert& out) {
  Cert cert(X509_new());
  if (!cert) return makeError(opensslError("X509_new"));
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // A random 64-bit serial, so the five leaves signed by one CA are not likely to share a serial
  // number.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return makeError(opensslError("serial number"));
  }
  // Offsets are seconds from now: the expired plan runs from two days ago to one day ago, the
  // not-yet-valid one from one to two days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), plan.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), plan.notAfterOffset);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvel tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(plan.commonName.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key, which
  // makes both CAs and the self-signed leaf roots.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject set here are what the key identifier extensions are computed from.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) -> MaybeError {
    // Builds the extension from OpenSSL's configuration syntax; X509_add_ext stores its own copy,
    // so the one made here is freed.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return makeError(opensslError("extension " + value));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    return std::nullopt;
  };
  // Each step runs only if every earlier one succeeded, so the first failure is the one returned.
  MaybeError error;
  if (plan.isCa) {
    error = add(NID_basic_constraints, "critical,CA:TRUE");
    if (!error) error = add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    error = add(NID_basic_constraints, "critical,CA:FALSE");
    if (!error) error = add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (!error) error = add(NID_ext_key_usage, "serverAuth");
  }
  if (!error) error = add(NID_subject_key_identifier, "hash");
  // Only issued certificates get an authority key identifier; "always" turns a missing issuer key
  // id into an error instead of leaving it out.
  if (!error && issuer != nullptr) error = add(NID_authority_key_identifier, "keyid:always");
  if (!error && !plan.subjectAltName.empty()) error = add(NID_subject_alt_name, plan.subjectAltName);
  if (error) return error;

  // The issuer's key signs when there is one; otherwise the certificate is signed with its own
  // key.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return makeError(opensslError("X509_sign"));
  }
  out = std::move(cert);
  return std::nullopt;
}

MaybeError writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return makeError("cannot create " + path);
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok ? MaybeError{} : makeError(opensslError("write " + path));
}

MaybeError writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return makeError("cannot create " + path);
  // Written unencrypted, with no cipher and no passphrase, so a server can load it without a
  // prompt.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok ? MaybeError{} : makeError(opensslError("write " + path));
}

// Covers the name and both loopback addresses, so a client that checks any of the three accepts
// the certificate.
const char* const kLocalhostNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

TestCerts::~TestCerts() {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::pair<std::unique_ptr<TestCerts>, MaybeError> makeTestCerts() {
  auto certs = std::make_unique<TestCerts>();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvel-certs-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {nullptr, makeError("cannot create a folder from " + pattern)};
  certs->dir = pattern;
  const std::string& dir = certs->dir;

  Key caKey = newKey();
  Key otherCaKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !otherCaKey || !serverKey) return {nullptr, makeError(opensslError("key generation"))};

  Cert ca;
  Cert otherCa;
  if (auto e = makeCert({"Quorvel test CA", "", true}, caKey.get(), nullptr, nullptr, ca)) return {nullptr, e};
  if (auto e = makeCert({"Quorvel other CA", "", true}, otherCaKey.get(), nullptr, nullptr, otherCa)) {
    return {nullptr, e};
  }

  struct Leaf {
    CertFiles* files;
    std::string stem;
    CertPlan plan;
    bool selfSigned;
  };
  // All five leaves share serverKey; only the plan and the signer differ between them.
  const Leaf leaves[] = {
      {&certs->localhost, "localhost", {"localhost", kLocalhostNames}, false},
      {&certs->expired, "expired", {"localhost", kLocalhostNames, false, -2 * kDay, -kDay}, false},
      {&certs->notYetValid, "not-yet-valid", {"localhost", kLocalhostNames, false, kDay, 2 * kDay}, false},
      {&certs->otherHost, "other-host", {"other-host.test", "DNS:other-host.test"}, false},
      {&certs->selfSigned, "self-signed", {"localhost", kLocalhostNames}, true},
  };

  if (auto e = writeCert(dir + "/ca.pem", ca.get())) return {nullptr, e};
  if (auto e = writeCert(dir + "/other-ca.pem", otherCa.get())) return {nullptr, e};
  certs->caFile = dir + "/ca.pem";
  certs->otherCaFile = dir + "/other-ca.pem";

  for (const Leaf& leaf : leaves) {
    Cert cert;
    // A self-signed leaf passes no issuer, so makeCert signs it with serverKey and adds no
    // authority key identifier.
    X509* issuer = leaf.selfSigned ? nullptr : ca.get();
    EVP_PKEY* issuerKey = leaf.selfSigned ? nullptr : caKey.get();
    if (auto e = makeCert(leaf.plan, serverKey.get(), issuer, issuerKey, cert)) return {nullptr, e};
    leaf.files->cert = dir + "/" + leaf.stem + ".pem";
    leaf.files->key = dir + "/" + leaf.stem + "-key.pem";
    if (auto e = writeCert(leaf.files->cert, cert.get())) return {nullptr, e};
    if (auto e = writeKey(leaf.files->key, serverKey.get())) return {nullptr, e};
  }
  return {std::move(certs), std::nullopt};
}

}  // namespace testcerts
