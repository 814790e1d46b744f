// Reports and the outbox: what is written to disk when (Persist, each
// second on the outbox thread, and KeepAll), the done marks written as a
// body is about to go out on an established connection (Claim, on the
// sender thread); the reports taken over at start
// (ResendKept) and the close at stop (CloseOutbox), on the caller's thread.
// Lock order as in admin_client_impl.h: report_mu, then the file's mutex.
#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "admin/admin_client_impl.h"

namespace orvane::internal {

bool AdminClient::Impl::Claim(Transfer& t) {
  std::shared_ptr<Outbox> box;
  std::vector<uint64_t> ids;
  {
    std::scoped_lock lock(report_mu);
    bool ok = true;
    // First whether every one may go: a joined POST goes whole or not at all.
    t.ForEachReport([&](Transfer& m) {
      const ReportRecord& r = *m.rec;
      // Closed with it inside: the next start sends it.
      if (r.disk != ReportRecord::Disk::kNone &&
          (!outbox || r.disk == ReportRecord::Disk::kClosedIn)) {
        ok = false;
      }
    });
    if (!ok) return false;
    try {
      t.ForEachReport([&](Transfer& m) {
        if (m.rec->disk != ReportRecord::Disk::kNone) ids.push_back(m.rec->box_id);
      });
    } catch (...) {
      return false;  // out of memory: nothing changed, it is tried again
    }
    // From here the outbox's close leaves them alone: their bodies go out.
    t.ForEachReport([](Transfer& m) { m.rec->body_out = true; });
    if (!ids.empty()) box = outbox;
  }
  if (ids.empty()) return true;
  // One write and one fdatasync for every report of the POST. A write of one
  // of these entries under way (Persist holds the file until its puts are
  // in) is waited for: the done comes after the put.
  if (Status why = box->Commit({}, ids); !why.ok()) {
    LogError("outbox: a report about to go out is still on disk, a crash now would send it "
             "again: " + why.message());
  }
  return true;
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
  // A report too large for the disk's room costs only itself (the outbox
  // says which): it stays in memory and is not offered to the disk again.
  std::vector<uint64_t> left_out;
  const Status why = box->Append(entries, &held, &left_out);
  held.unlock();
  {
    std::scoped_lock lock(report_mu);
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
      ReportRecord& r = **it;
      if (r.disk != ReportRecord::Disk::kWriting) continue;
      const bool out =
          std::find(left_out.begin(), left_out.end(), r.box_id) != left_out.end();
      if (!out) {
        r.disk = ReportRecord::Disk::kOnDisk;
      } else if (why.ok()) {
        r.disk = ReportRecord::Disk::kNone;
      } else {
        // Tried again at the next pass, in its place.
        r.disk = ReportRecord::Disk::kNone;
        if (!r.ended && !r.body_out) not_kept.push_front(*it);
      }
    }
  }
  if (!why.ok() && !write_failing) {
    write_failing = true;
    LogError("outbox: " + std::to_string(picked.size()) +
             " reports wait in memory only, tried again each second: " + why.message());
  } else if (why.ok() && write_failing) {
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
  std::shared_ptr<Outbox> closed;
  {
    // No Persist runs meanwhile: nothing is being written as the box closes.
    std::scoped_lock persisting(impl_->persist_mu);
    std::scoped_lock lock(impl_->report_mu);
    if (!impl_->outbox) return;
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
}

std::string AdminClient::OutboxPath() const {
  std::scoped_lock lock(impl_->report_mu);
  return impl_->outbox ? impl_->outbox->path() : "";
}

}  // namespace orvane::internal
