// What the sender takes out of its queue at a time, and reports joined into
// one POST (AdminClientConfig::report_batch). All of it runs on the sender
// thread: TakeDue under `mu` (and report_mu, after it), the rest under none.
//
// A joined POST carries up to report_batch reports for the same URL, taken
// in order from what waits when a slot is free: nothing waits to fill it.
// Its body lists each report's element; each report keeps its own record
// (retry, counters, outbox), and is handed the POST's outcome as its own,
// so that a POST that never reached the admin sends each of them again (in
// a later POST), and one whose body went out sends none of them again.
//
// A report on disk is marked done only once its POST's connection is
// established (Claim, from curl's prereq call): one fdatasync per POST,
// whatever number of reports it carries.
#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "admin/admin_client_impl.h"

namespace orvane::internal {
namespace {

// Whether `body` is a JSON list with something in it, whose element(s) can
// go in a joined list: "[" ... "]" (as every report of a run is).
bool Joinable(std::string_view body) {
  if (body.size() < 3 || body.front() != '[' || body.back() != ']') return false;
  const std::string_view inner = body.substr(1, body.size() - 2);
  return inner.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

void AdminClient::Impl::TakeDue(std::chrono::steady_clock::time_point now, size_t room,
                                std::vector<std::unique_ptr<Transfer>>& batch,
                                std::vector<size_t>& groups) {
  const size_t per_post = std::clamp<size_t>(config.report_batch, 1, kMaxReportBatch);
  // Reports due again first: they have waited longest.
  auto next = [&]() -> std::unique_ptr<Transfer>* {
    if (!delayed.empty() && delayed.begin()->first <= now) return &delayed.begin()->second;
    if (!queue.empty()) return &queue.front();
    return nullptr;
  };
  auto pop = [&](std::unique_ptr<Transfer>* slot) {
    batch.push_back(std::move(*slot));  // room reserved: never throws
    if (!delayed.empty() && slot == &delayed.begin()->second) {
      delayed.erase(delayed.begin());
    } else {
      queue.pop_front();
    }
  };
  while (room > 0) {
    std::unique_ptr<Transfer>* head = next();
    if (head == nullptr) break;
    const bool joins = per_post > 1 && (*head)->report() && Joinable((*head)->Body());
    pop(head);
    size_t members = 1;
    const Transfer& first = *batch.back();
    while (joins && members < per_post) {
      std::unique_ptr<Transfer>* more = next();
      if (more == nullptr) break;
      const Transfer& m = **more;
      if (!m.report() || m.url != first.url || !Joinable(m.Body())) break;
      pop(more);
      ++members;
    }
    groups.push_back(members);
    --room;
  }
}

void AdminClient::Impl::StartGroups(std::vector<std::unique_ptr<Transfer>>& batch,
                                    std::vector<size_t>& groups) {
  size_t i = 0;
  for (const size_t count : groups) {
    if (count == 1) {
      Start(std::move(batch[i++]));
      continue;
    }
    std::unique_ptr<Transfer> joined;
    try {
      joined = std::make_unique<Transfer>();
      size_t bytes = 1;
      for (size_t k = i; k < i + count; ++k) bytes += batch[k]->Body().size() - 1;
      joined->body.reserve(bytes);
      joined->body.push_back('[');
      for (size_t k = i; k < i + count; ++k) {
        const std::string& b = batch[k]->Body();
        if (k > i) joined->body.push_back(',');
        joined->body.append(b, 1, b.size() - 2);
      }
      joined->body.push_back(']');
      joined->url = batch[i]->url;
      joined->action = batch[i]->action;
      joined->members.reserve(count);
    } catch (...) {
      joined.reset();  // out of memory: each goes in a POST of its own
    }
    for (size_t k = i; k < i + count; ++k) {
      if (joined) {
        joined->members.push_back(std::move(batch[k]));  // reserved: never throws
      } else {
        Start(std::move(batch[k]));
      }
    }
    if (joined) Start(std::move(joined));
    i += count;
  }
  batch.clear();
  groups.clear();
}

void AdminClient::Impl::HandOverJoined(std::unique_ptr<Transfer> t, const PostResult& result) {
  // One report at a time, as HandOver does for a report alone: out of the
  // count of those in flight, then settled (told, queued again or counted
  // out).
  for (auto& m : t->members) {
    if (m->in_flight) {
      m->in_flight = false;
      {
        std::scoped_lock lock(report_mu);
        --reports_in_flight;
      }
      report_cv.notify_all();
    }
    PostResult own;
    try {
      own = result;
    } catch (...) {
      own = OutOfMemory();
      // Sent again only when the shared POST never went out.
      if (!result.unreached()) own.kind = PostResult::Kind::kNoAnswer;
    }
    Settle(std::move(m), std::move(own), /*on_sender=*/true);
  }
}

}  // namespace orvane::internal
