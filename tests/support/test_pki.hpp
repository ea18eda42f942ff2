#pragma once
// Certificates made at test time with OpenSSL: nothing is checked in. EC P-256 keys, SHA-256
// signatures, a day of validity.

#include <memory>
#include <string>
#include <vector>

namespace kelmo::testing {

// A certificate with its private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name);

  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }

  // A server certificate for the given host names; an entry that is an IP address becomes an IP
  // subject alternative name, any other a DNS name.
  [[nodiscard]] TlsIdentity issue(const std::vector<std::string>& host_names) const;

 private:
  struct Keys;
  std::shared_ptr<const Keys> keys_;
  std::string certificate_pem_;
};

// The CA that test clients trust; made once per process.
const TestCertificateAuthority& trusted_test_ca();
// A CA that no test client trusts; made once per process.
const TestCertificateAuthority& untrusted_test_ca();

}  // namespace kelmo::testing
