// Self-update's signature check: the key text a build carries, the signature text beside
// a download and the verification of bytes. A decoded signature has the modulus length
// asked for and reads back from its hexadecimal and base64 forms; white space in a
// signature text changes nothing; under a known key only its own signature of its own
// message passes.
#include <string>

#include "fuzz_support.h"
#include "update/signature.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace qvx;

namespace {

// An RSA-2048 key made with openssl and its signature of kMessage
// ("openssl dgst -sha256 -sign"), as in tests/unit/update_test.cpp.
constexpr const char* kKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA4EL0BnjJEfHhwaskljfgi0m/"
    "WRhIc8V8nIp8o4QzcAV0Ehr83gM9cZvArBUzXD2Gf0JM8FDqy6KosExWqS9b6Ja/hOlbtDkZ2xoad1ko/"
    "AlKHDC3iVPGBwkZTAdB8QzsO+dEt8iNSWNYrcw+0s8ym1Wc7twI+s+cFLriIkRiMNDskcbOR9+"
    "5VfIyO+5pDSb12EvmYaEoNiK3gQfu+V3iOqCBxPcoBsEldwmYmcjBmv50GU4M77TSNhC+"
    "XMg5qxhQMqZHyrfnaA8hbgzUOFdQc9mYbLki2JazxvmrIsqGQVYiww0PNxpAzVQ68C5O7Cpslc+"
    "czLbPmmJNa2mJpCsOKwIDAQAB";
constexpr const char* kMessage = "Quorvex build under test";
constexpr const char* kSigHex =
    "591136296f15dac847c828c12621929910c0bd952a1231aa36da2455f74321b8bbf51713579c570272cc4f285fe2"
    "439a54a3455a88568c1bd9b2a1a4ffdfb979e3294e8570f647b1566da6eb32bc76bb6ca1fec6f78acd5f2d4c30fd"
    "1ce43eef6f152ccc7a3db998c9441357b6c4669fdc345ea8b1a762c93ea168ae73e9687dd67afa265f126ceb570c"
    "d2811e17ab296ea59ad84284e57a175e859b414aed3fee622f6d6a44bfb7db81a134a98533dd42d0c0c32dab8494"
    "23a3c1f36982a12ea44b478abb895c2b1d6d41e086411ca591c2f455fdb756e419ffe9b49805aa88c60e265fcfbc"
    "b6cfe10fd0032a9adcc8ab2d6d4ff04947074401c93e2dc3f4b7";

const Result<platform::PublicKey>& knownKey() {
  static const Result<platform::PublicKey> key = [] {
    auto k = parseUpdateKey(kKey);
    FUZZ_CHECK(k.ok() && k.value().modulusBytes() == 256);
    return k;
  }();
  return key;
}

// The text with blanks and tabs before it and CR LF after every 7 bytes.
std::string spread(std::string_view text) {
  std::string out = " \t";
  for (size_t i = 0; i < text.size(); i += 7) out.append(text.substr(i, 7)).append("\r\n");
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void checkSignatureText(std::string_view text, size_t modulusBytes) {
  auto sig = decodeSignatureText(text, modulusBytes);
  auto spreadOut = decodeSignatureText(spread(text), modulusBytes);
  FUZZ_CHECK(sig.ok() == spreadOut.ok());
  FUZZ_CHECK(sig.ok() ? spreadOut.value() == sig.value() : spreadOut.error() == sig.error());
  if (!sig) return;
  FUZZ_CHECK(sig.value().size() == modulusBytes);
  for (const std::string& form : {toHex(sig.value()), upper(toHex(sig.value())),
                                  base64Encode(sig.value()), spread(base64Encode(sig.value()))}) {
    auto back = decodeSignatureText(form, modulusBytes);
    FUZZ_CHECK(back.ok() && back.value() == sig.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  const auto& known = knownKey();

  auto key = parseUpdateKey(text);
  if (key) {
    FUZZ_CHECK(key.value().isRsa() && key.value().modulusBytes() > 0);
    auto again = parseUpdateKey("\r\n " + std::string(text) + "\t\n");
    FUZZ_CHECK(again.ok() && again.value().modulusBytes() == key.value().modulusBytes());
    checkSignatureText(text, key.value().modulusBytes());
    // The known signature has 256 bytes: a key of another length cannot accept it.
    if (verifySignature(key, kMessage, kSigHex).ok()) FUZZ_CHECK(key.value().modulusBytes() == 256);
  } else {
    FUZZ_CHECK(verifySignature(key, kMessage, kSigHex).error() == key.error());
  }
  // A text is not a signature of itself, under any key.
  FUZZ_CHECK(!verifySignature(key, text, text).ok());
  FUZZ_CHECK(!verifySignature(known, text, text).ok());

  checkSignatureText(text, 256);
  checkSignatureText(text, size / 2);

  // The known key passes its own signature of its own message and nothing else.
  FUZZ_CHECK(verifySignature(known, text, kSigHex).ok() == (text == kMessage));
  auto sig = decodeSignatureText(text, 256);
  FUZZ_CHECK(verifySignature(known, kMessage, text).ok() ==
             (sig.ok() && sig.value() == fromHex(kSigHex).value()));
  return 0;
}
