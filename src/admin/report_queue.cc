// Reports on top of the sender: the bound on what may wait (PostReport,
// Admit, and the slots taken ahead by ReserveReport), the retry of attempts that cannot have reached the admin
// (Settle), the flush at stop (Flush, TakeBack) and the counters. PostReport,
// Flush and Stats run on any thread; Settle on the sender thread (or a
// caller's when no sender can start). What reaches the disk, and when, is
// report_disk.cc's.
#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "admin/admin_client_impl.h"
#include "base/status.h"

namespace orvane::internal {

bool AdminClient::PostReport(std::string_view action, std::string body, std::string key,
                             std::function<void(const ReportAttempt&)> on_attempt,
                             ReportSlot* slot) const {
  const size_t bytes = body.size();
  if (slot != nullptr && slot->impl_ == impl_) {
    // The slot's room becomes the report's: counted as waiting, never refused.
    slot->impl_.reset();
    std::scoped_lock lock(impl_->report_mu);
    --impl_->reports_reserved;
    ++impl_->reports_waiting;
    impl_->report_bytes += bytes;
  } else if (!impl_->Admit(bytes)) {
    return false;
  }
  std::unique_ptr<Transfer> t;
  try {
    auto rec = std::make_shared<ReportRecord>();
    rec->action = std::string(action);
    rec->key = std::move(key);
    rec->body = std::move(body);
    rec->handed_in = std::chrono::steady_clock::now();
    t = std::make_unique<Transfer>();
    t->url = impl_->UrlFor(action);
    t->action = rec->action;
    t->rec = rec;
    t->on_attempt = std::move(on_attempt);
    t->backoff = impl_->config.first_backoff;
    impl_->Register(rec, /*on_disk=*/false);
  } catch (...) {
    // Out of memory before it was queued: counted out again.
    std::scoped_lock lock(impl_->report_mu);
    --impl_->reports_waiting;
    impl_->report_bytes -= bytes;
    throw;
  }
  Impl::Submit(impl_, std::move(t), *this);
  return true;
}

void AdminClient::Impl::Register(const std::shared_ptr<ReportRecord>& rec, bool on_disk) {
  std::scoped_lock lock(report_mu);
  rec->seq = next_seq++;
  live.emplace(rec->seq, rec);
  if (on_disk) {
    rec->disk = ReportRecord::Disk::kOnDisk;
  } else if (outbox) {
    not_kept.push_back(rec);
  }
}

AdminClient::ReportSlot& AdminClient::ReportSlot::operator=(ReportSlot&& other) noexcept {
  if (this != &other) {
    Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void AdminClient::ReportSlot::Release() noexcept {
  if (!impl_) return;
  {
    std::scoped_lock lock(impl_->report_mu);
    --impl_->reports_reserved;
  }
  impl_.reset();
}

AdminClient::ReportSlot AdminClient::ReserveReport(std::string* why) const {
  ReportSlot slot;
  std::scoped_lock lock(impl_->report_mu);
  const AdminClientConfig& c = impl_->config;
  if (impl_->reports_waiting + impl_->reports_reserved >= c.max_reports) {
    if (why) *why = std::to_string(c.max_reports) + " reports waiting (the report queue's bound)";
    return slot;
  }
  if (impl_->report_bytes >= c.max_report_bytes) {
    if (why) {
      *why = std::to_string(c.max_report_bytes) + " bytes of reports waiting (the report queue's bound)";
    }
    return slot;
  }
  ++impl_->reports_reserved;
  slot.impl_ = impl_;
  return slot;
}

bool AdminClient::Impl::Admit(size_t bytes) {
  std::scoped_lock lock(report_mu);
  if (reports_waiting + reports_reserved >= config.max_reports || bytes > config.max_report_bytes - std::min(
                                                           report_bytes, config.max_report_bytes)) {
    ++counters.refused;
    return false;
  }
  ++reports_waiting;
  report_bytes += bytes;
  return true;
}

void AdminClient::Impl::Forget(const ReportRecord& rec, Fate fate) {
  std::shared_ptr<Outbox> box;
  uint64_t id = 0;
  {
    std::scoped_lock lock(report_mu);
    auto& r = const_cast<ReportRecord&>(rec);  // its guarded fields, under report_mu
    // It leaves the outbox once the admin has it, or may have it.
    r.ended = fate == Fate::kDelivered || r.body_out;
    if (r.ended && r.disk == ReportRecord::Disk::kOnDisk && outbox && !r.body_out) {
      box = outbox;
      id = r.box_id;
    }
    live.erase(r.seq);
    --reports_waiting;
    report_bytes -= r.body.size();
    if (fate == Fate::kDelivered) ++counters.delivered;
    if (fate == Fate::kGivenUp) ++counters.given_up;
  }
  report_cv.notify_all();
  if (box) {
    if (Status why = box->Done(id); !why.ok()) LogError("outbox: " + why.message());
  }
}

void AdminClient::Impl::Settle(std::unique_ptr<Transfer> t, PostResult result, bool on_sender) {
  // Only an attempt that cannot have reached the admin may be made again.
  const bool never_sent = result.unreached();
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  ReportRecord& rec = *t->rec;
  const auto bound = rec.handed_in + config.retry_for;
  bool closing_now = !on_sender;
  if (on_sender && never_sent) {
    std::scoped_lock lock(mu);
    closing_now = closing;
  }
  bool keep = false;
  {
    std::scoped_lock lock(report_mu);
    // One closed in a box at the stop is no longer sent by this process.
    keep = outbox != nullptr && rec.disk != ReportRecord::Disk::kClosedIn;
  }
  const bool within = config.retry_for.count() > 0 && now < bound;
  ReportAttempt a;
  a.first = t->attempts <= 1;
  a.will_retry = never_sent && !closing_now && (within || keep);
  a.given_up = never_sent && !a.will_retry;
  if (a.will_retry && !within) {
    std::scoped_lock lock(report_mu);
    a.kept = !rec.kept_told;
    rec.kept_told = true;
  }
  const bool answered = result.answered();
  a.result = std::move(result);
  if (a.will_retry) {
    const auto due = flushing ? now + kFlushRetry
                     : within ? std::min(now + t->backoff, bound)
                              : now + kKeptRetry;
    t->backoff = std::min(t->backoff * 2, config.max_backoff);
    // Told before it is queued again: once queued, a Flush on another
    // thread may take it back and free it.
    try {
      t->on_attempt(a);
    } catch (...) {
    }
    try {
      std::scoped_lock lock(mu);
      delayed.emplace(due, std::move(t));  // `t` stays put when this throws
      Wake();  // the poll's wait was set before this report came back
    } catch (...) {
      // No memory to queue it again: it is given up after all.
      a.first = false;
      a.will_retry = false;
      a.kept = false;
      a.given_up = true;
    }
    if (a.will_retry) {
      std::scoped_lock lock(report_mu);
      ++counters.retried;
      return;
    }
  }
  try {
    t->on_attempt(a);
  } catch (...) {
  }
  Forget(rec, answered ? Fate::kDelivered : a.given_up ? Fate::kGivenUp : Fate::kOther);
}

void AdminClient::Impl::TakeBack(FlushResult& out) {
  std::scoped_lock lock(mu);
  auto take = [&](std::unique_ptr<Transfer>& t) {
    out.left.push_back({t->rec->action, t->rec->body, t->rec->key});
    {
      std::scoped_lock counting(report_mu);
      if (t->rec->disk == ReportRecord::Disk::kOnDisk) ++out.kept;
    }
    Forget(*t->rec, Fate::kOther);
  };
  for (auto it = queue.begin(); it != queue.end();) {
    if (!(*it)->report()) {
      ++it;
      continue;
    }
    take(*it);
    it = queue.erase(it);
  }
  for (auto it = delayed.begin(); it != delayed.end(); it = delayed.erase(it)) take(it->second);
}

FlushResult AdminClient::Flush(std::chrono::steady_clock::time_point deadline, bool retry_waiting,
                               const std::function<bool()>& cut) const {
  using Clock = std::chrono::steady_clock;
  Impl& impl = *impl_;
  FlushResult out;
  // Waits in steps, so that `cut` is heard.
  auto wait = [&](const std::function<bool()>& done) {
    std::unique_lock lock(impl.report_mu);
    while (!done() && Clock::now() < deadline) {
      if (cut) {
        lock.unlock();
        const bool stop = cut();
        lock.lock();
        if (stop) return;
      }
      impl.report_cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
  };
  if (retry_waiting) {
    impl.flushing = true;
    const auto now = Clock::now();
    {
      std::scoped_lock lock(impl.mu);
      // Between attempts: due at once. Re-keyed in place, without allocating.
      for (auto it = impl.delayed.upper_bound(now); it != impl.delayed.end();) {
        auto next = std::next(it);
        auto node = impl.delayed.extract(it);
        node.key() = now;
        impl.delayed.insert(std::move(node));
        it = next;
      }
      impl.Wake();
    }
    wait([&] { return impl.reports_waiting == 0; });
  } else {
    // Nothing more is started; the attempts in flight end (against an
    // admin that cannot be reached, soon).
    impl.Persist(true);
    impl.TakeBack(out);
    wait([&] { return impl.reports_in_flight == 0; });
  }
  // Whatever waits is on disk before it is let go.
  impl.Persist(true);
  impl.TakeBack(out);
  impl.flushing = false;
  std::scoped_lock lock(impl.report_mu);
  out.in_flight = impl.reports_waiting;
  for (const auto& [seq, rec] : impl.live) {
    out.in_flight_keys.push_back(rec->key);
    if (rec->disk == ReportRecord::Disk::kOnDisk && !rec->body_out) ++out.kept;
  }
  return out;
}

ReportStats AdminClient::Stats() const {
  std::scoped_lock lock(impl_->report_mu);
  ReportStats stats = impl_->counters;
  stats.waiting = impl_->reports_waiting;
  return stats;
}

}  // namespace orvane::internal
