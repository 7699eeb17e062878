#pragma once
// Verification of a downloaded build against the signing key built into this one: an
// RSASSA-PKCS1-v1_5 signature with SHA-256 of the exact bytes, written as hexadecimal or
// base64 text.
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "util/result.h"

namespace qvx {

// A key as builds carry it (base64 of a DER SubjectPublicKeyInfo), which must be RSA.
Result<platform::PublicKey> parseUpdateKey(std::string_view text);

// This build's key, parsed on first use; the key or the error stays for the life of the
// process. Safe to call from several threads.
const Result<platform::PublicKey>& getUpdatePubKey();

// The signature a signature text holds for a key of modulusBytes: blanks, tabs and line
// ends anywhere are ignored; exactly twice modulusBytes characters are read as
// hexadecimal when they are, anything else as base64; the result must be modulusBytes
// long.
Result<std::string> decodeSignatureText(std::string_view text, size_t modulusBytes);

// Whether text is a valid signature of bytes under key (or the key's parse error).
Status verifySignature(const Result<platform::PublicKey>& key, std::string_view bytes,
                       std::string_view text);

// verifySignature with this build's key.
Status verifyUpdateSig(std::string_view bytes, std::string_view text);

}  // namespace qvx
