// Reports joined into one POST (AdminClientConfig::report_batch), against
// the stand-in admin: what each POST carries, that each report is told its
// own outcome and arrives once, whether the admin answers, refuses
// connections or closes after the body went out, and that reports kept on
// disk are marked done before any POST carrying them goes out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_client.h"
#include "outbox/report_outbox.h"
#include "support/blackhole.h"
#include "support/fake_admin.h"
#include "support/reserved_port.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace orvane::internal {
namespace {

using orvane::testing::Answer;
using orvane::testing::FakeAdmin;
using orvane::testing::RecordedRequest;
using orvane::testing::ReservedPort;
using orvane::testing::WaitUntil;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20'000};  // generous: only reached when something is broken
// How long a test watches for a report sent again: four of its client's
// longest pauses between tries (50 ms), so a resend still due would come.
constexpr milliseconds kQuietPeriod{200};

// A report's body as a run's report is shaped: a list of one object.
std::string Report(int id) { return R"([{"logId":)" + std::to_string(id) + "}]"; }

// The log ids a POST body carries, in order, and whether the body is
// exactly the list of those reports' elements.
struct Carried {
  std::vector<int> ids;
  bool well_formed = false;
};
Carried Parse(const std::string& body) {
  Carried c;
  const std::string key = R"("logId":)";
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    c.ids.push_back(std::stoi(body.substr(at + key.size())));
  }
  std::string expected = "[";
  for (size_t i = 0; i < c.ids.size(); ++i) {
    if (i > 0) expected += ",";
    expected += R"({"logId":)" + std::to_string(c.ids[i]) + "}";
  }
  c.well_formed = !c.ids.empty() && body == expected + "]";
  return c;
}

// What each report's on_attempt was told, by log id. Thread-safe.
class Attempts {
 public:
  std::function<void(const ReportAttempt&)> For(int id) {
    return [this, id](const ReportAttempt& a) {
      std::scoped_lock lock(mu_);
      seen_[id].push_back(a);
    };
  }
  std::map<int, std::vector<ReportAttempt>> Seen() const {
    std::scoped_lock lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::vector<ReportAttempt>> seen_;
};

// Checks the POSTs the admin received: each a well-formed list of at most
// `per_post` reports, every one of `count` ids exactly once. Returns the
// largest number of reports one POST carried.
size_t CheckReceived(const FakeAdmin& admin, int count, size_t per_post) {
  std::map<int, int> times;
  size_t largest = 0;
  for (const RecordedRequest& r : admin.RequestsEndingWith("/api/callback")) {
    const Carried c = Parse(r.body);
    EXPECT_TRUE(c.well_formed) << r.body;
    EXPECT_LE(c.ids.size(), per_post) << r.body;
    largest = std::max(largest, c.ids.size());
    for (int id : c.ids) ++times[id];
  }
  EXPECT_EQ(times.size(), static_cast<size_t>(count));
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << "logId " << id;
  return largest;
}

// Many reports waiting behind a slow admin: with report_batch n each POST
// carries at most n of them (exactly one with the default), and with n > 1
// some carry more than one; each arrives once, each report is told its
// outcome once, and the counters count reports, not POSTs.
TEST(ReportBatchTest, ReportsWaitingTogetherShareAPost) {
  struct Row {
    size_t report_batch;
    bool joins;  // some POST carries more than one report
  };
  const Row rows[] = {{1, false}, {0, false}, {4, true}, {64, true}};
  constexpr int kReports = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE("report_batch " + std::to_string(row.report_batch));
    FakeAdmin admin;
    admin.SetAnswer("/api/callback", {.delay = milliseconds(20)});
    AdminClientConfig c;
    c.server_addr = admin.BaseUrl();
    c.report_batch = row.report_batch;
    AdminClient client(c);
    Attempts attempts;
    for (int i = 1; i <= kReports; ++i) {
      ASSERT_TRUE(client.PostReport("/api/callback", Report(i), std::to_string(i), attempts.For(i)));
    }
    ASSERT_TRUE(WaitUntil([&] { return client.Stats().delivered == kReports; }))
        << client.Stats().delivered;
    const size_t per_post = std::max<size_t>(row.report_batch, 1);
    const size_t largest = CheckReceived(admin, kReports, per_post);
    EXPECT_EQ(largest > 1, row.joins) << largest;
    const auto seen = attempts.Seen();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kReports));
    for (const auto& [id, list] : seen) {
      ASSERT_EQ(list.size(), 1u) << "logId " << id;
      EXPECT_TRUE(list[0].first);
      EXPECT_EQ(list[0].result.status, 200);
      EXPECT_EQ(list[0].result.body, R"({"code":200,"msg":""})");
      EXPECT_FALSE(list[0].will_retry || list[0].given_up);
    }
    const ReportStats stats = client.Stats();
    EXPECT_EQ(stats.retried, 0u);
    EXPECT_EQ(stats.waiting, 0u);
  }
}

// Bodies that are not lists cannot be joined, and reports for another
// action never share a POST with these: each such POST carries its own.
TEST(ReportBatchTest, OnlyListsForTheSameActionAreJoined) {
  FakeAdmin admin;
  admin.SetDefaultAnswer({.delay = milliseconds(20)});
  AdminClientConfig c;
  c.server_addr = admin.BaseUrl();
  c.report_batch = 16;
  AdminClient client(c);
  constexpr int kEach = 100;
  for (int i = 1; i <= kEach; ++i) {
    ASSERT_TRUE(client.PostReport("/api/callback", Report(i), "", [](const ReportAttempt&) {}));
    ASSERT_TRUE(client.PostReport("/api/other", Report(kEach + i), "", [](const ReportAttempt&) {}));
    ASSERT_TRUE(client.PostReport("/api/callback", "{}", "", [](const ReportAttempt&) {}));
  }
  ASSERT_TRUE(WaitUntil([&] { return client.Stats().delivered == 3 * kEach; }));
  std::set<int> callback_ids, other_ids;
  size_t plain = 0;
  for (const RecordedRequest& r : admin.Requests()) {
    if (r.body == "{}") {
      ++plain;
      continue;
    }
    const Carried carried = Parse(r.body);
    EXPECT_TRUE(carried.well_formed) << r.body;
    const bool other = r.target.ends_with("/api/other");
    for (int id : carried.ids) {
      EXPECT_EQ(id > kEach, other) << r.target << " " << r.body;
      EXPECT_TRUE((other ? other_ids : callback_ids).insert(id).second) << "twice: " << id;
    }
  }
  EXPECT_EQ(plain, static_cast<size_t>(kEach));
  EXPECT_EQ(callback_ids.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(other_ids.size(), static_cast<size_t>(kEach));
}

// POSTs that fail: refused (nothing went out) puts every report of it back,
// told so, and each arrives once when the admin is back; closed after the
// body went out sends none of them again, each told it failed.
TEST(ReportBatchTest, AFailedPostIsRetriedOnlyWhenNothingWentOut) {
  constexpr int kReports = 40;
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "closed after the body");
    const ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    std::unique_ptr<FakeAdmin> admin;
    if (!refused) {
      admin = std::make_unique<FakeAdmin>(reserved.port());
      admin->SetAnswer("/api/callback", {.mode = Answer::Mode::kClose, .delay = milliseconds(20)});
    }
    AdminClientConfig c;
    c.server_addr = reserved.BaseUrl();
    c.report_batch = 8;
    c.first_backoff = milliseconds(20);
    c.max_backoff = milliseconds(50);
    AdminClient client(c);
    Attempts attempts;
    for (int i = 1; i <= kReports; ++i) {
      ASSERT_TRUE(client.PostReport("/api/callback", Report(i), std::to_string(i), attempts.For(i)));
    }
    if (refused) {
      // Every report was told of a refused attempt before the admin is up.
      ASSERT_TRUE(WaitUntil([&] { return attempts.Seen().size() == kReports; }));
      admin = std::make_unique<FakeAdmin>(reserved.port());
      ASSERT_TRUE(WaitUntil([&] { return client.Stats().delivered == kReports; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return client.Stats().waiting == 0; }));
      std::this_thread::sleep_for(kQuietPeriod);  // a resend would have come by now
    }
    CheckReceived(*admin, kReports, 8);
    for (const auto& [id, list] : attempts.Seen()) {
      SCOPED_TRACE("logId " + std::to_string(id));
      ASSERT_FALSE(list.empty());
      EXPECT_TRUE(list.front().first);
      EXPECT_FALSE(list.front().result.answered());
      if (refused) {
        EXPECT_EQ(list.front().result.kind, PostResult::Kind::kUnreachable);
        EXPECT_TRUE(list.front().will_retry);
        EXPECT_EQ(list.back().result.status, 200);
        for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].first);
      } else {
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].result.kind, PostResult::Kind::kNoAnswer);  // the admin may have it
        EXPECT_FALSE(list[0].will_retry);
      }
    }
    const ReportStats stats = client.Stats();
    EXPECT_EQ(stats.delivered, refused ? kReports : 0u);
    EXPECT_EQ(stats.retried > 0, refused);
  }
}

// Reports kept on disk (the admin refused for longer than a second) go out
// in POSTs when it is back: every report a POST carries is marked done in
// the box before the POST reaches the admin, and the box ends empty. Run
// with one report per POST too, where more reports wait than may start at
// once, so that those on disk wait for room to start together.
TEST(ReportBatchTest, ReportsOnDiskAreMarkedDoneBeforeTheirPostGoesOut) {
  constexpr int kReports = 150;
  for (const size_t per_post : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE("report_batch " + std::to_string(per_post));
    const orvane::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    AdminClientConfig c;
    c.server_addr = reserved.BaseUrl();
    c.report_batch = per_post;
    c.first_backoff = milliseconds(50);
    c.max_backoff = milliseconds(100);
    c.outbox_dir = dir.path();
    AdminClient client(c);
    for (int i = 1; i <= kReports; ++i) {
      ASSERT_TRUE(client.PostReport("/api/callback", Report(i), std::to_string(i),
                                    [](const ReportAttempt&) {}));
    }
    // The log ids still in the box.
    auto in_box = [&] {
      std::ifstream in(client.OutboxPath(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::set<int> ids;
      for (const OutboxEntry& e : ParseOutbox(bytes, "box").live) ids.insert(std::stoi(e.key));
      return ids;
    };
    ASSERT_TRUE(WaitUntil([&] { return in_box().size() == kReports; }));

    // Each POST is held by the admin a while: what it carries is looked up
    // in the box meanwhile.
    FakeAdmin admin(reserved.port());
    admin.SetAnswer("/api/callback", {.delay = milliseconds(100)});
    ASSERT_TRUE(admin.WaitForRequests("/api/callback", 1, kWait));
    // The POSTs first, then the box: a POST that arrived has its dones on
    // disk already (one that arrives after the box was read may not).
    const std::vector<RecordedRequest> arrived = admin.RequestsEndingWith("/api/callback");
    const std::set<int> left = in_box();
    for (const RecordedRequest& r : arrived) {
      for (int id : Parse(r.body).ids) EXPECT_EQ(left.count(id), 0u) << "logId " << id << " sent, still on disk";
    }
    ASSERT_TRUE(WaitUntil([&] { return client.Stats().delivered == kReports; }));
    CheckReceived(admin, kReports, per_post);
    EXPECT_TRUE(in_box().empty());
  }
}

// Reports on disk whose attempts connect to an admin where connecting hangs
// (a full backlog: SYNs dropped): no attempt marks one done before its
// connection is made, so the box keeps every one through any number of
// connects that time out, and a start after the process is gone (its box
// closed, here) sends each of them once.
TEST(ReportBatchTest, ReportsOnDiskStayThereWhileTheirConnectHangs) {
  constexpr int kReports = 20;
  for (const size_t per_post : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE("report_batch " + std::to_string(per_post));
    const orvane::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    orvane::testing::Blackhole hole;
    ASSERT_TRUE(hole.full());
    AdminClientConfig c;
    c.server_addr = hole.BaseUrl();
    c.report_batch = per_post;
    c.connect_bound = milliseconds(200);
    c.first_backoff = milliseconds(20);
    c.max_backoff = milliseconds(50);
    c.outbox_dir = dir.path();
    auto client = std::make_unique<AdminClient>(c);
    for (int i = 1; i <= kReports; ++i) {
      ASSERT_TRUE(client->PostReport("/api/callback", Report(i), std::to_string(i),
                                     [](const ReportAttempt&) {}));
    }
    std::string box;  // once made, the box closed below
    auto in_box = [&] {
      std::ifstream in(box.empty() ? client->OutboxPath() : box, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::set<int> ids;
      for (const OutboxEntry& e : ParseOutbox(bytes, "box").live) ids.insert(std::stoi(e.key));
      return ids;
    };
    ASSERT_TRUE(WaitUntil([&] { return in_box().size() == kReports; }));
    box = client->OutboxPath();
    // Attempts started once they were on disk, each hung in its connect:
    // the box is looked at all along, and never misses one.
    const uint64_t before = client->Stats().retried;
    size_t fewest = kReports;
    ASSERT_TRUE(WaitUntil([&] {
      fewest = std::min(fewest, in_box().size());
      return client->Stats().retried >= before + 2 * kReports;
    }));
    EXPECT_EQ(fewest, size_t{kReports});

    // The box closes with them inside (as a kill leaves it), and the next
    // start sends each once.
    client->CloseOutbox();
    EXPECT_EQ(in_box().size(), size_t{kReports});
    client.reset();
    FakeAdmin admin;
    c.server_addr = admin.BaseUrl();
    AdminClient next(c);
    EXPECT_EQ(next.ResendKept([](const std::string&) { return [](const ReportAttempt&) {}; }),
              size_t{kReports});
    ASSERT_TRUE(WaitUntil([&] { return next.Stats().delivered == kReports; }));
    CheckReceived(admin, kReports, per_post);
  }
}

}  // namespace
}  // namespace orvane::internal
