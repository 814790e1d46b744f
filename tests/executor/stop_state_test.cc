// StopState: its phases and what each stop event does in them, with and
// without second stops that cut, its waits, and the signal feed.
#include "executor/stop_state.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "executor/stop_signals.h"

namespace orvane::internal {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Applies `steps` in order: 'R' a stop event, 'D' BeginDrain, 'F'
// BeginFlush, 'X' Finish, 'A' BeginAttempt. Returns what each step other
// than 'R' returned, '1' or '0'.
std::string Apply(StopState& stop, std::string_view steps) {
  std::string results;
  for (char step : steps) {
    bool ok = true;
    switch (step) {
      case 'R':
        stop.Request();
        continue;
      case 'D':
        ok = stop.BeginDrain();
        break;
      case 'F':
        ok = stop.BeginFlush();
        break;
      case 'X':
        ok = stop.Finish();
        break;
      case 'A':
        ok = stop.BeginAttempt();
        if (ok) stop.EndAttempt();
        break;
      default:
        ADD_FAILURE() << "no step '" << step << "'";
    }
    results += ok ? '1' : '0';
  }
  return results;
}

TEST(StopStateTest, Transitions) {
  struct Row {
    const char* name;
    bool second_cuts;
    const char* steps;
    const char* results;  // of the steps other than 'R'
    StopPhase phase;
    bool cut;
  } rows[] = {
      {"serving until a stop event", false, "A", "1", StopPhase::kServing, false},
      {"the first event begins the removal", false, "R", "", StopPhase::kRemoving, false},
      {"the first event never cuts", true, "R", "", StopPhase::kRemoving, false},
      {"no attempt once stopping", false, "RA", "0", StopPhase::kRemoving, false},
      {"whole stop with a drain", false, "RDFX", "111", StopPhase::kDone, false},
      {"whole stop without a drain", false, "RFX", "11", StopPhase::kDone, false},
      // The demo's case: a second interrupt during the removal changes nothing,
      // then or later.
      {"second during the removal dropped", false, "RR", "", StopPhase::kRemoving, false},
      {"dropped, and not kept for the drain", false, "RRRD", "1", StopPhase::kDraining, false},
      {"dropped, and not kept for the flush", false, "RRF", "1", StopPhase::kFlushing, false},
      {"second during the removal cuts", true, "RR", "", StopPhase::kRemoving, true},
      {"cut in the removal stays cut", true, "RRDF", "11", StopPhase::kFlushing, true},
      // The drain keeps its behaviour whatever the option.
      {"second during the drain cuts", false, "RDR", "1", StopPhase::kDraining, true},
      {"second during the drain cuts (asked)", true, "RDR", "1", StopPhase::kDraining, true},
      {"a drain's cut stays for the flush", false, "RDRF", "11", StopPhase::kFlushing, true},
      {"second during the flush dropped", false, "RFR", "1", StopPhase::kFlushing, false},
      {"second during the flush cuts", true, "RFR", "1", StopPhase::kFlushing, true},
      {"after done nothing changes", true, "RFXRR", "11", StopPhase::kDone, false},
      // Steps out of order change nothing.
      {"no drain before the stop", true, "DFX", "000", StopPhase::kServing, false},
      {"no finish before the flush", false, "RX", "0", StopPhase::kRemoving, false},
      {"no drain after the flush", false, "RFD", "10", StopPhase::kFlushing, false},
      {"no second drain", false, "RDD", "10", StopPhase::kDraining, false},
      {"no second flush", false, "RFF", "10", StopPhase::kFlushing, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StopState stop(row.second_cuts);
    EXPECT_EQ(Apply(stop, row.steps), row.results);
    EXPECT_EQ(StopPhaseName(stop.Phase()), StopPhaseName(row.phase));
    EXPECT_EQ(stop.CutShort(), row.cut);
    EXPECT_EQ(stop.Stopping(), row.phase != StopPhase::kServing);
  }
}

// The option set after the state was made (as Run does) is the one that
// counts.
TEST(StopStateTest, TheOptionSetLaterCounts) {
  StopState stop;
  stop.SetSecondCuts(true);
  Apply(stop, "RR");
  EXPECT_TRUE(stop.CutShort());
}

// What ends each wait. The event comes from another thread, before or while
// the wait waits (either way the outcome is the same).
TEST(StopStateTest, Waits) {
  // Only for the rows where nothing may end the wait but its deadline: how
  // long it waits for something that must not come.
  constexpr milliseconds kNothingComes{150};
  constexpr auto kLong = std::chrono::seconds(30);
  enum class Wait { kFor, kIgnoringCut, kAttempt };
  enum class Then { kRequest, kDone, kDoneAlready, kEndAttempt, kNothing };
  struct Row {
    const char* name;
    bool second_cuts;
    const char* before;  // steps (see Apply) before the wait
    Wait wait;
    Then then;
    StopWake wake;
  } rows[] = {
      {"done", false, "R", Wait::kFor, Then::kDone, StopWake::kDone},
      {"deadline", false, "R", Wait::kFor, Then::kNothing, StopWake::kDeadline},
      {"cut in the removal", true, "R", Wait::kFor, Then::kRequest, StopWake::kCutShort},
      {"not cut in the removal", false, "R", Wait::kFor, Then::kRequest, StopWake::kDeadline},
      {"cut in the drain", false, "RD", Wait::kFor, Then::kRequest, StopWake::kCutShort},
      {"not cut in the flush", false, "RF", Wait::kFor, Then::kRequest, StopWake::kDeadline},
      {"cut before the wait", false, "RDR", Wait::kFor, Then::kNothing, StopWake::kCutShort},
      {"done counts before a cut", false, "RDR", Wait::kFor, Then::kDoneAlready, StopWake::kDone},
      {"a cut's own grace: done", false, "RDR", Wait::kIgnoringCut, Then::kDone, StopWake::kDone},
      {"a cut's own grace: deadline", true, "RR", Wait::kIgnoringCut, Then::kNothing,
       StopWake::kDeadline},
      {"no attempt under way", false, "R", Wait::kAttempt, Then::kNothing, StopWake::kDone},
      {"the attempt ends", false, "", Wait::kAttempt, Then::kEndAttempt, StopWake::kDone},
      {"the attempt does not end", false, "", Wait::kAttempt, Then::kNothing,
       StopWake::kDeadline},
      {"attempt wait cut", true, "", Wait::kAttempt, Then::kRequest, StopWake::kCutShort},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StopState stop(row.second_cuts);
    Apply(stop, row.before);
    if (row.wait == Wait::kAttempt) {
      // Begun while serving; the stop comes once it is under way.
      ASSERT_TRUE(row.before[0] == '\0' || row.then == Then::kNothing);
      if (row.before[0] == '\0') {
        ASSERT_TRUE(stop.BeginAttempt());
        stop.Request();
      }
    }
    std::atomic<bool> done{row.then == Then::kDoneAlready};
    std::thread other([&] {
      switch (row.then) {
        case Then::kRequest:
          stop.Request();
          break;
        case Then::kDone:
          done = true;
          stop.Notify();
          break;
        case Then::kEndAttempt:
          stop.EndAttempt();
          break;
        case Then::kDoneAlready:
        case Then::kNothing:
          break;
      }
    });
    const bool expect_deadline = row.wake == StopWake::kDeadline;
    const auto deadline = Clock::now() + (expect_deadline ? kNothingComes : kLong);
    StopWake got = StopWake::kDone;
    switch (row.wait) {
      case Wait::kFor:
        got = stop.WaitFor([&] { return done.load(); }, deadline);
        break;
      case Wait::kIgnoringCut:
        got = stop.WaitIgnoringCut([&] { return done.load(); }, deadline);
        break;
      case Wait::kAttempt:
        got = stop.WaitAttemptEnded(deadline);
        break;
    }
    other.join();
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(row.wake));
  }
}

TEST(StopStateTest, WaitStoppedEndsAtTheFirstEvent) {
  StopState stop;
  std::thread other([&] { stop.Request(); });
  stop.WaitStopped();
  other.join();
  EXPECT_EQ(stop.Phase(), StopPhase::kRemoving);
}

// The relay hands each signal to every state fed at that moment, and to
// none whose feed has gone. A second state fed throughout is the witness
// that the signal went through the relay.
TEST(StopStateTest, TheSignalFeed) {
  StopState gone(/*second_cuts=*/true);
  StopState fed(/*second_cuts=*/true);
  StopSignalFeed feed(fed);
  {
    StopSignalFeed short_lived(gone);
    ASSERT_EQ(::raise(SIGTERM), 0);
    fed.WaitStopped();
    gone.WaitStopped();
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(fed.WaitFor([] { return false; }, Clock::now() + std::chrono::seconds(30)),
            StopWake::kCutShort);
  EXPECT_FALSE(gone.CutShort());
  EXPECT_EQ(gone.Phase(), StopPhase::kRemoving);
}

}  // namespace
}  // namespace orvane::internal
