#include "platform/crypto.h"

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/win32/win.h"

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

struct PublicKey::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;  // RSA keys only
  size_t modulusBytes = 0;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
  }
};

Result<PublicKey> PublicKey::fromSubjectPublicKeyInfo(std::string_view der) {
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(
          X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return Error{"CryptDecodeObjectEx: " + win::errorText(GetLastError())};
  struct Free {
    void* p;
    ~Free() { LocalFree(p); }
  } freeInfo{info};
  auto impl = std::make_shared<Impl>();
  if (info->Algorithm.pszObjId && std::string_view(info->Algorithm.pszObjId) == szOID_RSA_RSA) {
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, 0, nullptr, &impl->key))
      return Error{"CryptImportPublicKeyInfoEx2: " + win::errorText(GetLastError())};
    // The key's properties cannot be asked for under Wine; its exported form tells the
    // modulus length everywhere.
    ULONG blobSize = 0;
    NTSTATUS st =
        BCryptExportKey(impl->key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &blobSize, 0);
    std::vector<UCHAR> blob(blobSize);
    if (BCRYPT_SUCCESS(st))
      st = BCryptExportKey(impl->key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), blobSize,
                           &blobSize, 0);
    if (!BCRYPT_SUCCESS(st) || blobSize < sizeof(BCRYPT_RSAKEY_BLOB))
      return Error{"BCryptExportKey failed"};
    impl->modulusBytes = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data())->cbModulus;
  }
  PublicKey out;
  out.impl_ = std::move(impl);
  return out;
}

bool PublicKey::isRsa() const {
  return impl_->key != nullptr;
}

size_t PublicKey::modulusBytes() const {
  return impl_->modulusBytes;
}

bool PublicKey::verifySha256(std::string_view digest, std::string_view signature) const {
  if (!impl_->key) return false;
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  return BCRYPT_SUCCESS(BCryptVerifySignature(
      impl_->key, &padding, bytes(digest.data()), static_cast<ULONG>(digest.size()),
      bytes(signature.data()), static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1));
}

}  // namespace qvx::platform
