#pragma once
// Certificates made at test time in a temporary folder: a test CA, a good
// server certificate for "localhost", and the bad ones a client must refuse.
// Tests trust the CA by pointing SSL_CERT_FILE at `caFile`.

#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace testcerts {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, unencrypted
};

struct TestCerts {
  TestCerts() = default;
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  ~TestCerts();  // removes the folder and everything in it

  std::string dir;
  std::string caFile;       // the test CA
  std::string otherCaFile;  // a CA that issued none of the certificates below
  CertFiles localhost;      // DNS:localhost, IP:127.0.0.1, IP:::1; issued by the CA; valid now
  CertFiles expired;        // as localhost, but its validity ended yesterday
  CertFiles notYetValid;    // as localhost, but valid from tomorrow
  CertFiles otherHost;      // issued by the CA for another host name only
  CertFiles selfSigned;     // for localhost, signed by its own key
};

// Makes every file in a new folder under $TMPDIR (or /tmp).
std::pair<std::unique_ptr<TestCerts>, MaybeError> makeTestCerts();

}  // namespace testcerts
