#pragma once
// A real HTTPS server on loopback for one test (Linux only): a test CA and a server
// certificate for localhost and 127.0.0.1 made with openssl, and tests/tools/
// https_server.py answering from a routes table and recording every request target.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/json.h"

namespace qvx::test {

class HttpsTestServer {
 public:
  // On the given loopback port (a free one for 0), for clients made to ask a fixed origin.
  explicit HttpsTestServer(int port = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  int port() const { return port_; }
  // Answers for request targets: {"status", "body", "bodyFile", "delay", "stall",
  // "chunked", "headers"}; unlisted targets get 404.
  void setRoutes(const Json& routes) const;
  // The request targets received so far, in order.
  std::vector<std::string> requests() const;
  // The test CA, to be trusted by the client under test.
  std::filesystem::path caPem() const { return dir_ / "ca.pem"; }
  std::filesystem::path caDer() const { return dir_ / "ca.der"; }
  // Another CA that signed nothing of this server.
  std::filesystem::path otherCaPem() const { return dir_ / "other-ca.pem"; }

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// Trusts the server's CA in this process's OpenSSL (SSL_CERT_FILE) for the life of the
// object.
class TrustScope {
 public:
  explicit TrustScope(const std::filesystem::path& caPem);
  ~TrustScope();

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace qvx::test
