#include "http/tls_credentials.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

// The Status for an OpenSSL call that failed, told as `text`. Empties the
// thread's error queue, so that what this call left there is never read as
// the cause of a later, unrelated failure on the same thread. Every TLS
// failure here comes from the files given, so it is kInvalidArgument.
Status OpenSslError(std::string text) {
  ERR_clear_error();
  return Status::InvalidArgument(std::move(text));
}

// For Asio's wrappers, which took OpenSSL's error off the queue into `ec`:
// "<what> <path>: <OpenSSL's reason>".
Status OpenSslError(std::string_view what, const std::string& path,
                    const boost::system::error_code& ec) {
  return OpenSslError(std::string(what) + " " + path + ": " + ec.message());
}

// OpenSSL's passphrase callback, given to every context and to every read
// of a key: no passphrase, at once. OpenSSL's own default asks for one on
// the terminal, or on standard input when there is none, which would hold
// the start (or, on a renewal, the accept path) for as long as nobody
// types. `asked`, when not null, is a bool set to tell that a passphrase
// was wanted, i.e. that the file is encrypted.
int RefusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The key of `path` (PEM) in `context`, never asking for a passphrase.
Status UseKey(SSL_CTX* context, const std::string& path) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    const int error = errno;
    return OpenSslError("TLS: cannot load the key " + path + ": " + std::strerror(error));
  }
  bool encrypted = false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, &RefusePassphrase, &encrypted));
  if (!key && encrypted) {
    return OpenSslError("TLS: the key " + path +
                        " is encrypted: a key with a passphrase is not supported");
  }
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    // OpenSSL's first reason, told as Asio's wrappers tell it.
    const boost::system::error_code ec(static_cast<int>(ERR_get_error()),
                                       boost::asio::error::get_ssl_category());
    return OpenSslError("TLS: cannot load the key", path, ec);
  }
  return Status::Ok();
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeServerContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // Before any file is read. No user data: Asio's context owns that slot
  // (it frees what it finds there).
  SSL_CTX_set_default_passwd_cb(native, &RefusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return OpenSslError("TLS: cannot require TLS 1.2 or later");
  }
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // No renegotiation, and the server's order of ciphers.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  context->use_certificate_chain_file(files.cert_file, ec);
  if (ec) return OpenSslError("TLS: cannot load the certificate", files.cert_file, ec);
  if (Status key = UseKey(native, files.key_file); !key.ok()) return key;
  if (SSL_CTX_check_private_key(native) != 1) {
    return OpenSslError("TLS: the key " + files.key_file + " does not match the certificate " +
                        files.cert_file);
  }
  if (!files.client_ca_file.empty()) {
    context->load_verify_file(files.client_ca_file, ec);
    if (ec) return OpenSslError("TLS: cannot load the client CA", files.client_ca_file, ec);
    // Which CAs the server names to clients choosing a certificate.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(native, names);
    }
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  ERR_clear_error();
  return context;
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(
    TlsFiles files, std::function<void(std::string_view)> log_error) {
  auto credentials = std::make_shared<TlsCredentials>(std::move(files), std::move(log_error));
  const Stamps stamps = credentials->Look();
  Result<std::shared_ptr<ssl::context>> context = MakeServerContext(credentials->files_);
  if (!context.ok()) return context.status();
  credentials->context_ = *std::move(context);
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
  Status failure;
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
        if (Result<std::shared_ptr<ssl::context>> renewed = MakeServerContext(files_);
            renewed.ok()) {
          context_ = *std::move(renewed);
          loaded_ = stamps;
        } else {
          failure = renewed.status();
          refused_ = stamps;
        }
      }
    }
    current = context_;
  }
  if (!failure.ok() && log_error_) {
    try {
      log_error_(failure.message() + " (the certificate loaded before stays in use)");
    } catch (...) {
      // The logger's fault changes nothing for the connection.
    }
  }
  return current;
}

}  // namespace orvane::internal
