#include "platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qvx::platform {

namespace {

constexpr ULONG kChunk = 0x40000000;

// A failure is thrown, not fatal: the request that met it gets the internal-error reply
// and the service goes on.
[[noreturn]] void fail(const char* what, NTSTATUS status) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed: 0x%08lx", what, static_cast<unsigned long>(status));
  throw std::runtime_error(text);
}

PUCHAR bytes(const char* p) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(p));
}

// An open SHA-256 provider, plain or HMAC, and the size of its hash objects. Each is
// opened once and shared by all threads: a provider handle may be used concurrently,
// and every digest gets its own hash object. A provider that cannot be opened ends the
// process, like any other failure of the system's hash functions.
class HashProvider {
 public:
  explicit HashProvider(bool hmac) : hmac_(hmac) {
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                              hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptOpenAlgorithmProvider", st);
    ULONG got = 0;
    st = BCryptGetProperty(alg_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength_),
                           sizeof objectLength_, &got, 0);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptGetProperty(ObjectLength)", st);
  }
  ~HashProvider() { BCryptCloseAlgorithmProvider(alg_, 0); }
  HashProvider(const HashProvider&) = delete;
  HashProvider& operator=(const HashProvider&) = delete;

  // The 32-byte digest of data; key is the HMAC key (ignored by a plain provider).
  std::string digest(std::string_view key, std::string_view data) const {
    // Windows 7 wants the caller to supply the hash object's memory.
    std::vector<UCHAR> object(objectLength_);
    // An empty HMAC key still needs a valid pointer.
    UCHAR none = 0;
    PUCHAR secret = hmac_ ? (key.empty() ? &none : bytes(key.data())) : nullptr;
    ULONG secretLength = hmac_ ? static_cast<ULONG>(key.size()) : 0;
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS st =
        BCryptCreateHash(alg_, &hash, object.data(), objectLength_, secret, secretLength, 0);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptCreateHash", st);
    struct Destroy {
      BCRYPT_HASH_HANDLE h;
      ~Destroy() { BCryptDestroyHash(h); }
    } destroy{hash};
    for (size_t done = 0; done < data.size();) {
      ULONG chunk = data.size() - done > kChunk ? kChunk : static_cast<ULONG>(data.size() - done);
      st = BCryptHashData(hash, bytes(data.data() + done), chunk, 0);
      if (!BCRYPT_SUCCESS(st)) fail("BCryptHashData", st);
      done += chunk;
    }
    std::string out(32, '\0');
    st = BCryptFinishHash(hash, bytes(out.data()), 32, 0);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptFinishHash", st);
    return out;
  }

 private:
  bool hmac_;
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  DWORD objectLength_ = 0;
};

}  // namespace

std::string sha256(std::string_view data) {
  static const HashProvider provider(false);
  return provider.digest({}, data);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  static const HashProvider provider(true);
  return provider.digest(key, data);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t done = 0; done < n;) {
    ULONG chunk = n - done > kChunk ? kChunk : static_cast<ULONG>(n - done);
    NTSTATUS st =
        BCryptGenRandom(nullptr, bytes(out.data() + done), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) fail("BCryptGenRandom", st);
    done += chunk;
  }
  return out;
}

}  // namespace qvx::platform
