// The admin client's shared state, split over these units:
//  - admin_client.cc: the front (construction, Post, PostAsync);
//  - admin_sender.cc: the one sender thread and its queue;
//  - report_batch.cc: what the sender takes from its queue at a time, and
//    reports joined into one POST (AdminClientConfig::report_batch);
//  - report_queue.cc: what reports add (bound, retry, flush, counters);
//  - report_disk.cc: the reports' side of the outbox.
//
// Lock order: `mu` (the sender's queue), then `report_mu`, then the
// outbox's file mutex. `persist_mu` is taken before all of them.
#ifndef ORVANE_SRC_ADMIN_ADMIN_CLIENT_IMPL_H_
#define ORVANE_SRC_ADMIN_ADMIN_CLIENT_IMPL_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "admin/admin_client.h"
#include "admin/admin_handles.h"
#include "outbox/report_outbox.h"

namespace orvane::internal {

// A report from PostReport until it is counted out. Shared by its Transfer
// and the outbox thread; the fields below `seq` are guarded by report_mu.
struct ReportRecord {
  std::string action;
  std::string key;
  std::string body;
  std::chrono::steady_clock::time_point handed_in;
  uint64_t seq = 0;  // its place in Impl::live
  // kClosedIn: on disk in a box closed at the stop, for the next start;
  // this process no longer sends it.
  enum class Disk { kNone, kWriting, kOnDisk, kClosedIn } disk = Disk::kNone;
  uint64_t box_id = 0;     // in the outbox, once kWriting
  // An attempt got as far as sending, on an established connection: its
  // done is on disk (Claim), and it is never written again.
  bool body_out = false;
  bool ended = false;      // delivered, or sent: it leaves the outbox
  bool kept_told = false;  // ReportAttempt::kept was given once
};

// One asynchronous POST, from PostAsync or PostReport until its outcome is
// handed over; or several reports joined into one POST (`members`), whose
// outcome each of them is handed.
struct Transfer {
  std::string url;
  std::string action;
  std::string body;                      // PostAsync
  std::function<void(PostResult)> done;  // PostAsync
  // Reports (PostReport) only.
  std::shared_ptr<ReportRecord> rec;
  std::function<void(const ReportAttempt&)> on_attempt;
  void* owner = nullptr;  // the AdminClient::Impl, for curl's callbacks
  std::chrono::milliseconds backoff{0};  // before the next attempt
  int attempts = 0;                      // started so far
  bool in_flight = false;                // counted in Impl::reports_in_flight
  // A joined POST (the sender's alone): the reports whose elements `body`
  // lists, in order; `rec` is null and `body` holds the list.
  std::vector<std::unique_ptr<Transfer>> members;
  // While in flight, on the sender thread:
  std::unique_ptr<Pooled> p;
  BodySource source;
  std::string reply;

  const std::string& Body() const { return rec ? rec->body : body; }
  bool report() const { return rec != nullptr; }
  bool joined() const { return !members.empty(); }
  // Calls f(Transfer&) for each report this POST carries: its members, or
  // itself when it is a report.
  template <typename F>
  void ForEachReport(F&& f) {
    if (joined()) {
      for (auto& m : members) f(*m);
    } else if (report()) {
      f(*this);
    }
  }
};

// Shared with the sender and outbox threads, which may outlive the
// AdminClient by the outcomes still in flight.
struct AdminClient::Impl {
  Impl() = default;
  ~Impl();
  // server_addr + action, joined as is.
  std::string UrlFor(std::string_view action) const {
    std::string url;
    url.reserve(config.server_addr.size() + action.size());
    url.append(config.server_addr).append(action);
    return url;
  }
  // Why a POST to `url` cannot start ("" when it can).
  std::string Precheck(const std::string& url);
  // Sets the options of a call on `p`; the constant ones only once.
  CURLcode Prepare(Pooled& p, const std::string& url, BodySource* source, std::string* reply);
  void LogError(const std::string& line) const;
  // For Outbox::SetNote: "outbox: " and the note, as an Error line.
  std::function<void(const std::string&)> OutboxNote() const {
    return [log = config.log_error](const std::string& note) {
      try {
        if (log) log("outbox: " + note);
      } catch (...) {
      }
    };
  }

  // ------------------------------------------------ sender (admin_sender.cc)
  // Queues `t` on the sender; without one, posts it on this thread.
  static void Submit(const std::shared_ptr<Impl>& self, std::unique_ptr<Transfer> t,
                     const AdminClient& client);
  // Makes the multi handle; false when curl refuses. REQUIRES: mu held.
  bool MakeSender();
  // Wakes the sender from curl_multi_poll. REQUIRES: mu held.
  void Wake();
  void Loop();  // the sender thread

  // ------------------------------------------ taking and joining (report_batch.cc)
  // What the sender may start now, taken out of `delayed` (those due) and
  // `queue`, in order, into `batch`; `groups` gets how many of them go in
  // each POST (several only for reports joined). REQUIRES: mu held; `batch`
  // and `groups` have room reserved (see Loop).
  void TakeDue(std::chrono::steady_clock::time_point now, size_t room,
               std::vector<std::unique_ptr<Transfer>>& batch, std::vector<size_t>& groups);
  // Starts the transfers of `batch`, grouped as `groups` says, and empties
  // both.
  void StartGroups(std::vector<std::unique_ptr<Transfer>>& batch, std::vector<size_t>& groups);
  // The outcome of a joined POST, handed to each of its reports.
  void HandOverJoined(std::unique_ptr<Transfer> t, const PostResult& result);
  void Start(std::unique_ptr<Transfer> t);
  void Finish(std::unique_ptr<Transfer> t, CURLcode rc);
  // Every outcome goes this way: the handle back, then `done` (or Settle).
  void HandOver(std::unique_ptr<Transfer> t, PostResult result);
  // curl's call just before a request goes out, on the sender thread.
  static int OnPrereq(void* transfer, char*, char*, int, int);

  // -------------------------------- reports (report_queue.cc, report_disk.cc)
  bool Admit(size_t bytes);
  enum class Fate { kDelivered, kGivenUp, kOther };
  // Counts a report out, once, whatever became of it.
  void Forget(const ReportRecord& rec, Fate fate);
  // A report's attempt has its outcome (on the sender thread, or the
  // caller's when `on_sender` is false): tells `on_attempt`, then queues the
  // report again (only when the result is kUnreachable) or counts it out.
  void Settle(std::unique_ptr<Transfer> t, PostResult result, bool on_sender);
  // Writes the reports due (all of them with `all`) to the outbox.
  void Persist(bool all);
  void PersistLoop();  // the outbox thread: Persist(false) every second
  // The bodies of the reports of `t` are about to go out (curl's prereq
  // call, on the sender thread, once the connection is established): those
  // on disk are marked done first, all of the POST's in one write and one
  // fdatasync. False, and nothing changed, when the outbox was closed with
  // one of them in it: the disk has it, this process must not send it.
  // Never earlier: a report marked done while its connection is still being
  // made (a DNS lookup, a connect that hangs) would be lost by a kill then.
  bool Claim(Transfer& t);
  // Files the report under `live` (and, with an outbox, `not_kept`).
  void Register(const std::shared_ptr<ReportRecord>& rec, bool on_disk);
  // Takes the reports not in flight out of the queue, into `out`.
  void TakeBack(FlushResult& out);

  // Constant after construction.
  AdminClientConfig config;
  CURLcode global_init = CURLE_OK;
  // The request headers, the same on every call. curl only reads the list
  // during a transfer, so every concurrent transfer uses this one copy.
  Slist headers;
  bool headers_ok = false;

  HandlePool pool;  // Thread-safe; for Post.

  // What checking each URL found ("" when it is good), by URL.
  std::shared_mutex checked_mu;
  std::map<std::string, std::string, std::less<>> checked;  // guarded by checked_mu

  // The sender: POSTs at most kMaxInFlight at once (also the connections it
  // keeps).
  static constexpr size_t kMaxInFlight = HandlePool::kMaxIdle;
  std::mutex mu;
  // Guarded by mu:
  std::deque<std::unique_ptr<Transfer>> queue;  // not yet started
  // Reports between attempts, by when they are due.
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Transfer>> delayed;
  bool started = false;
  bool closing = false;  // the AdminClient is gone: end once idle
  CURLM* multi = nullptr;  // made by MakeSender, then constant
  // The sender thread's alone.
  HandlePool handles;  // not in flight
  size_t in_flight = 0;

  // Reports handed in and not yet counted out, and the counters.
  std::mutex report_mu;
  std::condition_variable report_cv;  // reports_waiting or reports_in_flight fell
  size_t reports_waiting = 0;         // guarded by report_mu
  // Guarded by report_mu: slots held (ReserveReport) for reports to come;
  // they count against max_reports with those waiting.
  size_t reports_reserved = 0;
  size_t report_bytes = 0;            // guarded by report_mu
  size_t reports_in_flight = 0;       // guarded by report_mu: held by curl now
  ReportStats counters;               // guarded by report_mu; `waiting` unused
  std::atomic<bool> flushing{false};  // a Flush waits: failures retry soon
  // Every report not counted out, by seq (guarded by report_mu), and those
  // not yet offered to the outbox, oldest first.
  std::map<uint64_t, std::shared_ptr<ReportRecord>> live;
  std::deque<std::shared_ptr<ReportRecord>> not_kept;
  uint64_t next_seq = 1;

  // The outbox, when config.outbox_dir is set. `outbox` is written at
  // construction and by CloseOutbox (under persist_mu and report_mu), which
  // puts a fresh box of this process in place of the closed one for the
  // reports handed in after the stop.
  std::mutex persist_mu;
  std::shared_ptr<Outbox> outbox;
  std::vector<OutboxEntry> adopted;  // taken over at construction, for ResendKept
  std::condition_variable persist_cv;
  bool persist_stop = false;         // guarded by persist_mu
  bool write_failing = false;        // guarded by persist_mu: logged once per spell
};

// Between the attempts of a report while a Flush waits.
inline constexpr std::chrono::milliseconds kFlushRetry{200};
// A report past its bound, kept in the outbox, is tried this often.
inline constexpr std::chrono::minutes kKeptRetry{5};
// A report not delivered this long after it was handed in goes to disk.
inline constexpr std::chrono::seconds kKeepAfter{1};
// The most reports one POST carries (AdminClientConfig::report_batch).
inline constexpr size_t kMaxReportBatch = 1000;

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_ADMIN_CLIENT_IMPL_H_
