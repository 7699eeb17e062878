#include <stdexcept>

#include "platform/files.h"
#include "platform/process.h"
#include "support/update_signer.h"
#include "util/base64.h"
#include "util/hex.h"

namespace qvx::test {

namespace {

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-c", "exec openssl \"$@\"", "openssl"};
  full.insert(full.end(), args.begin(), args.end());
  platform::ProcessSpec launch{"sh", full, std::nullopt, std::chrono::seconds(60)};
  launch.mergeStderr = false;
  auto r = platform::runProcess(launch);
  if (r.outcome != platform::ProcessOutcome::Exited || r.exitCode != 0)
    throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
  return r.out;
}

}  // namespace

UpdateSigner::UpdateSigner() : pem_(dir_ / "update-key.pem") {
  openssl(
      {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem_.string()});
}

UpdateSigner::UpdateSigner(const std::filesystem::path& pem) : pem_(pem) {}

std::string UpdateSigner::publicKeyText() const {
  return base64Encode(openssl({"pkey", "-in", pem_.string(), "-pubout", "-outform", "DER"}));
}

std::string UpdateSigner::signHex(std::string_view data) const {
  auto in = dir_ / "signed.bin";
  if (!platform::writeFileAtomic(in, data, false))
    throw std::runtime_error("cannot write " + in.string());
  return toHex(openssl({"dgst", "-sha256", "-sign", pem_.string(), in.string()}));
}

std::string fakeBuild(const std::string& version, const std::filesystem::path& record,
                      size_t size) {
  std::string script = "#!/bin/sh\ncase \"$1\" in\n  --version) echo '" + version + "' ;;\n";
  if (!record.empty())
    script += "  --self-replace) { printf '%s\\n' \"$@\"; pwd; } > '" + record.string() + "' ;;\n";
  script += "esac\nexit 0\n";
  while (script.size() < size) script += "# padding to the size of a real build\n";
  script.resize(size - 1);
  return script + "\n";
}

}  // namespace qvx::test
