// The executor port's TLS credentials: a certificate chain and its key, and
// optionally the CA that client certificates must be signed by (mutual TLS).
// TLS 1.2 and 1.3 only.
//
// Certificate managers renew a certificate by writing new files at the same
// paths, so Current() looks at the files again at most once per `recheck`:
// a changed pair that loads replaces the old one for new connections; one
// that does not load keeps the old one and costs one line to `log_error`
// (one per changed content, not per look).
//
//   Result<std::shared_ptr<TlsCredentials>> tls =
//       TlsCredentials::Load({.cert_file = c, .key_file = k}, log);
//   if (!tls.ok()) { ... tls.status().message() ... }
//   config.tls = *tls;
//
// No passphrase is ever asked for: a key file that is encrypted is refused
// at once ("TLS: the key <path> is encrypted: ..."), at the start and on a
// renewal alike, where OpenSSL on its own would wait on the terminal or on
// standard input for someone to type one.
//
// OpenSSL's errors are turned into a Status here (OpenSslError in the .cc),
// and its thread-local error queue is left empty.
//
// Thread-safe: Current() is called by the server for each new connection.
#ifndef ORVANE_SRC_HTTP_TLS_CREDENTIALS_H_
#define ORVANE_SRC_HTTP_TLS_CREDENTIALS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace boost::asio::ssl {
class context;
}

namespace orvane::internal {

struct TlsFiles {
  std::string cert_file{};     // PEM, the certificate first, then its chain
  std::string key_file{};      // PEM, unencrypted (an encrypted one is refused)
  std::string client_ca_file{};  // PEM; empty: no client certificate asked for
  std::chrono::milliseconds recheck{60'000};
};

class TlsCredentials {
 public:
  // The credentials from `files`, or kInvalidArgument with the reason
  // ("TLS: cannot load the key <path>: ...", "TLS: the key <path> is
  // encrypted: ..."). Never waits for input.
  static Result<std::shared_ptr<TlsCredentials>> Load(
      TlsFiles files, std::function<void(std::string_view)> log_error);

  // The context for a new connection, after a look for renewed files when
  // the last look is `recheck` old.
  std::shared_ptr<boost::asio::ssl::context> Current();

  // What identifies a file's content without reading it.
  struct Stamp {
    long long mtime_ns = 0, size = -1, inode = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  TlsCredentials(TlsFiles files, std::function<void(std::string_view)> log_error);

 private:
  struct Stamps {
    Stamp cert, key, ca;
    bool operator==(const Stamps&) const = default;
  };
  Stamps Look() const;

  const TlsFiles files_;
  const std::function<void(std::string_view)> log_error_;
  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<boost::asio::ssl::context> context_;
  Stamps loaded_{};
  Stamps refused_{};  // the content that last failed to load, logged once
  std::chrono::steady_clock::time_point next_look_{};
};

// A server context from `files`, or kInvalidArgument with the reason.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(const TlsFiles& files);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_TLS_CREDENTIALS_H_
