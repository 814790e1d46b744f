// The executor's registration at the admin: the loop that registers every
// interval on its own thread (Init starts it), and the removal, run by the
// stop on Run's thread. A stop aborts an attempt under way (beginStop),
// which stop_ lets no new one begin.
#include <string>

#include "executor/executor.h"
#include "base/byte_list.h"

namespace orvane::internal {

Registry executor::registryRecord() const {
  Registry r;
  r.RegistryGroup = "EXECUTOR";
  r.RegistryKey = opts.RegistryKey;
  r.RegistryValue = (opts.TlsCertFile.empty() ? "http://" : "https://") + address;
  return r;
}

void executor::registry() {
  const Registry record = registryRecord();
  std::string printed;
  FormatValue(printed, record, false);
  PrintLine("orvane req =  " + printed);
  // Encoding cannot fail (text is always valid once written), so there is
  // no fatal path here.
  const std::string body = Encode(record);
  PrintLine("orvane param =  " + ByteList(body));

  // A one-shot timer, due at once, re-armed just before each attempt: an
  // attempt longer than the interval is followed at once by one more.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(state_mu_);
      if (state_cv_.wait_until(lock, due, [&] { return registry_stopped_; })) return;
    }
    due = std::chrono::steady_clock::now() + tuning_.registry_interval;
    if (!stop_.BeginAttempt()) continue;  // the stop has come: no attempt any more
    try {
      registryAttempt(body);
    } catch (...) {
      // A logger that threw, or out of memory: that attempt failed; the
      // next one is due as usual.
    }
    stop_.EndAttempt();
  }
}

void executor::registryAttempt(const std::string& body) {
  // Only an attempt the stop cut short goes untold. One that failed on its
  // own is told even when the stop has come since: the stop waits for this
  // attempt to end, line included.
  bool abandoned = false;
  PostResult r = client_->Post("/api/registry", body, [this, &abandoned] {
    abandoned = stop_.Stopping();
    return abandoned;
  });
  if (!r.answered()) {
    registered(RegistrationOutcome::kFailed);
    if (abandoned) return;
    log->Error("%s", {"执行器注册失败1:" + r.text});
    return;
  }
  if (r.kind == PostResult::Kind::kBadAnswer) {
    registered(RegistrationOutcome::kFailed);
    log->Error("%s", {"执行器注册失败2:" + r.text});
    return;
  }
  // Only the code counts; a body that is not JSON, or null, has none.
  res reply;
  DecodeResult decoded = Decode(r.body, reply);
  if (!decoded.null && reply.Code == 200) {
    registered(RegistrationOutcome::kOk);
    log->Info("%s", {"执行器注册成功:" + r.body});
  } else {
    registered(RegistrationOutcome::kRejected);
    log->Error("%s", {"执行器注册失败3:" + r.body});
  }
}

void executor::registered(RegistrationOutcome outcome) {
  last_registration_ = static_cast<int>(outcome);
  if (metrics_) metrics_->Registration(outcome);
  maybeReady();
}

// Ready needs a listening port (a port that failed to open never is), the
// stop signals caught (a stop right after ready must be a clean one) and a
// first registration attempt, which may come before or after both.
void executor::maybeReady() {
  if (!opts.LifecycleHook) return;
  {
    std::scoped_lock lock(state_mu_);
    if (ready_told_ || !catching_stops_ || port_ == 0 || last_registration_.load() < 0) return;
    ready_told_ = true;
  }
  tellLifecycle(Lifecycle::kReady);
}

void executor::tellLifecycle(Lifecycle moment) noexcept {
  if (!opts.LifecycleHook) return;
  try {
    opts.LifecycleHook(moment);
  } catch (...) {
    // The application's hook: what it throws changes nothing here.
  }
}

bool executor::registryRemove() {
  try {
    // A stop cut short abandons it (stop_state.h: whether a second stop
    // signal cuts it is the application's choice).
    PostResult r = client_->Post("/api/registryRemove", Encode(registryRecord()),
                                 [this] { return stop_.CutShort(); });
    if (!r.answered()) {
      log->Error("%s", {"执行器摘除失败:" + r.text});
      return !r.unreached();
    }
    log->Info("%s", {"执行器摘除成功:" + r.body});
  } catch (...) {
    // Out of memory: the removal failed; whether the admin is there is unknown.
  }
  return true;
}

void executor::TEST_StopRegistry() {
  {
    std::scoped_lock lock(state_mu_);
    registry_stopped_ = true;
  }
  state_cv_.notify_all();
}

}  // namespace orvane::internal
