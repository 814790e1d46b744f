// The lifecycle hook: ready once the executor serves and has tried to
// register, stopping at the stop signal, each told once.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/served_fixture.h"

namespace orvane::testing {
namespace {

class LifecycleTest : public ServedFixture {
 protected:
  // What the hook was told, with the registrations the admin had seen then.
  struct Told {
    Lifecycle moment;
    size_t registrations;
  };
  std::vector<Told> Moments() {
    std::scoped_lock lock(mu_);
    return told_;
  }
  Option Hook(bool throws) {
    return OnLifecycle([this, throws](Lifecycle moment) {
      {
        std::scoped_lock lock(mu_);
        told_.push_back({moment, admin_->RequestsEndingWith("/api/registry").size()});
      }
      if (throws) throw std::runtime_error("hook failed");
    });
  }

  std::mutex mu_;
  std::vector<Told> told_;  // guarded by mu_

  // Serves with the hook; several registrations pass; then a stop.
  void ServeAndStop(bool throws) {
    Serve({Hook(throws)});
    ASSERT_TRUE(admin_->WaitForRequests("/api/registry", 3, kPrompt));
    std::vector<Told> told = Moments();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].moment, Lifecycle::kReady);
    EXPECT_GE(told[0].registrations, 1u);
    EXPECT_TRUE(Request("/run", "{}").error.empty());  // it was listening

    e_->TEST_Stop();
    ASSERT_TRUE(Returned(kPrompt));
    told = Moments();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].moment, Lifecycle::kStopping);
  }
};

TEST_F(LifecycleTest, ReadyOnceAfterTheFirstRegistrationAndStoppingAtTheSignal) {
  ServeAndStop(false);
}

TEST_F(LifecycleTest, AHookThatThrowsChangesNothing) { ServeAndStop(true); }

}  // namespace
}  // namespace orvane::testing
