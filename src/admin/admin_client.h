// AdminClient: the client for the admin, one POST per call, on libcurl.
//
// Thread-safe: one AdminClient is shared by the run workers (callbacks), the
// registration loop and the stop sequence, and Post() and PostAsync() may run
// on any number of threads at once. Connections are kept open and reused
// between calls.
//
// Units: admin_client.cc (this front and Post), admin_handles.cc (handles,
// options, error texts), admin_sender.cc (the one sender thread),
// report_batch.cc (reports joined into one POST), report_queue.cc (reports:
// bound, retry, flush), report_disk.cc (reports and the outbox),
// report_outbox.cc (the files).
//
// Usage:
//   AdminClient admin({.server_addr = "http://127.0.0.1:20061/orvane-admin/",
//                      .access_token = token});
//   PostResult r = admin.Post("/api/callback", body);
//   if (!r.answered()) { ... no reply: log r.text ... }
//   else if (r.kind == PostResult::Kind::kBadAnswer) { ... r.body holds the part that arrived ... }
#ifndef ORVANE_SRC_ADMIN_ADMIN_CLIENT_H_
#define ORVANE_SRC_ADMIN_ADMIN_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_config.h"

namespace orvane::internal {

// One attempt of a report, as PostReport's `on_attempt` sees it.
struct ReportAttempt {
  PostResult result;
  bool first = true;        // the report's first attempt
  bool will_retry = false;  // it never reached the admin and waits to be tried again
  bool given_up = false;    // it never reached the admin and is dropped: past its bound
  // Past its bound with an outbox, for the first time: it stays there and is
  // tried every 5 minutes (will_retry is set too).
  bool kept = false;
};

// Counters of the reports so far, and how many wait now.
struct ReportStats {
  uint64_t delivered = 0;  // the admin answered
  uint64_t retried = 0;    // attempts that put their report back in the queue
  uint64_t given_up = 0;   // dropped after the retry bound
  uint64_t refused = 0;    // refused at the queue bound (never one with a slot)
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
  // With an outbox: how many of those are written in it (of `left`, and of
  // those in flight whose body had not gone out).
  size_t kept = 0;
  std::vector<std::string> in_flight_keys;  // the keys of those in flight
};

class AdminClient {
  struct Impl;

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
  // (kRefused) before anything is sent.
  //
  // A request is never sent twice once its body has gone out: when a kept
  // connection breaks after that and before any reply, the call fails
  // rather than risk the admin taking one report as two.
  PostResult Post(std::string_view action, std::string_view body) const;
  // The same, abandoned as soon as `abort` returns true (asked every 50 ms
  // or sooner), with the error "...: aborted". For the registration and the
  // removal, which a stop must not wait out.
  PostResult Post(std::string_view action, std::string_view body,
                  const std::function<bool()>& abort) const;

  // The same POST, without waiting for it: returns at once, and `done` gets
  // the outcome exactly once, on the client's sender thread (on the
  // calling thread when the POST cannot start). The sender runs its POSTs in
  // flight together and sleeps (curl_multi_poll) until one of them can go
  // on, so a thousand reports cost one thread, not a thousand blocked ones;
  // beyond 64 in flight they wait their turn in order. `done` must not
  // throw, and should be quick: the sender hands its outcomes over one at a
  // time. Used by tests and benchmarks to drive the sender directly.
  void PostAsync(std::string_view action, std::string body,
                 std::function<void(PostResult)> done) const;

  // Room for one report, kept for it until it is handed in: taken when a
  // run is accepted, so that the run's report is never refused at the
  // queue's bound. Given back when destroyed unused (the run never started,
  // or never reported). Move-only; one owner at a time.
  class ReportSlot {
   public:
    ReportSlot() = default;
    ReportSlot(ReportSlot&& other) noexcept : impl_(std::move(other.impl_)) {}
    ReportSlot& operator=(ReportSlot&& other) noexcept;
    ~ReportSlot() { Release(); }
    // Whether it holds room.
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    friend class AdminClient;
    void Release() noexcept;
    std::shared_ptr<Impl> impl_;
  };
  // Thread-safe. Room for one more report when the reports waiting and the
  // slots held are below max_reports and the bytes waiting below
  // max_report_bytes; else an empty slot, and `why` (when given) says which
  // bound, e.g. "100000 reports waiting (the report queue's bound)".
  ReportSlot ReserveReport(std::string* why = nullptr) const;

  // A report: PostAsync that also survives an admin that cannot be reached.
  // An attempt that failed before any byte of the request went out (the
  // connection was refused, the host unreachable or unknown, connecting
  // timed out) cannot have reached the admin, so the report is queued again
  // with backoff (see AdminClientConfig). Anything that went out is never
  // sent again. `on_attempt` gets each attempt's outcome, on a sender thread
  // (on the calling thread when none can start); it must not throw. `key`
  // names the report for Flush.
  //
  // Returns false, and calls nothing, when the queue is at its bound. With
  // a `slot` (from ReserveReport), never refused: the report takes the
  // slot's room, even when its body goes past the byte bound.
  bool PostReport(std::string_view action, std::string body, std::string key,
                  std::function<void(const ReportAttempt&)> on_attempt,
                  ReportSlot* slot = nullptr) const;


  // The stop's last step for reports. With `retry_waiting`, tries the
  // reports between attempts at once and waits until none is waiting;
  // without (the admin cannot be reached), starts none and waits only for
  // the attempts in flight to end. Either wait ends at `deadline`. Those not
  // sent by then are taken back and returned (their `on_attempt` is not
  // called again). Thread-safe; reports handed in later go as usual.
  // `cut`, when given, ends either wait early once it returns true (asked
  // every 50 ms). With an outbox, everything not delivered and whose body
  // has not gone out is in it when Flush returns.
  FlushResult Flush(std::chrono::steady_clock::time_point deadline, bool retry_waiting,
                    const std::function<bool()>& cut = nullptr) const;

  // Thread-safe snapshot of the counters.
  ReportStats Stats() const;

  // With an outbox: writes every report waiting whose body has not gone out
  // (one write, one fdatasync), whatever its age. Thread-safe.
  void KeepAll() const;
  // The reports taken over from the outboxes of gone processes (and an old
  // spool) at construction, handed in as reports (first in the queue), each
  // with the `on_attempt` that `make` gives for its key. Returns how many
  // were queued; call once.
  size_t ResendKept(
      const std::function<std::function<void(const ReportAttempt&)>(const std::string&)>& make) const;
  // Ends the use of the outbox: what is waiting is written, and the box is
  // left for the next start (its lock let go). Reports handed in after
  // this wait in memory only.
  void CloseOutbox() const;
  // "<outbox_dir>/outbox/<name>.box", "" without an outbox.
  std::string OutboxPath() const;

 private:
  // Shared with the sender thread, which ends once the client is gone and
  // nothing is in flight.
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_ADMIN_CLIENT_H_
