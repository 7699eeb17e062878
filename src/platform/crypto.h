#pragma once
// Hashes, HMAC, randomness and signature checks: OpenSSL on Linux, BCrypt on Windows.
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qvx::platform {

// SHA-256 of data, 32 raw bytes.
std::string sha256(std::string_view data);

// HMAC-SHA256 of data keyed with key, 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// n bytes from the system's cryptographic random source. Throws std::runtime_error when
// the source fails (a token or nonce must never be predictable), as the hashes do when the
// system's provider fails: the request that met it gets the internal-error reply.
std::string randomBytes(size_t n);

// A public key read from the DER form of a SubjectPublicKeyInfo (RFC 5280). Copies share
// one key; it may be used from several threads at once.
class PublicKey {
 public:
  // Fails with the system's text when the DER cannot be read; a key of another algorithm
  // than RSA is read, and isRsa() then says so.
  static Result<PublicKey> fromSubjectPublicKeyInfo(std::string_view der);

  bool isRsa() const;
  // The RSA modulus in bytes (its bit length rounded up); 0 for other keys.
  size_t modulusBytes() const;
  // Whether signature is an RSASSA-PKCS1-v1_5 signature (RFC 8017) of the SHA-256 digest
  // (32 bytes); false for other keys.
  bool verifySha256(std::string_view digest, std::string_view signature) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qvx::platform
