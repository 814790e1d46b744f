// A fixture for in-process executors: a stand-in admin, a capturing logger,
// short timings, and direct calls of the three handlers (no sockets between
// the test and the executor; the executor's callbacks and registrations do
// reach the stand-in admin over loopback).
#ifndef ORVANE_TESTS_INTEGRATION_EXECUTOR_FIXTURE_H_
#define ORVANE_TESTS_INTEGRATION_EXECUTOR_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "http/reply_writer.h"
#include "support/capture_logger.h"
#include "support/fake_admin.h"
#include "support/sync.h"

namespace orvane::testing {

class ExecutorFixture : public ::testing::Test {
 protected:
  static internal::Tuning Fast() {
    internal::Tuning t;
    t.registry_interval = std::chrono::milliseconds(300);
    t.admin_connect_bound = std::chrono::milliseconds(1000);
    t.admin_overall_bound = std::chrono::milliseconds(1500);
    t.report_first_backoff = std::chrono::milliseconds(100);
    t.report_max_backoff = std::chrono::milliseconds(400);
    return t;
  }

  void SetUp() override {
    admin_ = std::make_unique<FakeAdmin>();
    log_ = std::make_shared<CaptureLogger>();
  }

  void TearDown() override {
    for (auto& e : executors_) e->TEST_StopRegistry();
  }

  // An initialised executor for the stand-in admin, listening (when Run is
  // called) on 127.0.0.1 at a free port.
  std::shared_ptr<internal::executor> Make(std::vector<Option> extra = {},
                                           internal::Tuning tuning = Fast(),
                                           bool keep_registering = false) {
    std::vector<Option> opts = {ServerAddr(admin_->BaseUrl()), ExecutorIp("127.0.0.1"),
                                ExecutorPort("0"), SetLogger(log_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto e = internal::NewExecutorForTest(opts, tuning);
    e->Init();
    if (!keep_registering) e->TEST_StopRegistry();
    executors_.push_back(e);
    return e;
  }

  using Handler = void (internal::executor::*)(internal::ReplyWriter&,
                                               const internal::RouteRequest&);
  static std::string Call(internal::executor& e, Handler h, const std::string& body,
                          const std::string& body_error = "") {
    internal::RouteRequest r;
    r.method = "POST";
    r.body = body;
    r.body_error = body_error;
    internal::StringReplyWriter w;
    (e.*h)(w, r);
    EXPECT_TRUE(w.written());
    return w.body();
  }
  static std::string Run(internal::executor& e, const std::string& body) {
    return Call(e, &internal::executor::runTask, body);
  }
  static std::string Kill(internal::executor& e, const std::string& body) {
    return Call(e, &internal::executor::killTask, body);
  }
  static std::string Log(internal::executor& e, const std::string& body,
                         const std::string& body_error = "") {
    return Call(e, &internal::executor::taskLog, body, body_error);
  }

  // Waits until the run list holds no entry under `key`.
  static bool WaitGone(internal::executor& e, const std::string& key,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil([&] { return !e.TEST_runList().Exists(key); }, timeout,
                     std::chrono::milliseconds(2));
  }

  std::vector<RecordedRequest> Callbacks() const {
    return admin_->RequestsEndingWith("/api/callback");
  }
  bool WaitCallbacks(size_t n) const {
    return admin_->WaitForRequests("/api/callback", n, std::chrono::seconds(10));
  }

  static constexpr const char* kGeneral = R"({"code":200,"msg":""})";

  std::unique_ptr<FakeAdmin> admin_;
  std::shared_ptr<CaptureLogger> log_;
  std::vector<std::shared_ptr<internal::executor>> executors_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_INTEGRATION_EXECUTOR_FIXTURE_H_
