// TLS on the executor's port and to the admin, over loopback, with CAs and
// certificates made by the test: HTTPS served, plain HTTP closed, mutual TLS
// refusing foreign clients, a renewed certificate picked up (and a broken
// one not), keys with a passphrase refused without waiting for input, an
// https admin trusted through its CA only, and the executor
// end to end with a client certificate and its token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_client.h"
#include "http/http_server.h"
#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/test_pki.h"
#include "support/sync.h"
#include "http/tls_credentials.h"

namespace orvane::testing {
namespace {

using internal::HttpServer;
using internal::HttpServerConfig;
using internal::ReplyWriter;
using internal::Result;
using internal::RouteRequest;
using internal::StatusCode;
using internal::TlsCredentials;
using internal::TlsFiles;

// How often the reloading test's server looks at its files again.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// Standard input replaced by a pipe that nobody writes to or closes, for as
// long as it lives: what a program started from a shell script or a
// supervisor may have. A read of standard input waits until Release (or the
// end of the scope), which sends end of file. The end of file that stdio
// keeps from an earlier test is cleared, so that each test meets a pipe
// that waits, whatever ran before it.
class OpenStdin {
 public:
  OpenStdin() {
    saved_ = ::dup(0);
    if (saved_ < 0 || ::pipe(fds_) != 0 || ::dup2(fds_[0], 0) < 0) {
      throw std::runtime_error("cannot replace standard input");
    }
    std::clearerr(stdin);
  }
  ~OpenStdin() {
    Release();
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(fds_[0]);
    std::clearerr(stdin);
  }
  OpenStdin(const OpenStdin&) = delete;
  OpenStdin& operator=(const OpenStdin&) = delete;
  // Ends the wait of whoever reads it.
  void Release() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

// `key` encrypted with a passphrase, written to `out`: "pkcs8" gives an
// ENCRYPTED PRIVATE KEY block, "traditional" an EC key with a Proc-Type
// header; OpenSSL reads both through the passphrase callback.
void EncryptKey(const std::string& key, const std::string& form, const std::string& out) {
  const std::string command =
      (form == "pkcs8" ? "openssl pkey" : "openssl ec") + std::string(" -in ") + key +
      " -aes256 -passout pass:secret -out " + out + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string EncryptedLine(const std::string& key) {
  return "TLS: the key " + key + " is encrypted: a key with a passphrase is not supported";
}

// Two CAs, a server certificate from the first, a client certificate from
// each: made once for the whole file, as openssl takes a while.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeCa("ca");
    pki_->MakeCa("other-ca");
    pki_->MakeCert("server", "ca", true);
    pki_->MakeCert("server-other", "other-ca", true);
    pki_->MakeCert("client", "ca", false);
    pki_->MakeCert("stranger", "other-ca", false);
    EncryptKey(pki_->Path("server.key"), "pkcs8", pki_->Path("server-pkcs8.key"));
    EncryptKey(pki_->Path("server.key"), "traditional", pki_->Path("server-trad.key"));
    EncryptKey(pki_->Path("server-other.key"), "pkcs8", pki_->Path("server-other-pkcs8.key"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static std::string P(const std::string& file) { return pki_->Path(file); }

  // An echo server on TLS with `files`; errors logged to errors_.
  std::unique_ptr<HttpServer> Serve(TlsFiles files) {
    Result<std::shared_ptr<TlsCredentials>> tls =
        TlsCredentials::Load(std::move(files), [this](std::string_view m) { Logged(m); });
    EXPECT_TRUE(tls.ok()) << tls.status();
    HttpServerConfig config;
    config.address = "127.0.0.1:0";
    if (tls.ok()) config.tls = *tls;
    config.fallback = [](ReplyWriter& w, const RouteRequest& r) { w.Write("echo:" + r.body); };
    config.log_error = [this](std::string_view m) { Logged(m); };
    auto server = std::make_unique<HttpServer>(std::move(config));
    EXPECT_FALSE(server->Start());
    return server;
  }
  static std::string Url(const HttpServer& server, const std::string& path = "/any") {
    return "https://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  void Logged(std::string_view m) {
    std::scoped_lock lock(mu_);
    errors_.emplace_back(m);
  }
  std::vector<std::string> Errors() {
    std::scoped_lock lock(mu_);
    return errors_;
  }

  static TestPki* pki_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};
TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, ServesHttpsAndClosesPlainHttp) {
  auto server = Serve({.cert_file = P("server.crt"), .key_file = P("server.key")});
  HttpsResult r = HttpsPost(Url(*server), {.ca = P("ca.crt"), .body = "hello"});
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo:hello");

  // A client that trusts another CA refuses the server.
  EXPECT_NE(HttpsPost(Url(*server), {.ca = P("other-ca.crt")}).curl_code, 0);

  // Plain HTTP gets no answer: the handshake fails and the connection closes.
  HttpClient plain(std::chrono::seconds(5));
  ASSERT_TRUE(plain.Connect(server->port())) << plain.error();
  HttpReply reply = plain.RoundTrip({.method = "POST", .target = "/run", .body = "{}"});
  EXPECT_EQ(reply.result, ReadResult::kClosed) << reply.Describe();
}

TEST_F(TlsTest, OnlyTls12And13AreSpoken) {
  auto server = Serve({.cert_file = P("server.crt"), .key_file = P("server.key")});
  struct Case {
    const char* version;  // an openssl s_client flag
    bool spoken;
  } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const Case& c : cases) {
    // The client allows every version down to SSL 3 at security level 0,
    // so that only the server can refuse.
    const std::string command = std::string("openssl s_client -connect 127.0.0.1:") +
                                std::to_string(server->port()) + " " + c.version +
                                " -cipher DEFAULT@SECLEVEL=0 -CAfile " + P("ca.crt") +
                                " -verify_return_error </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status == 0, c.spoken) << c.version << ": " << command;
  }
}

TEST_F(TlsTest, MutualTlsRefusesClientsWithoutACertificateOfTheCa) {
  auto server = Serve({.cert_file = P("server.crt"),
                       .key_file = P("server.key"),
                       .client_ca_file = P("ca.crt")});
  struct Case {
    const char* name;
    std::string cert, key;
    bool served;
  } cases[] = {
      {"no certificate", "", "", false},
      {"signed by another CA", P("stranger.crt"), P("stranger.key"), false},
      {"signed by the CA", P("client.crt"), P("client.key"), true},
  };
  for (const Case& c : cases) {
    HttpsResult r = HttpsPost(Url(*server), {.ca = P("ca.crt"), .cert = c.cert, .key = c.key});
    if (c.served) {
      EXPECT_EQ(r.curl_code, 0) << c.name << ": " << r.error;
      EXPECT_EQ(r.status, 200) << c.name;
    } else {
      // Refused in the handshake: no HTTP status at all.
      EXPECT_NE(r.curl_code, 0) << c.name;
      EXPECT_EQ(r.status, 0) << c.name;
    }
  }
}

TEST_F(TlsTest, RenewedCertificateIsPickedUpAndABrokenOneKeepsTheOld) {
  TestPki live;  // the served files, rewritten in place
  const std::string cert = live.Path("tls.crt"), key = live.Path("tls.key");
  namespace fs = std::filesystem;
  fs::copy_file(P("server.crt"), cert);
  fs::copy_file(P("server.key"), key);
  auto server = Serve({.cert_file = cert,
                       .key_file = key,
                       .recheck = kRecheck});
  ASSERT_EQ(HttpsPost(Url(*server), {.ca = P("ca.crt")}).curl_code, 0);
  ASSERT_NE(HttpsPost(Url(*server), {.ca = P("other-ca.crt")}).curl_code, 0);

  // Renewed: a certificate of the other CA at the same paths.
  fs::copy_file(P("server-other.key"), key, fs::copy_options::overwrite_existing);
  fs::copy_file(P("server-other.crt"), cert, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(WaitUntil(
      [&] { return HttpsPost(Url(*server), {.ca = P("other-ca.crt")}).curl_code == 0; }, kPatience,
      std::chrono::milliseconds(50)));
  EXPECT_TRUE(Errors().empty());

  // A pair that does not load: the renewed one stays, told once. A new
  // connection past the recheck interval has the files looked at.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  ASSERT_TRUE(WaitUntil([&] {
    HttpsResult r = HttpsPost(Url(*server), {.ca = P("other-ca.crt")});
    EXPECT_EQ(r.curl_code, 0) << r.error;
    return !Errors().empty();
  }, kPatience, std::chrono::milliseconds(50)));
  // The rechecks that follow (the fixed waits: one recheck each) tell it
  // no more.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(kRecheck);
    HttpsResult r = HttpsPost(Url(*server), {.ca = P("other-ca.crt")});
    EXPECT_EQ(r.curl_code, 0) << r.error;
  }
  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(cert), std::string::npos) << errors[0];
}

TEST_F(TlsTest, EncryptedKeyIsRefusedAtOnceWithoutReadingStandardInput) {
  OpenStdin stdin_open;
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"PKCS#8, encrypted", P("server-pkcs8.key")},
      {"traditional, encrypted", P("server-trad.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Result<std::shared_ptr<TlsCredentials>>> loaded = std::async(
        std::launch::async, [&] {
          return TlsCredentials::Load({.cert_file = P("server.crt"), .key_file = c.key}, nullptr);
        });
    if (loaded.wait_for(kPatience) != std::future_status::ready) {
      stdin_open.Release();  // lets the load end, so that the test does
      ADD_FAILURE() << "the load waits for a passphrase";
    }
    Result<std::shared_ptr<TlsCredentials>> tls = loaded.get();
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(tls.status().message(), EncryptedLine(c.key));
  }
}

TEST_F(TlsTest, RenewalToAnEncryptedKeyKeepsTheOldPairAndNeverBlocksAccepting) {
  TestPki live;
  const std::string cert = live.Path("tls.crt"), key = live.Path("tls.key");
  namespace fs = std::filesystem;
  fs::copy_file(P("server.crt"), cert);
  fs::copy_file(P("server.key"), key);
  auto server = Serve({.cert_file = cert, .key_file = key, .recheck = kRecheck});
  ASSERT_EQ(HttpsPost(Url(*server), {.ca = P("ca.crt")}).curl_code, 0);

  // Declared after the server, so that it ends first: a server stuck on a
  // prompt is let go before it is stopped.
  OpenStdin stdin_open;
  fs::copy_file(P("server-other-pkcs8.key"), key, fs::copy_options::overwrite_existing);
  fs::copy_file(P("server-other.crt"), cert, fs::copy_options::overwrite_existing);
  // Each connection is bounded (HttpsPost gives up after 10 s): one that
  // meets a prompt on the accept path fails here.
  ASSERT_TRUE(WaitUntil([&] {
    HttpsResult r = HttpsPost(Url(*server), {.ca = P("ca.crt")});
    EXPECT_EQ(r.curl_code, 0) << r.error;
    return !Errors().empty() || r.curl_code != 0;
  }, kPatience, std::chrono::milliseconds(50)));
  HttpsResult after = HttpsPost(Url(*server), {.ca = P("ca.crt")});
  EXPECT_EQ(after.curl_code, 0) << after.error;
  EXPECT_EQ(after.body, "echo:{}");
  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], EncryptedLine(key) + " (the certificate loaded before stays in use)");
}

TEST_F(TlsTest, CredentialsThatDoNotLoadAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    TlsFiles files;
    const char* names;  // in the reason
  } cases[] = {
      {"missing certificate", {.cert_file = P("none.crt"), .key_file = P("server.key")}, "none.crt"},
      {"key of another certificate",
       {.cert_file = P("server.crt"), .key_file = P("client.key")}, "client.key"},
      {"missing key", {.cert_file = P("server.crt"), .key_file = P("none.key")}, "none.key"},
      {"a certificate where the key should be",
       {.cert_file = P("server.crt"), .key_file = P("ca.crt")}, "ca.crt"},
      {"missing client CA",
       {.cert_file = P("server.crt"), .key_file = P("server.key"), .client_ca_file = P("no-ca.crt")},
       "no-ca.crt"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<TlsCredentials>> tls = TlsCredentials::Load(c.files, nullptr);
    ASSERT_FALSE(tls.ok()) << c.name;
    EXPECT_EQ(tls.status().code(), StatusCode::kInvalidArgument) << c.name;
    EXPECT_NE(tls.status().message().find(c.names), std::string::npos) << c.name << ": "
                                                                        << tls.status();
  }
}

TEST_F(TlsTest, HttpsAdminIsTrustedThroughItsCaOnly) {
  // The stand-in admin: our own server on TLS, asking for a client
  // certificate of the CA.
  auto admin = Serve({.cert_file = P("server.crt"),
                      .key_file = P("server.key"),
                      .client_ca_file = P("ca.crt")});
  const std::string base = Url(*admin, "/admin/");
  struct Case {
    const char* name;
    internal::AdminClientConfig config;
    bool reached;
  } cases[] = {
      {"system trust store only", {.server_addr = base, .access_token = ""}, false},
      {"the CA, no client certificate", {.server_addr = base, .access_token = "", .ca_file = P("ca.crt")}, false},
      {"another CA",
       {.server_addr = base, .access_token = "", .ca_file = P("other-ca.crt"), .client_cert_file = P("client.crt"),
        .client_key_file = P("client.key")},
       false},
      {"the CA and a client certificate",
       {.server_addr = base, .access_token = "", .ca_file = P("ca.crt"), .client_cert_file = P("client.crt"),
        .client_key_file = P("client.key")},
       true},
  };
  for (Case& c : cases) {
    c.config.connect_bound = std::chrono::milliseconds(3000);
    c.config.overall_bound = std::chrono::milliseconds(5000);
    internal::AdminClient client(c.config);
    internal::PostResult r = client.Post("api/registry", "{}");
    if (c.reached) {
      EXPECT_EQ(r.kind, internal::PostResult::Kind::kAnswered) << c.name << ": " << r.text;
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, "echo:{}") << c.name;
    } else {
      EXPECT_FALSE(r.answered()) << c.name;
    }
  }
}

class ExecutorTlsTest : public ExecutorFixture {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    pki_->MakeCa("ca");
    pki_->MakeCert("server", "ca", true);
    pki_->MakeCert("client", "ca", false);
    EncryptKey(pki_->Path("server.key"), "pkcs8", pki_->Path("server-pkcs8.key"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override {
    if (served_) served_->TEST_Stop();
    if (runner_.joinable()) runner_.join();
    ExecutorFixture::TearDown();
  }
  static TestPki* pki_;
  std::thread runner_;
  std::shared_ptr<internal::executor> served_;
};
TestPki* ExecutorTlsTest::pki_ = nullptr;

TEST_F(ExecutorTlsTest, ServesRunsOverMutualTlsWithTheTokenAndRegistersHttps) {
  auto e = Make({TlsCertificate(pki_->Path("server.crt"), pki_->Path("server.key")),
                 TlsClientCA(pki_->Path("ca.crt")), AccessToken("secret")},
                Fast(), /*keep_registering=*/true);
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("done"); });
  served_ = e;
  runner_ = std::thread([e] { e->Run(); });
  const uint16_t port = e->TEST_WaitServing(std::chrono::seconds(10));
  ASSERT_NE(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/run";

  ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 1, std::chrono::seconds(10)));
  const std::string registry = admin_->RequestsEndingWith("/api/registry")[0].body;
  EXPECT_NE(registry.find("\"https://127.0.0.1:"), std::string::npos) << registry;

  const std::string run = RunBody{.job = 7, .handler = "t", .log_id = 1}.Json();
  HttpsOptions with_cert{.ca = pki_->Path("ca.crt"),
                         .cert = pki_->Path("client.crt"),
                         .key = pki_->Path("client.key"),
                         .body = run};
  HttpsResult no_token = HttpsPost(url, with_cert);
  ASSERT_EQ(no_token.curl_code, 0) << no_token.error;
  EXPECT_NE(no_token.body.find("access token"), std::string::npos) << no_token.body;

  with_cert.token = "secret";
  HttpsResult ok = HttpsPost(url, with_cert);
  ASSERT_EQ(ok.curl_code, 0) << ok.error;
  EXPECT_EQ(ok.body, kGeneral);
  EXPECT_TRUE(WaitCallbacks(1));

  // Without a client certificate, the token does not help.
  HttpsOptions no_cert{.ca = pki_->Path("ca.crt"), .token = "secret", .body = run};
  EXPECT_NE(HttpsPost(url, no_cert).curl_code, 0);
}

TEST_F(ExecutorTlsTest, EncryptedKeyKeepsThePortClosedWithALineNamingIt) {
  const std::string key = pki_->Path("server-pkcs8.key");
  OpenStdin stdin_open;
  auto e = Make({TlsCertificate(pki_->Path("server.crt"), key)});
  served_ = e;
  runner_ = std::thread([e] { e->Run(); });
  // Told at start, not after someone typed a passphrase; then serving,
  // with the port closed.
  const std::string line = log_->WaitFor(true, "listen tcp ", kPatience);
  EXPECT_NE(line.find(EncryptedLine(key)), std::string::npos) << line;
  EXPECT_EQ(e->TEST_WaitServing(kPatience), 0);
}

}  // namespace
}  // namespace orvane::testing
