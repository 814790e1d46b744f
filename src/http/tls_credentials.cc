#include "http/tls_credentials.h"

#include <sys/stat.h>

#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orvane::internal {

namespace ssl = boost::asio::ssl;

namespace {

TlsCredentials::Stamp StampOf(const std::string& path) {
  TlsCredentials::Stamp stamp;
  if (path.empty()) return stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;  // size -1: missing
  stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.size = static_cast<long long>(st.st_size);
  stamp.inode = static_cast<long long>(st.st_ino);
  return stamp;
}

std::string Reason(std::string_view what, const std::string& path,
                   const boost::system::error_code& ec) {
  return std::string(what) + " " + path + ": " + ec.message();
}

}  // namespace

std::shared_ptr<ssl::context> MakeServerContext(const TlsFiles& files, std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    *error = "TLS: cannot require TLS 1.2 or later";
    return nullptr;
  }
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // No renegotiation, and the server's order of ciphers.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  context->use_certificate_chain_file(files.cert_file, ec);
  if (ec) {
    *error = Reason("TLS: cannot load the certificate", files.cert_file, ec);
    return nullptr;
  }
  context->use_private_key_file(files.key_file, ssl::context::pem, ec);
  if (ec) {
    *error = Reason("TLS: cannot load the key", files.key_file, ec);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    *error = "TLS: the key " + files.key_file + " does not match the certificate " +
             files.cert_file;
    return nullptr;
  }
  if (!files.client_ca_file.empty()) {
    context->load_verify_file(files.client_ca_file, ec);
    if (ec) {
      *error = Reason("TLS: cannot load the client CA", files.client_ca_file, ec);
      return nullptr;
    }
    // Which CAs the server names to clients choosing a certificate.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(native, names);
    }
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  ERR_clear_error();
  return context;
}

std::shared_ptr<TlsCredentials> TlsCredentials::Load(TlsFiles files,
                                                     std::function<void(std::string_view)> log_error,
                                                     std::string* error) {
  auto credentials = std::make_shared<TlsCredentials>(std::move(files), std::move(log_error));
  const Stamps stamps = credentials->Look();
  credentials->context_ = MakeServerContext(credentials->files_, error);
  if (!credentials->context_) return nullptr;
  credentials->loaded_ = stamps;
  credentials->next_look_ = std::chrono::steady_clock::now() + credentials->files_.recheck;
  return credentials;
}

TlsCredentials::TlsCredentials(TlsFiles files, std::function<void(std::string_view)> log_error)
    : files_(std::move(files)), log_error_(std::move(log_error)) {}

TlsCredentials::Stamps TlsCredentials::Look() const {
  return {StampOf(files_.cert_file), StampOf(files_.key_file), StampOf(files_.client_ca_file)};
}

std::shared_ptr<ssl::context> TlsCredentials::Current() {
  std::string failure;
  std::shared_ptr<ssl::context> current;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look_) {
      next_look_ = now + files_.recheck;
      const Stamps stamps = Look();
      if (stamps != loaded_ && stamps != refused_) {
        // Loaded with the lock held: at most once per recheck, and the
        // connections that wait meanwhile would otherwise get the old pair.
        if (auto renewed = MakeServerContext(files_, &failure)) {
          context_ = std::move(renewed);
          loaded_ = stamps;
        } else {
          refused_ = stamps;
        }
      }
    }
    current = context_;
  }
  if (!failure.empty() && log_error_) {
    try {
      log_error_(failure + " (the certificate loaded before stays in use)");
    } catch (...) {
      // The logger's fault changes nothing for the connection.
    }
  }
  return current;
}

}  // namespace orvane::internal
