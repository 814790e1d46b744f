// AdminClient: the client for the admin, one POST per call, on libcurl.
//
// Thread-safe: one AdminClient is shared by the run workers (callbacks), the
// registration loop and the stop sequence, and Post() and PostAsync() may run
// on any number of threads at once. Connections are kept open and reused
// between calls.
//
// Usage:
//   AdminClient admin({.server_addr = "http://127.0.0.1:20061/orvane-admin/",
//                      .access_token = token});
//   PostResult r = admin.Post("/api/callback", body);
//   if (!r.error.empty()) { ... nothing was read: log r.error ... }
//   else if (!r.read_error.empty()) { ... r.body holds the part that arrived ... }
#ifndef ORVANE_SRC_ADMIN_CLIENT_H_
#define ORVANE_SRC_ADMIN_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::internal {

// The outcome of one exchange.
//  - !error.empty(): the exchange failed (URL, connect, send, no reply head,
//    time limit before a reply head): nothing was read.
//  - otherwise a reply arrived (any HTTP status); `body` holds what was read
//    and `read_error` is non-empty when the body broke off (or the time limit
//    struck) part way, `body` then holding the part that arrived.
struct PostResult {
  std::string error;
  long status = 0;
  std::string body;
  std::string read_error;
  // Post only: the exchange failed before any byte of the request went out
  // (refused, unreachable, no such host, connecting timed out).
  bool unreached = false;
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
};

// One attempt of a report, as PostReport's `on_attempt` sees it.
struct ReportAttempt {
  PostResult result;
  bool first = true;        // the report's first attempt
  bool will_retry = false;  // it never reached the admin and waits to be tried again
  bool given_up = false;    // it never reached the admin and is dropped: past its bound
};

// Counters of the reports so far, and how many wait now.
struct ReportStats {
  uint64_t delivered = 0;  // the admin answered
  uint64_t retried = 0;    // attempts that put their report back in the queue
  uint64_t given_up = 0;   // dropped after the retry bound
  uint64_t refused = 0;    // refused at the queue bound
  size_t waiting = 0;      // queued, between attempts or in flight now
};

// A report that Flush took back before it was sent.
struct PendingReport {
  std::string action;
  std::string body;
  std::string key;  // as given to PostReport
};

struct FlushResult {
  std::vector<PendingReport> left;  // never sent; the client forgot them
  size_t in_flight = 0;             // still on their way, outcome unknown
};

class AdminClient {
 public:
  // The first AdminClient initialises libcurl for the process (never torn
  // down, so threads still posting at exit are safe).
  explicit AdminClient(AdminClientConfig config);
  // REQUIRES: no Post() is running. POSTs started by PostAsync() still
  // finish and hand over their outcomes.
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  // POST server_addr + action (joined as is: ".../orvane-admin/" + "/api/x"
  // keeps both slashes) with `body`, the headers
  // "Content-Type: application/json;charset=UTF-8" and
  // "ORVANE-ACCESS-TOKEN: <token>", and a Content-Length (never chunked, no
  // "Expect: 100-continue"). Redirects are not followed; a proxy named in the
  // environment is used as curl does. Never throws.
  //
  // Error texts: `Post "<url>": ` followed by curl's text for the failure and
  // its detail, e.g.
  //   Post "http://127.0.0.1:1/api/x": Couldn't connect to server: Failed to
  //   connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server
  // A URL without an http or https scheme or without a host is refused
  // before anything is sent. `read_error` carries curl's text alone, e.g.
  // "Transferred a partial file: transfer closed with 16 bytes remaining to read".
  //
  // A request is never sent twice once its body has gone out: when a kept
  // connection breaks after that and before any reply, the call fails
  // rather than risk the admin taking one report as two.
  PostResult Post(std::string_view action, std::string_view body) const;

  // The same POST, without waiting for it: returns at once, and `done` gets
  // the outcome exactly once, on one of the client's sender threads (on the
  // calling thread when the POST cannot start). A sender runs its POSTs in
  // flight together and sleeps until one of them can go on, so a thousand
  // reports cost a few threads, not a thousand blocked ones; beyond 64 in
  // flight they wait their turn in order. `done` must not throw, and should
  // be quick: a sender hands its outcomes over one at a time.
  void PostAsync(std::string_view action, std::string body,
                 std::function<void(PostResult)> done) const;

  // A report: PostAsync that also survives an admin that cannot be reached.
  // An attempt that failed before any byte of the request went out (the
  // connection was refused, the host unreachable or unknown, connecting
  // timed out) cannot have reached the admin, so the report is queued again
  // with backoff (see AdminClientConfig). Anything that went out is never
  // sent again. `on_attempt` gets each attempt's outcome, on a sender thread
  // (on the calling thread when none can start); it must not throw. `key`
  // names the report for Flush.
  //
  // Returns false, and calls nothing, when the queue is at its bound.
  bool PostReport(std::string_view action, std::string body, std::string key,
                  std::function<void(const ReportAttempt&)> on_attempt) const;

  // The stop's last step for reports. With `retry_waiting`, tries the
  // reports between attempts at once and waits until none is waiting;
  // without (the admin cannot be reached), starts none and waits only for
  // the attempts in flight to end. Either wait ends at `deadline`. Those not
  // sent by then are taken back and returned (their `on_attempt` is not
  // called again). Thread-safe; reports handed in later go as usual.
  FlushResult Flush(std::chrono::steady_clock::time_point deadline, bool retry_waiting) const;

  // Thread-safe snapshot of the counters.
  ReportStats Stats() const;

 private:
  struct Impl;
  // Shared with the sender thread, which ends once the client is gone and
  // nothing is in flight.
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_CLIENT_H_
