#include "update/signature.h"

#include "settings/version.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/hex.h"
#include "util/text.h"

namespace qvx {

Result<platform::PublicKey> parseUpdateKey(std::string_view text) {
  auto der = base64Decode(trimSpace(text));
  if (!der) return Error{"内嵌公钥 base64 解不开: invalid base64 text"};
  auto key = platform::PublicKey::fromSubjectPublicKeyInfo(*der);
  if (!key) return Error{"内嵌公钥解析失败: " + key.error()};
  if (!key.value().isRsa()) return Error{"内嵌公钥不是 RSA"};
  return key;
}

const Result<platform::PublicKey>& getUpdatePubKey() {
  static const Result<platform::PublicKey> key = parseUpdateKey(updatePublicKey);
  return key;
}

Result<std::string> decodeSignatureText(std::string_view text, size_t modulusBytes) {
  std::string compact;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact += c;
  if (compact.empty()) return Error{"签名文件为空"};
  std::optional<std::string> sig;
  if (compact.size() == 2 * modulusBytes) sig = fromHex(compact);
  if (!sig) sig = base64Decode(compact);
  if (!sig) return Error{"签名解码失败(不是合法 base64/hex)"};
  if (sig->size() != modulusBytes)
    return Error{strf("签名长度不对(%d 字节, 应为 %d)", sig->size(), modulusBytes)};
  return std::move(*sig);
}

Status verifySignature(const Result<platform::PublicKey>& key, std::string_view bytes,
                       std::string_view text) {
  if (!key) return Error{key.error()};
  auto sig = decodeSignatureText(text, key.value().modulusBytes());
  if (!sig) return Error{sig.error()};
  if (!key.value().verifySha256(platform::sha256(bytes), sig.value()))
    return Error{"签名校验不通过(文件可能被篡改或不匹配)"};
  return {};
}

Status verifyUpdateSig(std::string_view bytes, std::string_view text) {
  return verifySignature(getUpdatePubKey(), bytes, text);
}

}  // namespace qvx
