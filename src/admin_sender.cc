// The admin client's sender: one thread that runs every asynchronous POST
// (PostAsync, PostReport) on one multi handle. It sleeps in epoll_wait until
// a socket curl watches is ready, curl's next timer, the next report due
// again, or a Wake from a thread that queued something, and tells curl of
// each ready socket alone (curl_multi_socket_action). Submit and Wake run on
// any thread; everything else here on the sender thread alone.
//
// Why one thread: on the machines this runs on (measured on 2 cores) a
// second sender gave the same reports per second and cost the serving
// threads latency; one thread keeps the order of the queue plain.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "admin_client_impl.h"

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
  if (wake_fd < 0) wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return false;
  if (epoll_fd < 0) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      ::close(epoll_fd);
      epoll_fd = -1;
      return false;
    }
  }
  if (multi == nullptr) {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The multi handle keeps the connections: as many as the POSTs in
    // flight, so none is closed while there is work for it.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxInFlight));
  }
  return true;
}

void AdminClient::Impl::Wake() {
  // Only a sender that is about to wait, or waits, needs the write; one
  // that is busy looks at the queue again before it waits (it sets
  // `polling` under mu after taking its work). So a burst of reports costs
  // one write, not one each.
  if (!started || !polling || woken) return;
  const uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof one) == sizeof one) woken = true;
}

int AdminClient::Impl::OnSocket(CURL*, curl_socket_t s, int what, void* impl, void* socketp) {
  auto* self = static_cast<Impl*>(impl);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(self->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // socketp is non-null once the socket is in the epoll set.
  if (socketp != nullptr) {
    ::epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, s, &ev);
  } else if (::epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, s, &ev) == 0) {
    curl_multi_assign(self->multi, s, self);
  }
  return 0;
}

int AdminClient::Impl::OnTimer(CURLM*, long timeout_ms, void* impl) {
  auto* self = static_cast<Impl*>(impl);
  if (timeout_ms < 0) {
    self->timer_due.reset();
  } else {
    self->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void AdminClient::Impl::Act(curl_socket_t s, int events, std::vector<Transfer*>& ended,
                            std::vector<CURLcode>& ended_rc) {
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* c = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(c, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi, c);  // `msg` is gone from here on
    --in_flight;
    ended.push_back(t);  // room for all: reserved for every transfer in flight
    ended_rc.push_back(rc);
  }
}

int AdminClient::Impl::OnPrereq(void* transfer, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(transfer);
  // From here the request goes out: a report on disk is marked done first
  // (most often already, with its batch), so that a crash from now on
  // cannot send it a second time; for a joined POST, each of its reports.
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
    t->source.rest = t->Body();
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
  const bool body_untouched = t->source.rest.size() == t->Body().size();
  PostResult result;
  try {
    result = Outcome(t->p->h.get(), rc, t->p->errbuf, t->reply, t->url, body_untouched);
  } catch (...) {
    // No memory to tell what happened: whether it may go again is still known.
    result = OutOfMemory();
    if (!NeverSent(t->p->h.get(), rc, body_untouched)) result.kind = PostResult::Kind::kNoAnswer;
  }
  HandOver(std::move(t), std::move(result));
}

void AdminClient::Impl::HandOver(std::unique_ptr<Transfer> t, PostResult result) {
  // An attempt that failed before it could start: its reports go back.
  bool claimed = false;
  t->ForEachReport([&](Transfer& m) { claimed = claimed || m.claimed_in != nullptr; });
  if (claimed) PutBack({t.get()});
  if (t->p) {
    curl_easy_setopt(t->p->h.get(), CURLOPT_PREREQFUNCTION, nullptr);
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
  epoll_event events[64];
  for (;;) {
    std::optional<Clock::time_point> retry_due;  // the next report between attempts
    std::optional<Clock::time_point> held_until;  // reports on disk wait for room
    {
      std::scoped_lock lock(mu);
      if (in_flight == 0 && queue.empty() && delayed.empty() && closing) return;
      // Beyond kMaxInFlight the rest wait here, in order: the admin sees a
      // bounded number of connections however many runs end at once.
      // Reports due again go first: they have waited longest.
      size_t room = kMaxInFlight > in_flight ? kMaxInFlight - in_flight : 0;
      held_until = TakeDue(Clock::now(), room, batch, groups);
      room -= groups.size();
      // A report due again only matters when there is room to start it:
      // with every slot taken, the next transfer to end wakes the wait.
      // (Waiting for a due time already past would make the wait return at
      // once, again and again.)
      if (room > 0 && !delayed.empty()) retry_due = delayed.begin()->first;
      // From here a Wake writes to wake_fd, so the wait below cannot sleep
      // through what is queued after this look.
      polling = true;
    }
    StartGroups(batch, groups);
    // Until a socket is ready, curl's next timer, a report's next attempt,
    // the end of the wait of reports on disk held for room, or a wake-up.
    // Transfers just added set curl's timer to now, so they start without
    // a wait; a transfer that ends makes room, and the next turn starts
    // what waits for it.
    int wait_ms = 1000;
    for (const auto& due : {timer_due, retry_due, held_until}) {
      if (!due) continue;
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<int64_t>(until.count(), 0, 1000)));
    }
    int n = 0;
    if (wait_ms > 0) {
      n = ::epoll_wait(epoll_fd, events, 64, wait_ms);
    } else if (!timer_due || *timer_due > Clock::now()) {
      // A report due now: whatever is ready too, without sleeping.
      n = ::epoll_wait(epoll_fd, events, 64, 0);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::scoped_lock lock(mu);
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);  // drained; never blocks
        woken = false;
        continue;
      }
      const uint32_t ready = events[i].events;
      Act(fd,
          (ready & EPOLLIN ? CURL_CSELECT_IN : 0) | (ready & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
              (ready & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0),
          ended, ended_rc);
    }
    if (timer_due && *timer_due <= Clock::now()) {
      timer_due.reset();
      Act(CURL_SOCKET_TIMEOUT, 0, ended, ended_rc);
    }
    {
      std::scoped_lock lock(mu);
      polling = false;
    }
    // What came back unsent goes back to the outbox in one write, before
    // anything else may see it.
    if (!ended.empty()) PutBack(ended);
    for (size_t i = 0; i < ended.size(); ++i) {
      Finish(std::unique_ptr<Transfer>(ended[i]), ended_rc[i]);
    }
    ended.clear();
    ended_rc.clear();
  }
}

}  // namespace orvane::internal
