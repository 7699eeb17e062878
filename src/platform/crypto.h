#pragma once
// Hashes, HMAC and randomness: OpenSSL on Linux, BCrypt on Windows.
#include <string>
#include <string_view>

namespace qvx::platform {

// SHA-256 of data, 32 raw bytes.
std::string sha256(std::string_view data);

// HMAC-SHA256 of data keyed with key, 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// n bytes from the system's cryptographic random source. Throws std::runtime_error when
// the source fails (a token or nonce must never be predictable), as the hashes do when the
// system's provider fails: the request that met it gets the internal-error reply.
std::string randomBytes(size_t n);

}  // namespace qvx::platform
