// Certificates for loopback TLS tests, made with the openssl command in a
// temporary folder: CAs, server certificates for 127.0.0.1 and client
// certificates. And a one-shot HTTPS client on libcurl.
//
//   TestPki pki;
//   pki.MakeCa("ca");
//   pki.MakeCert("server", "ca", /*server=*/true);   // server.crt, server.key
//   HttpsResult r = HttpsPost(url, {.ca = pki.Path("ca.crt")});
#ifndef ORVANE_TESTS_SUPPORT_TEST_PKI_H_
#define ORVANE_TESTS_SUPPORT_TEST_PKI_H_

#include <string>

namespace orvane::testing {

class TestPki {
 public:
  TestPki();   // makes the folder
  ~TestPki();  // removes it
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // <name>.key and a self-signed <name>.crt. Throws when openssl fails.
  void MakeCa(const std::string& name);
  // <name>.key and <name>.crt signed by the CA <ca>: for 127.0.0.1 when
  // `server` (which may serve as a client certificate too), else a client
  // certificate only. Throws when openssl fails.
  void MakeCert(const std::string& name, const std::string& ca, bool server);
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct HttpsOptions {
  std::string ca{};         // the CA file the server must be signed by
  std::string cert{}, key{};  // a client certificate, when set
  std::string token{};      // sent as the access-token header, when set
  std::string body = "{}";  // POSTed
};

struct HttpsResult {
  int curl_code = -1;  // 0: an exchange took place
  std::string error;
  long status = 0;
  std::string body;
};

// One POST over a new connection, the server's certificate verified.
HttpsResult HttpsPost(const std::string& url, const HttpsOptions& options);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_TEST_PKI_H_
