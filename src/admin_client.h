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
};

// What became of the reports (the POSTs of PostAsync) so far.
struct ReportStats {
  uint64_t delivered = 0;  // the admin answered
  uint64_t retried = 0;    // sent again after a failure (never, yet)
  uint64_t given_up = 0;   // failed, and not sent again
  uint64_t refused = 0;    // the admin answered with a refusal (not told apart, yet)
  size_t waiting = 0;      // queued or in flight now
};

struct AdminClientConfig {
  std::string server_addr;              // base URL; the path is appended as is
  std::string access_token;             // sent as "ORVANE-ACCESS-TOKEN", even when empty
  std::chrono::nanoseconds timeout{0};  // whole exchange; 0 (or less): the bounds below
  // Bounds that apply when `timeout` is 0, so a silent admin cannot hold a
  // caller for ever: connecting, and the whole exchange. 0 here: no bound.
  std::chrono::milliseconds connect_bound{10'000};
  std::chrono::milliseconds overall_bound{60'000};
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

  // The counts so far. Thread-safe; each figure is read on its own, so they
  // need not add up at any one moment.
  ReportStats Stats() const;

 private:
  struct Impl;
  // Shared with the sender thread, which ends once the client is gone and
  // nothing is in flight.
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_CLIENT_H_
