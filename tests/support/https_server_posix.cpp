#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/https_server.h"

namespace qvx::test {

namespace {

void openssl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<std::string> full = {"-c", "cd \"$0\" && exec openssl \"$@\"", cwd.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto r = platform::runProcess({"sh", full, std::nullopt, std::chrono::seconds(60)});
  if (r.outcome != platform::ProcessOutcome::Exited || r.exitCode != 0)
    throw std::runtime_error("openssl " + args[0] + " failed: " + r.out);
}

void makeCa(const std::filesystem::path& dir, const std::string& name) {
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
           name + ".pem", "-days", "3650", "-subj", "/CN=Quorvex " + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          dir);
}

}  // namespace

HttpsTestServer::HttpsTestServer(int port) {
  auto dir = dir_.path();
  makeCa(dir, "ca");
  makeCa(dir, "other-ca");
  std::ofstream(dir / "server.ext")
      << "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
         "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
           "-subj", "/CN=localhost"},
          dir);
  openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-out", "server.pem", "-days", "3650", "-extfile", "server.ext"},
          dir);
  openssl({"x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"}, dir);
  setRoutes(Json::object());

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
    std::string portText = std::to_string(port);
    ::execlp("python3", "python3", QVX_HTTPS_SERVER_PY, cert.c_str(), key.c_str(), dir.c_str(),
             portText.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    if (auto text = platform::readFile(dir / "port")) port_ = std::atoi(text->c_str());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port_ == 0)
    throw std::runtime_error(port ? "the HTTPS test server could not listen on port " +
                                        std::to_string(port)
                                  : std::string("the HTTPS test server did not start"));
}

HttpsTestServer::~HttpsTestServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsTestServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsTestServer::setRoutes(const Json& routes) const {
  Status written = platform::writeFileAtomic(dir_ / "routes.json", dumpCompact(routes), false);
  if (!written) throw std::runtime_error("routes.json could not be written: " + written.error());
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::vector<std::string> out;
  std::ifstream log(dir_ / "requests.log");
  for (std::string line; std::getline(log, line);) out.push_back(line);
  return out;
}

TrustScope::TrustScope(const std::filesystem::path& caPem) {
  auto old = platform::getEnv("SSL_CERT_FILE");
  hadOld_ = old.has_value();
  old_ = old.value_or("");
  platform::setEnv("SSL_CERT_FILE", caPem.string());
}

TrustScope::~TrustScope() {
  if (hadOld_)
    platform::setEnv("SSL_CERT_FILE", old_);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace qvx::test
