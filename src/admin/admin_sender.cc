// The admin client's sender: one thread that runs every asynchronous POST
// (PostAsync, PostReport) on one multi handle, sleeping in curl_multi_poll
// until a socket is ready, curl's next timer, the next report due again, or
// a curl_multi_wakeup from a thread that queued something. Submit runs on
// any thread; everything else here on the sender thread alone.
//
// Why one thread: on the machines this runs on (measured on 2 cores) a
// second sender gave the same reports per second and cost the serving
// threads latency; one thread keeps the order of the queue plain.
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin_client_impl.h"

namespace orvane::internal {

void AdminClient::Impl::Submit(const std::shared_ptr<Impl>& self, std::unique_ptr<Transfer> t,
                               const AdminClient& client) {
  if (std::string why = self->Precheck(t->url); !why.empty()) {
    // Nothing can ever be sent to this URL: no point in trying again.
    PostResult failed = Failed(PostResult::Kind::kRefused, t->url, why);
    if (t->report()) {
      self->Settle(std::move(t), std::move(failed), /*on_sender=*/false);
    } else {
      t->done(std::move(failed));
    }
    return;
  }
  {
    std::scoped_lock lock(self->mu);
    if (!self->started && self->MakeSender()) {
      try {
        // The thread keeps the Impl until it ends.
        std::thread([impl = self] {
          // The loop guards its own steps; this catches what is left (out
          // of memory before it ran), and the loop starts over.
          for (;;) {
            try {
              impl->Loop();
              break;
            } catch (...) {
            }
          }
        }).detach();
        self->started = true;
      } catch (const std::system_error&) {
      }
    }
    if (self->started) {
      self->queue.push_back(std::move(t));
      self->Wake();
      return;
    }
  }
  // No sender thread to be had: post on this thread, once.
  PostResult r = client.Post(t->action, t->Body());
  if (t->report()) {
    self->Settle(std::move(t), std::move(r), /*on_sender=*/false);
  } else {
    t->done(std::move(r));
  }
}

bool AdminClient::Impl::MakeSender() {
  if (multi == nullptr) {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    // The multi handle keeps the connections: as many as the POSTs in
    // flight, so none is closed while there is work for it.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxInFlight));
  }
  return true;
}

void AdminClient::Impl::Wake() {
  // curl_multi_wakeup writes to a pipe the poll watches: a wake-up given
  // before the sender sleeps makes its next poll return at once, so none is
  // lost (the wake-up tests check it on the libcurl in use).
  if (started) curl_multi_wakeup(multi);
}

int AdminClient::Impl::OnPrereq(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(transfer);
  // Once only (see SendOnce).
  if (SendOnce(&t->source, nullptr, nullptr, 0, 0) != CURL_PREREQFUNC_OK) {
    return CURL_PREREQFUNC_ABORT;
  }
  // The connection is established and the request goes out from here: a
  // report on disk is marked done first, so that a crash from now on cannot
  // send it a second time; for a joined POST, each of its reports.
  if ((t->report() || t->joined()) && !static_cast<Impl*>(t->owner)->Claim(*t)) {
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

void AdminClient::Impl::Start(std::unique_ptr<Transfer> t) {
  // Every way out hands `t` over: nothing was sent on any of them.
  try {
    ++t->attempts;
    for (auto& m : t->members) ++m->attempts;
    t->owner = this;
    t->p = handles.Take();
    if (!t->p) {
      PostResult failed = Failed(PostResult::Kind::kUnreachable, t->url, "curl_easy_init failed");
      HandOver(std::move(t), std::move(failed));
      return;
    }
    t->source = BodySource{t->Body()};
    t->reply.clear();
    CURL* c = t->p->h.get();
    CURLcode rc = Prepare(*t->p, t->url, &t->source, &t->reply);
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq);
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_PREREQDATA, t.get());
    if (rc != CURLE_OK) {
      PostResult failed =
          Failed(PostResult::Kind::kUnreachable, t->url, DescribeCurlError(rc, t->p->errbuf));
      HandOver(std::move(t), std::move(failed));
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(multi, c); mc != CURLM_OK) {
      PostResult failed =
          Failed(PostResult::Kind::kUnreachable, t->url, curl_multi_strerror(mc));
      HandOver(std::move(t), std::move(failed));
      return;
    }
  } catch (...) {
    if (t) HandOver(std::move(t), OutOfMemory());
    return;
  }
  if (t->report() || t->joined()) {
    std::scoped_lock lock(report_mu);
    t->ForEachReport([&](Transfer& m) {
      ++reports_in_flight;
      m.in_flight = true;
    });
  }
  (void)t.release();  // curl holds it (CURLOPT_PRIVATE) until Loop takes it back
  ++in_flight;
}

void AdminClient::Impl::Finish(std::unique_ptr<Transfer> t, CURLcode rc) {
  const bool never_started = t->source.starts == 0;
  PostResult result;
  try {
    result = Outcome(t->p->h.get(), rc, t->p->errbuf, t->reply, t->url, never_started);
  } catch (...) {
    // No memory to tell what happened: whether it may go again is still known.
    result = OutOfMemory();
    if (!NeverSent(t->p->h.get(), rc, never_started)) result.kind = PostResult::Kind::kNoAnswer;
  }
  HandOver(std::move(t), std::move(result));
}

void AdminClient::Impl::HandOver(std::unique_ptr<Transfer> t, PostResult result) {
  if (t->p) {
    curl_easy_setopt(t->p->h.get(), CURLOPT_PREREQFUNCTION, &SendOnce);
    try {
      handles.Give(std::move(t->p));
    } catch (...) {
      // No room to keep it idle: the handle is cleaned up instead.
    }
  }
  if (t->joined()) {
    HandOverJoined(std::move(t), result);
    return;
  }
  if (t->report()) {
    if (t->in_flight) {
      t->in_flight = false;
      {
        std::scoped_lock lock(report_mu);
        --reports_in_flight;
      }
      report_cv.notify_all();
    }
    Settle(std::move(t), std::move(result), /*on_sender=*/true);
    return;
  }
  try {
    t->done(std::move(result));
  } catch (...) {
    // `done` must not throw; the sender must go on whatever it does.
  }
}

void AdminClient::Impl::Loop() {
  using Clock = std::chrono::steady_clock;
  // Room for every POST that may start at once (each up to report_batch
  // reports), so that taking them out of the queue below never allocates.
  std::vector<std::unique_ptr<Transfer>> batch;
  std::vector<size_t> groups;
  batch.reserve(kMaxInFlight * std::clamp<size_t>(config.report_batch, 1, kMaxReportBatch));
  groups.reserve(kMaxInFlight);
  // The same for the transfers that ended (at most those in flight).
  std::vector<Transfer*> ended;
  std::vector<CURLcode> ended_rc;
  ended.reserve(kMaxInFlight);
  ended_rc.reserve(kMaxInFlight);
  for (;;) {
    std::optional<Clock::time_point> retry_due;  // the next report between attempts
    {
      std::scoped_lock lock(mu);
      if (in_flight == 0 && queue.empty() && delayed.empty() && closing) return;
      // Beyond kMaxInFlight the rest wait here, in order: the admin sees a
      // bounded number of connections however many runs end at once.
      // Reports due again go first: they have waited longest.
      size_t room = kMaxInFlight > in_flight ? kMaxInFlight - in_flight : 0;
      TakeDue(Clock::now(), room, batch, groups);
      room -= groups.size();
      // A report due again only matters when there is room to start it:
      // with every slot taken, the next transfer to end wakes the poll.
      // (Waiting for a due time already past would make the poll return at
      // once, again and again.)
      if (room > 0 && !delayed.empty()) retry_due = delayed.begin()->first;
    }
    StartGroups(batch, groups);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* c = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(c, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi, c);  // `msg` is gone from here on
      --in_flight;
      ended.push_back(t);
      ended_rc.push_back(rc);
    }
    for (size_t i = 0; i < ended.size(); ++i) {
      Finish(std::unique_ptr<Transfer>(ended[i]), ended_rc[i]);
    }
    ended.clear();
    ended_rc.clear();
    // Until a socket is ready, curl's next timer (the poll keeps to it), a
    // report's next attempt, or a wake-up.
    int wait_ms = 1000;
    {
      // Transfers that ended above made room: what waits for it starts at
      // once, not at the next socket event.
      std::scoped_lock lock(mu);
      const size_t free = kMaxInFlight - std::min(in_flight, kMaxInFlight);
      if (free > 0 && !queue.empty()) wait_ms = 0;
    }
    if (wait_ms > 0 && retry_due) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*retry_due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, 1000));
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace orvane::internal
