// The admin client's outcome of one exchange (PostResult) and its settings
// (AdminClientConfig): what the client, its handles and its sender share, in
// a header of their own so that the units beneath AdminClient need not
// include it. Plain values; no thread rules of their own.
#ifndef ORVANE_SRC_ADMIN_ADMIN_CONFIG_H_
#define ORVANE_SRC_ADMIN_ADMIN_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orvane::internal {

// The outcome of one exchange: what kind it was, the reply (when one came)
// and, for every kind but kAnswered, the text that says what went wrong.
//
// CURLcode and the HTTP status are translated into it once (see
// admin_handles.cc). It stays the client's own outcome rather than a Status
// (base/status.h) because it carries what a status code would lose: both
// kUnreachable (nothing went out) and kNoAnswer (it went out, or may have)
// would be kUnavailable, yet only the first lets a report be sent again,
// since after the second the admin may have acted on it; and an answer
// carries its HTTP status and body.
struct PostResult {
  enum class Kind {
    kAnswered,     // a reply arrived whole (any HTTP status)
    kBadAnswer,    // a reply head arrived, then the body broke off or the
                   // time limit struck: `body` holds the part that arrived
    kUnreachable,  // nothing of the request went out (refused, unreachable,
                   // no such host, connecting timed out, set-up failed,
                   // aborted before sending): it may be sent again
    kNoAnswer,     // the request went out, or may have, and no reply head
                   // came back: the admin may have acted on it
    kRefused,      // the client would not try: a URL it cannot use
  };
  Kind kind = Kind::kAnswered;
  long status = 0;   // the reply's HTTP status (answers only)
  std::string body;  // the reply's body (answers only)
  // kBadAnswer: curl's text alone, e.g. "Transferred a partial file:
  // transfer closed with 16 bytes remaining to read". The other failures:
  // `Post "<url>": ` and why (see AdminClient::Post).
  std::string text;

  // A reply came back, whole or not.
  bool answered() const { return kind == Kind::kAnswered || kind == Kind::kBadAnswer; }
  bool unreached() const { return kind == Kind::kUnreachable; }
};

struct AdminClientConfig {
  std::string server_addr;              // base URL; the path is appended as is
  std::string access_token;             // sent as "ORVANE-ACCESS-TOKEN", even when empty
  std::chrono::nanoseconds timeout{0};  // whole exchange; 0 (or less): the bounds below
  // Bounds that apply when `timeout` is 0, so a silent admin cannot hold a
  // caller for ever: connecting, and the whole exchange. 0 here: no bound.
  std::chrono::milliseconds connect_bound{10'000};
  std::chrono::milliseconds overall_bound{60'000};
  // Reports (PostReport): a report that never reached the admin is tried
  // again, `first_backoff` later, doubling up to `max_backoff`, until it has
  // waited `retry_for` since it was handed in (0: never tried again).
  std::chrono::seconds retry_for{600};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30'000};
  // At most this many reports, and this many bytes of their bodies, wait
  // (queued, in flight or between attempts); past either a report is refused.
  size_t max_reports = 100'000;
  size_t max_report_bytes = size_t{64} << 20;
  // https:// only. The CA that the admin's certificate must be signed by
  // (PEM; empty: the system's trust store), and a client certificate and
  // its key (PEM; empty: none) for an admin that asks for one. The admin's
  // certificate and name are always verified.
  std::string ca_file{};
  std::string client_cert_file{};
  std::string client_key_file{};
  // With a directory, reports not delivered within a second of being
  // handed in are kept in "<outbox_dir>/outbox/" (see report_outbox.h) and
  // never given up while the process lives: past `retry_for` they are tried
  // every 5 minutes. "": nothing on disk, given up at `retry_for`.
  std::string outbox_dir{};
  // Reports (PostReport) waiting together for the same action go to the
  // admin up to this many in one POST, whose body lists each one's element
  // (a report's body is a JSON list: "[a]", "[b]" go as "[a,b]"); a body
  // that is not a list goes alone. Nothing waits to fill a POST: it holds
  // what waits when it starts. Each report is still told its own outcome
  // (that of the POST), retried, counted and kept on disk on its own.
  // 1 (or 0): one report per POST. Above 1000: 1000.
  size_t report_batch = 1;
  // Lines about the outbox (a write that failed, damage found); never
  // called under a lock of the client's. May be empty.
  std::function<void(const std::string&)> log_error{};
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_ADMIN_CONFIG_H_
