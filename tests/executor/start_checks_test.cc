/*
 * Runs the start-up checks over tables of addresses, options and real directories.
 * CheckOpenExecutor and CheckLogDir answer with a Status, where a result that is not ok is itself
 * the warning, and StartWarnings gathers the lines for one Options. Both larger tables therefore
 * test the single check first and then the size of the gathered list for the same settings. That
 * size can be pinned to one check only while the other stays quiet, so each table picks values
 * that silence the other. The directory test changes owners and modes on disk, so how many of its
 * rows run depends on the user running it.
 */
#include "executor/start_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

TEST(StartChecksTest, LoopbackOnly) {
  struct Row {
    const char* ip;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
      {"10.0.0.7", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"example.org", false},
      {"127.0.0.1.evil", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(internal::LoopbackOnly(r.ip), r.loopback);
  }
}

// Which line, if any, an executor without a token gets: every combination
// of token, address, run logs and TokenWarning.
TEST(StartChecksTest, OpenExecutor) {
  enum Line { kNone, kRunLogs, kPlain };
  struct Row {
    const char* ip;
    const char* token;
    const char* log_dir;
    bool token_warning;
    Line line;
  } rows[] = {
      // Without TokenWarning: only run logs kept beyond loopback are told.
      {"", "", "/var/log/x", false, kRunLogs},
      {"10.0.0.7", "", "/var/log/x", false, kRunLogs},
      {"10.0.0.7", "t0ken", "/var/log/x", false, kNone},
      {"127.0.0.1", "", "/var/log/x", false, kNone},
      {"127.0.0.1", "", "", false, kNone},
      {"", "t0ken", "", false, kNone},
      // No run logs kept, every interface, no token: the demo's case.
      {"", "", "", false, kNone},
      // With it, no token is always told, loopback and no run logs alike.
      {"", "", "/var/log/x", true, kRunLogs},
      {"10.0.0.7", "", "/var/log/x", true, kRunLogs},
      {"", "", "", true, kPlain},
      {"10.0.0.7", "", "", true, kPlain},
      {"127.0.0.1", "", "/var/log/x", true, kPlain},
      {"127.0.0.1", "", "", true, kPlain},
      {"::1", "", "", true, kPlain},
      {"localhost", "", "/var/log/x", true, kPlain},
      // A token silences it, whatever else.
      {"", "t0ken", "/var/log/x", true, kNone},
      {"127.0.0.1", "t0ken", "", true, kNone},
      {"10.0.0.7", "t0ken", "", true, kNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.ip) + "|" + r.token + "|" + r.log_dir + "|" +
                 (r.token_warning ? "warn" : "quiet"));
    Options o;
    o.ExecutorIp = r.ip;
    o.ExecutorPort = "9999";
    o.AccessToken = r.token;
    o.LogDir = r.log_dir;
    o.TokenWarning = r.token_warning;
    const internal::Status w = internal::CheckOpenExecutor(o);
    EXPECT_EQ(!w.ok(), r.line != kNone) << w;
    if (!w.ok()) {
      EXPECT_EQ(w.code(), internal::StatusCode::kFailedPrecondition);
    }
    // Both wordings contain "can run its tasks", so each search needs a longer piece that the
    // other lacks. A kNone row must match neither.
    const bool run_logs_text =
        w.message().find("can run its tasks and read its run logs") != std::string::npos;
    const bool plain_text =
        w.message().find("any program, or any web page open in a browser, that can reach "
                         "that address can run its tasks") != std::string::npos;
    EXPECT_EQ(run_logs_text, r.line == kRunLogs) << w;
    EXPECT_EQ(plain_text, r.line == kPlain) << w;
    // One line for it, never two ("/var/log/x" does not exist: no line of
    // its own).
    EXPECT_EQ(internal::StartWarnings(o).size(), r.line != kNone ? 1u : 0u);
  }
  // From here the full text is compared, on one Options whose changes add up from step to step.
  Options o;
  o.ExecutorIp = "10.0.0.7";
  o.ExecutorPort = "9999";
  o.LogDir = "/var/log/x";
  EXPECT_EQ(internal::CheckOpenExecutor(o).message(),
            "no access token is set and the executor listens on 10.0.0.7, port 9999: anyone who "
            "can reach that address can run its tasks and read its run logs (set AccessToken, or "
            "listen on 127.0.0.1)");
  o.ExecutorIp = "127.0.0.1";
  o.LogDir.clear();
  o.TokenWarning = true;
  EXPECT_EQ(internal::CheckOpenExecutor(o).message(),
            "no access token is set and the executor listens on 127.0.0.1, port 9999: any "
            "program, or any web page open in a browser, that can reach that address can run its "
            "tasks (set AccessToken)");
  // An empty address is spelled out as "every interface" instead of leaving a gap in the sentence.
  // LogDir is still empty and TokenWarning still set from the step before.
  o.ExecutorIp = "";
  EXPECT_EQ(internal::CheckOpenExecutor(o).message(),
            "no access token is set and the executor listens on every interface, port 9999: any "
            "program, or any web page open in a browser, that can reach that address can run its "
            "tasks (set AccessToken)");
}

TEST(StartChecksTest, LogDirOthersCanWriteTo) {
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  // Serves as both a user and a group id, and must differ from the ids of the test process, or the
  // rows that expect a warning for it would fail.
  const uid_t stranger = 54321;
  struct Row {
    const char* name;
    // The bits that matter are group write (020) and others' write (02). 0755 has neither; 0770
    // has the first, which is fine for our own group but not for another; 0777 has both.
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool warned;
  } rows[] = {
      {"private", 0700, me, my_group, false},
      {"readable by all", 0755, me, my_group, false},
      {"our group writes", 0770, me, my_group, false},
      {"writable by all", 0777, me, my_group, true},
      // Sticky keeps others from removing our files, not from planting new ones.
      {"sticky, writable by all", 01777, me, my_group, true},
      {"another group writes", 0770, me, stranger, true},
      {"another group reads", 0750, me, stranger, false},
      {"owned by another user", 0700, stranger, my_group, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    const std::string dir = tmp / "logs";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (r.owner != me || r.group != my_group) {
      if (::chown(dir.c_str(), r.owner, r.group) != 0) {
        // Only root gives files away; the rows that need it are skipped.
        continue;
      }
    }
    // mkdir's mode is cut by the umask, chmod's is not. With a umask of 022, a directory made with
    // 0777 would end up 0755 and the row would miss its warning.
    ASSERT_EQ(::chmod(dir.c_str(), r.mode), 0);
    const internal::Status w = internal::CheckLogDir(dir);
    EXPECT_EQ(!w.ok(), r.warned) << w;
    if (!w.ok()) {
      EXPECT_EQ(w.code(), internal::StatusCode::kFailedPrecondition);
    }
    // Loopback with TokenWarning left at its default keeps the token check quiet, so the list can
    // hold only the directory's line.
    Options o;
    o.ExecutorIp = "127.0.0.1";
    o.LogDir = dir;
    EXPECT_EQ(internal::StartWarnings(o).size(), r.warned ? 1u : 0u);
  }
  // No directory configured and a directory that does not exist yet both pass. The token table
  // above relies on the second, as its /var/log/x must add no line.
  EXPECT_TRUE(internal::CheckLogDir("").ok());
  EXPECT_TRUE(internal::CheckLogDir("/nonexistent/not/yet").ok());
}

}  // namespace
}  // namespace orvane::testing
