// What Run says as it starts about settings that leave the executor open to
// others: one Error line each, and none for a private executor.
#include <sys/stat.h>

#include <optional>

#include "support/served_fixture.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

class StartLinesTest : public ServedFixture {};

TEST_F(StartLinesTest, OneErrorLinePerOpening) {
  struct Row {
    const char* name;
    const char* ip;
    const char* token;
    bool log_dir;
    mode_t mode;
    std::optional<bool> token_warning;  // unset: the option not given
    size_t open_lines, dir_lines;
  } rows[] = {
      {"private", "127.0.0.1", "", true, 0700, {}, 0, 0},
      {"every interface, no token", "0.0.0.0", "", true, 0700, {}, 1, 0},
      {"every interface, a token", "0.0.0.0", "t0ken", true, 0700, {}, 0, 0},
      // The demo's settings: every interface, no token, no run logs, the
      // option not given. Nothing said.
      {"the demo's settings", "", "", false, 0700, {}, 0, 0},
      {"every interface, no run logs, warning off", "0.0.0.0", "", false, 0700, false, 0, 0},
      {"a folder all may write to", "127.0.0.1", "", true, 01777, {}, 0, 1},
      // TokenWarning: no token is told wherever the executor listens.
      {"warning on, loopback", "127.0.0.1", "", false, 0700, true, 1, 0},
      {"warning on, loopback, run logs", "127.0.0.1", "", true, 0700, true, 1, 0},
      {"warning on, every interface", "0.0.0.0", "", false, 0700, true, 1, 0},
      {"warning on, every interface, run logs", "0.0.0.0", "", true, 0700, true, 1, 0},
      {"warning on, a token", "127.0.0.1", "t0ken", true, 0700, true, 0, 0},
      {"warning on, no token, open folder", "127.0.0.1", "", true, 01777, true, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), r.mode), 0);
    std::vector<Option> opts = {ExecutorIp(r.ip), AccessToken(r.token)};
    if (r.log_dir) opts.push_back(LogDir(tmp.path()));
    if (r.token_warning) opts.push_back(TokenWarning(*r.token_warning));
    Serve(opts);
    ASSERT_FALSE(HasFatalFailure());
    e_->TEST_Stop();
    ASSERT_TRUE(Returned(kPrompt));
    EXPECT_EQ(log_->Count(true, "no access token is set"), r.open_lines);
    EXPECT_EQ(log_->Count(true, "log dir "), r.dir_lines);
    log_->Clear();
    run_ = {};
  }
}

}  // namespace
}  // namespace orvane::testing
