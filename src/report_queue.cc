// Reports on top of the sender: the bound on what may wait, the retry of
// attempts that cannot have reached the admin, the flush at stop, and the
// outbox (what is written when, and when it leaves). PostReport, Flush,
// Stats, KeepAll, ResendKept and CloseOutbox run on any thread; Settle,
// Claim, ClaimBatch and PutBack on the sender thread (or a caller's when no sender can start);
// PersistLoop is the outbox thread.
#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "admin_client_impl.h"

namespace orvane::internal {

bool AdminClient::PostReport(std::string_view action, std::string body, std::string key,
                             std::function<void(const ReportAttempt&)> on_attempt) const {
  const size_t bytes = body.size();
  if (!impl_->Admit(bytes)) return false;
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

bool AdminClient::Impl::Admit(size_t bytes) {
  std::scoped_lock lock(report_mu);
  if (reports_waiting >= config.max_reports || bytes > config.max_report_bytes - std::min(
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
    if (std::string why = box->Done(id); !why.empty()) LogError("outbox: " + why);
  }
}

bool AdminClient::Impl::Claim(ReportRecord& rec) {
  std::shared_ptr<Outbox> box;
  uint64_t id = 0;
  {
    std::scoped_lock lock(report_mu);
    if (rec.claimed) {
      // Its done went to disk with its batch: the disk no longer has it.
      rec.body_out = true;
      return true;
    }
    if (rec.disk != ReportRecord::Disk::kNone) {
      // Closed with it inside: the next start sends it.
      if (!outbox || rec.disk == ReportRecord::Disk::kClosedIn) return false;
      box = outbox;
      id = rec.box_id;
    }
    rec.body_out = true;
  }
  if (box) {
    // Waits for a write of this very entry under way (Persist holds the
    // file until its puts are in): the done comes after the put.
    if (std::string why = box->Done(id); !why.empty()) {
      LogError("outbox: a report about to go out is still on disk, a crash now would send it "
               "again: " + why);
    }
  }
  return true;
}

void AdminClient::Impl::ClaimBatch(const std::vector<std::unique_ptr<Transfer>>& batch) {
  std::shared_ptr<Outbox> box;
  std::vector<uint64_t> ids;
  std::vector<ReportRecord*> recs;
  try {
    std::scoped_lock lock(report_mu);
    if (!outbox) return;
    for (const auto& t : batch) {
      if (!t->report()) continue;
      ReportRecord& r = *t->rec;
      // Only what is on disk for sure: one being written is marked done
      // by its own Claim, after its put.
      if (r.disk != ReportRecord::Disk::kOnDisk || r.body_out || r.claimed) continue;
      ids.push_back(r.box_id);
      recs.push_back(&r);
    }
    if (ids.empty()) return;
    box = outbox;
    for (ReportRecord* r : recs) r->claimed = true;
  } catch (...) {
    return;  // out of memory: each is marked done by its own Claim
  }
  bool wrote = false;
  const std::string why = box->Commit({}, ids, &wrote);
  if (!why.empty()) LogError("outbox: reports about to go out are perhaps still on disk: " + why);
  std::scoped_lock lock(report_mu);
  for (const auto& t : batch) {
    if (!t->report() || !t->rec->claimed || t->claimed_in) continue;
    if (wrote) {
      t->claimed_in = box;
    } else {
      t->rec->claimed = false;  // nothing went in: the old way, one Claim each
    }
  }
}

void AdminClient::Impl::PutBack(const std::vector<Transfer*>& ended) {
  std::shared_ptr<Outbox> box;
  std::vector<OutboxEntry> entries;
  std::vector<Transfer*> back;
  try {
    std::scoped_lock lock(report_mu);
    for (Transfer* t : ended) {
      if (!t->claimed_in) continue;
      ReportRecord& r = *t->rec;
      if (r.body_out || !r.claimed) {
        // Sent, or as good as (its done stays), or already written back by
        // CloseOutbox.
        r.claimed = false;
        t->claimed_in.reset();
        continue;
      }
      box = t->claimed_in;  // one outbox per client: all the same
      back.push_back(t);
    }
    if (back.empty()) return;
    for (Transfer* t : back) {
      // A new id: the done written for the old one would take a put of it
      // out again.
      t->rec->box_id = box->NextId();
      entries.push_back({t->rec->box_id, t->rec->key, t->rec->body});
    }
  } catch (...) {
    entries.clear();  // out of memory: written as nothing, handled below
  }
  std::string why = "out of memory";
  bool wrote = false;
  if (!entries.empty()) why = box->Commit(entries, {}, &wrote);
  {
    std::scoped_lock lock(report_mu);
    for (Transfer* t : back) {
      ReportRecord& r = *t->rec;
      r.claimed = false;
      t->claimed_in.reset();
      if (wrote) continue;  // on disk again
      // In memory only: the outbox thread writes it at its next pass.
      r.disk = ReportRecord::Disk::kNone;
      if (outbox && !r.ended) {
        try {
          not_kept.push_front(t->rec);
        } catch (...) {
        }
      }
    }
  }
  if (!why.empty()) {
    LogError("outbox: " + std::to_string(back.size()) +
             " reports not sent could not be written back: " + why);
  }
}

void AdminClient::Impl::Settle(std::unique_ptr<Transfer> t, PostResult result, bool never_sent,
                               bool on_sender) {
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
  const bool answered = result.error.empty();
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

void AdminClient::Impl::Persist(bool all) {
  std::scoped_lock persisting(persist_mu);
  std::shared_ptr<Outbox> box;
  std::vector<std::shared_ptr<ReportRecord>> picked;
  std::vector<OutboxEntry> entries;
  std::unique_lock<std::mutex> held;
  {
    std::scoped_lock lock(report_mu);
    box = outbox;
    if (!box) return;
    const auto now = std::chrono::steady_clock::now();
    while (!not_kept.empty()) {
      const std::shared_ptr<ReportRecord>& r = not_kept.front();
      if (!all && now - r->handed_in < kKeepAfter) break;
      if (!r->ended && !r->body_out && r->disk == ReportRecord::Disk::kNone &&
          live.count(r->seq) != 0) {
        r->disk = ReportRecord::Disk::kWriting;
        r->box_id = box->NextId();
        entries.push_back({r->box_id, r->key, r->body});
        picked.push_back(r);
      }
      not_kept.pop_front();
    }
    if (picked.empty()) return;
    // Taken before report_mu is let go: a Claim of one of these waits for
    // the write, and its done lands after the put.
    held = box->Hold();
  }
  const std::string why = box->Append(entries, &held);
  held.unlock();
  {
    std::scoped_lock lock(report_mu);
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
      ReportRecord& r = **it;
      if (r.disk != ReportRecord::Disk::kWriting) continue;
      if (why.empty()) {
        r.disk = ReportRecord::Disk::kOnDisk;
      } else {
        // Tried again at the next pass, in its place.
        r.disk = ReportRecord::Disk::kNone;
        if (!r.ended && !r.body_out) not_kept.push_front(*it);
      }
    }
  }
  if (!why.empty() && !write_failing) {
    write_failing = true;
    LogError("outbox: " + std::to_string(picked.size()) +
             " reports wait in memory only, tried again each second: " + why);
  } else if (why.empty() && write_failing) {
    write_failing = false;
    LogError("outbox: written again: " + box->path());
  }
}

void AdminClient::Impl::PersistLoop() {
  for (;;) {
    {
      std::unique_lock lock(persist_mu);
      if (persist_cv.wait_for(lock, kKeepAfter, [&] { return persist_stop; })) return;
    }
    try {
      Persist(false);
    } catch (...) {
      // Out of memory: this pass wrote nothing; the next one tries again.
    }
  }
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

void AdminClient::KeepAll() const { impl_->Persist(true); }

size_t AdminClient::ResendKept(
    const std::function<std::function<void(const ReportAttempt&)>(const std::string&)>& make) const {
  std::vector<OutboxEntry> entries;
  {
    std::scoped_lock lock(impl_->persist_mu);
    entries.swap(impl_->adopted);
  }
  size_t queued = 0;
  for (OutboxEntry& e : entries) {
    if (!impl_->Admit(e.body.size())) {
      impl_->LogError("outbox: report logId " + e.key +
                      " stays on disk until the next start: the report queue is full");
      continue;
    }
    auto rec = std::make_shared<ReportRecord>();
    rec->action = "/api/callback";
    rec->key = e.key;
    rec->body = std::move(e.body);
    rec->handed_in = std::chrono::steady_clock::now();
    rec->box_id = e.id;
    auto t = std::make_unique<Transfer>();
    t->url = impl_->UrlFor(rec->action);
    t->action = rec->action;
    t->rec = rec;
    t->on_attempt = make(rec->key);
    t->backoff = impl_->config.first_backoff;
    impl_->Register(rec, /*on_disk=*/true);
    Impl::Submit(impl_, std::move(t), *this);
    ++queued;
  }
  return queued;
}

void AdminClient::CloseOutbox() const {
  impl_->Persist(true);
  std::string close_why;
  std::shared_ptr<Outbox> closed;
  {
    // No Persist runs meanwhile: nothing is being written as the box closes.
    std::scoped_lock persisting(impl_->persist_mu);
    std::scoped_lock lock(impl_->report_mu);
    if (!impl_->outbox) return;
    // Attempts under way whose done went ahead and whose body has not gone
    // out: written back now, and held back by their Claim (the box is
    // closed with them inside), so that a stop while they connect loses
    // none. report_mu is held across the write: no Claim slips in.
    std::vector<OutboxEntry> back;
    std::vector<ReportRecord*> recs;
    try {
      for (const auto& [seq, rec] : impl_->live) {
        if (!rec->claimed || rec->body_out) continue;
        back.push_back({impl_->outbox->NextId(), rec->key, rec->body});
        recs.push_back(rec.get());
      }
    } catch (...) {
      back.clear();
      recs.clear();  // out of memory: they go out as they are
    }
    if (!back.empty()) {
      bool wrote = false;
      const std::string why = impl_->outbox->Commit(back, {}, &wrote);
      for (size_t i = 0; wrote && i < recs.size(); ++i) {
        recs[i]->claimed = false;
        recs[i]->box_id = back[i].id;
        recs[i]->disk = ReportRecord::Disk::kOnDisk;
      }
      close_why = why;
    }
    // What is on disk stays there for the next start; what is not (a write
    // that failed) waits for the fresh box, with the reports handed in from
    // now on (runs still going after a stop without a drain): kept there
    // once not delivered within kKeepAfter, like any report.
    impl_->not_kept.clear();
    for (const auto& [seq, rec] : impl_->live) {
      if (rec->disk == ReportRecord::Disk::kOnDisk) {
        rec->disk = ReportRecord::Disk::kClosedIn;
      } else if (rec->disk == ReportRecord::Disk::kNone && !rec->ended && !rec->body_out) {
        try {
          impl_->not_kept.push_back(rec);
        } catch (...) {
        }
      }
    }
    closed = std::move(impl_->outbox);
    // Takes nothing over: the box just closed (its lock let go below) and
    // any other belong to the next start.
    impl_->outbox = Outbox::Fresh(impl_->config.outbox_dir);
    impl_->outbox->SetNote(impl_->OutboxNote());
  }
  closed.reset();  // the file closes (and its lock goes) with the last holder
  if (!close_why.empty()) impl_->LogError("outbox: reports under way at close: " + close_why);
}

std::string AdminClient::OutboxPath() const {
  std::scoped_lock lock(impl_->report_mu);
  return impl_->outbox ? impl_->outbox->path() : "";
}

}  // namespace orvane::internal
