#pragma once
// The publisher's side of self-update for tests (Linux only): an RSA key that signs
// builds with openssl, and the build files and signatures a download server offers.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace qvx::test {

class UpdateSigner {
 public:
  // A new 2048-bit key.
  UpdateSigner();
  // The key in a PEM file (the one a test build was made with).
  explicit UpdateSigner(const std::filesystem::path& pem);

  // The public key as builds carry it: base64 of its DER SubjectPublicKeyInfo.
  std::string publicKeyText() const;
  // The signature of data ("openssl dgst -sha256 -sign"), as lower-case hexadecimal.
  std::string signHex(std::string_view data) const;

 private:
  TempDir dir_;
  std::filesystem::path pem_;
};

// A stand-in for a build of the agent, as a shell script padded to size bytes: it prints
// version for "--version" and, for "--self-replace", writes its arguments and working
// directory, one per line, to record (when given).
std::string fakeBuild(const std::string& version, const std::filesystem::path& record = {},
                      size_t size = 70000);

}  // namespace qvx::test
