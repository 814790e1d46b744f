// A fixture for executors served by Run on a thread of their own, reached
// over loopback like the admin reaches them, for tests of the stop sequence
// and of the health and metrics listener.
#ifndef ORVANE_TESTS_INTEGRATION_SERVED_FIXTURE_H_
#define ORVANE_TESTS_INTEGRATION_SERVED_FIXTURE_H_

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/sync.h"

namespace orvane::testing {

class ServedFixture : public ExecutorFixture {
 protected:
  using Clock = std::chrono::steady_clock;
  // How long anything that does not wait for the admin may take: generous,
  // for sanitizer builds on a loaded machine.
  static constexpr auto kPrompt = std::chrono::seconds(10);

  void TearDown() override {
    gate_->Open();  // no task function is left waiting
    if (run_.valid()) {
      // A second stop cuts short a drain that a test left running.
      e_->TEST_Stop();
      e_->TEST_Stop();
      run_.wait();
    }
    ExecutorFixture::TearDown();
  }

  // An executor for `url` (the stand-in admin when empty) that keeps
  // registering, with the tasks below, served by Run on a thread of its own:
  //   "quick" returns "done <jobId>" at once;
  //   "boom"  throws;
  //   "ctx"   waits for its context and returns "cancelled" or "deadline";
  //   "gate"  waits at gate_, ignoring its context, and returns "through".
  void Serve(std::vector<Option> opts, internal::Tuning tuning = Fast(), std::string url = "") {
    opts.insert(opts.begin(), ServerAddr(url.empty() ? admin_->BaseUrl() : url));
    e_ = Make(std::move(opts), tuning, /*keep_registering=*/true);
    e_->RegTask("quick",
                [](const Context&, const RunReq& p) { return "done " + std::to_string(p.JobID); });
    e_->RegTask("boom", [](const Context&, const RunReq&) -> std::string {
      throw std::runtime_error("boom");
    });
    e_->RegTask("ctx", [](const Context& c, const RunReq&) {
      c.Wait();
      return std::string(c.Err() == Context::kCancelled ? "cancelled" : "deadline");
    });
    e_->RegTask("gate", [gate = gate_](const Context&, const RunReq&) {
      gate->Pass();
      return std::string("through");
    });
    run_ = std::async(std::launch::async, [e = e_] { return e->Run(); });
    port_ = e_->TEST_WaitServing(kPrompt);
    ASSERT_NE(port_, 0);
  }

  // Whether Run has returned within `wait`.
  bool Returned(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return run_.wait_for(wait) == std::future_status::ready;
  }

  // One request to `port` (the executor's by default) on a fresh connection.
  HttpReply Request(std::string target, std::string body = "", std::string method = "POST",
                    uint16_t port = 0) {
    HttpClient client(kPrompt);
    if (!client.Connect(port != 0 ? port : port_)) {
      HttpReply failed;
      failed.error = client.error();
      return failed;
    }
    return client.RoundTrip(
        {.method = std::move(method), .target = std::move(target), .body = std::move(body)});
  }
  // "/run" of `handler` for `job` (whose log id is the job id too).
  HttpReply StartRun(int64_t job, std::string_view handler) {
    return Request("/run", SimpleRun(job, handler));
  }
  HttpReply KillRun(int64_t job) {
    return Request("/kill", R"({"jobId":)" + std::to_string(job) + "}");
  }

  // The report the admin receives for `job`: code and message.
  static std::string Report(int64_t job, int code, std::string_view msg) {
    return R"([{"logId":)" + std::to_string(job) + R"(,"logDateTim":0,"executeResult":{"code":)" +
           std::to_string(code) + R"(,"msg":")" + std::string(msg) + R"("}}])";
  }

  // Shared with the task functions, which may outlive the fixture by a
  // moment.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<internal::executor> e_;
  std::future<std::error_code> run_;
  uint16_t port_ = 0;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_INTEGRATION_SERVED_FIXTURE_H_
