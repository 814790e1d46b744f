/*
 * Fills a temporary folder with keys and certificates by running the openssl command, and posts to
 * an HTTPS server through libcurl. MakeCa has to run before a MakeCert that names its CA, because
 * signing reads that CA's .crt and .key from the folder. A failed command throws, while a failed
 * exchange is reported in the HttpsResult.
 */
#include "support/test_pki.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "wire/protocol.h"

namespace orvane::testing {
namespace {

void Openssl(const std::string& args) {
  const std::string command = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// libcurl takes a return value other than size * n as a write error and ends the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-pki-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestPki::MakeCa(const std::string& name) {
  Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
          name + " -keyout " + Path(name + ".key") + " -out " + Path(name + ".crt"));
}

void TestPki::MakeCert(const std::string& name, const std::string& ca, bool server) {
  const std::string ext = Path(name + ".ext");
  // The doubled backslash leaves \n for the shell's printf to turn into a line break. The IP entry
  // is what a client checks when the URL names 127.0.0.1.
  const std::string lines = server ? "subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth"
                                   : "extendedKeyUsage=clientAuth";
  if (std::system(("printf '" + lines + "\\n' > " + ext).c_str()) != 0) {
    throw std::runtime_error("cannot write " + ext);
  }
  Openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
          " -keyout " + Path(name + ".key") + " -out " + Path(name + ".csr"));
  // -CAcreateserial makes the CA's serial file when there is none yet, so the first signing works
  // as well.
  Openssl("x509 -req -days 2 -in " + Path(name + ".csr") + " -CA " + Path(ca + ".crt") +
          " -CAkey " + Path(ca + ".key") + " -CAcreateserial -extfile " + ext + " -out " +
          Path(name + ".crt"));
}

HttpsResult HttpsPost(const std::string& url, const HttpsOptions& options) {
  HttpsResult result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  if (!options.token.empty()) {
    headers = curl_slist_append(headers,
                                (std::string(internal::kAccessTokenHeader) + ": " + options.token).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  // libcurl keeps this pointer without copying the bytes, so options.body must live until the
  // transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (!options.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca.c_str());
  if (!options.cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, options.cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, options.key.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  result.curl_code = static_cast<int>(code);
  // The buffer stays empty when libcurl has no detail to give; the general text for the code is
  // used then.
  result.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace orvane::testing
