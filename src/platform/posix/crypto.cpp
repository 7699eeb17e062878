#include "platform/crypto.h"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace qvx::platform {

namespace {

// The algorithms are looked up once: an implicit lookup on every call costs more than
// hashing a request line.
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("SHA-256 unavailable");
  return md;
}

// A context with its digest set, copied for every HMAC: setting the digest by name on
// each call would look the algorithm up again every time.
const EVP_MAC_CTX* hmacSha256Template() {
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  if (!ctx) throw std::runtime_error("HMAC unavailable");
  return ctx;
}

// An empty key is a key too: the pointer must not be null, or the last key is reused.
const unsigned char* keyBytes(std::string_view key) {
  static const unsigned char kNoKey = 0;
  return key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
}

// The context of the last key used on this thread, keyed: every request is checked with the
// same token, and keying a context costs as much as the rest of a request's HMAC.
class KeyedHmac {
 public:
  KeyedHmac() = default;
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() { forget(); }

  const EVP_MAC_CTX* forKey(std::string_view key) {
    if (ctx_ && key == key_) return ctx_;
    forget();
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmacSha256Template());
    if (!ctx || EVP_MAC_init(ctx, keyBytes(key), key.size(), nullptr) != 1) {
      EVP_MAC_CTX_free(ctx);
      throw std::runtime_error("HMAC failed");
    }
    ctx_ = ctx;
    key_.assign(key);
    return ctx_;
  }

 private:
  void forget() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, sha256Md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  thread_local KeyedHmac keyed;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed.forKey(key));
  if (!ctx) throw std::runtime_error("HMAC failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  bool ok =
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, md, &len, sizeof md) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

struct PublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

Result<PublicKey> PublicKey::fromSubjectPublicKeyInfo(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) {
    const char* why = ERR_reason_error_string(ERR_get_error());
    return Error{why ? why : "not a SubjectPublicKeyInfo"};
  }
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return Error{"trailing data after the SubjectPublicKeyInfo"};
  PublicKey out;
  out.impl_ = std::move(impl);
  return out;
}

bool PublicKey::isRsa() const {
  return EVP_PKEY_base_id(impl_->key) == EVP_PKEY_RSA;
}

size_t PublicKey::modulusBytes() const {
  return isRsa() ? static_cast<size_t>(EVP_PKEY_get_bits(impl_->key) + 7) / 8 : 0;
}

bool PublicKey::verifySha256(std::string_view digest, std::string_view signature) const {
  if (!isRsa()) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  if (!ctx) return false;
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                            digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace qvx::platform
