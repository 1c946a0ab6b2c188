#pragma once

#include <string>

namespace ardvex::testsupport {

// A certificate authority made at test time, and a server certificate it
// signed for 127.0.0.1 (in the subject alternative names as an IP address
// and as "localhost"). Everything in PEM. Each instance is new: a client
// that trusts one does not trust another.
struct TestCertificateAuthority {
  std::string caCertificatePEM;
  std::string serverCertificatePEM;
  std::string serverKeyPEM;

  static TestCertificateAuthority make();
  // One made on first use for the whole program (key generation is slow
  // under the sanitizers). First used on the test thread.
  static const TestCertificateAuthority& shared();
};

}  // namespace ardvex::testsupport
