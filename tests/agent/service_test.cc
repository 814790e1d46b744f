// What the agent tells systemd: journal-form lines and the notify datagram's
// addressing.
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::TempDir;

// Standard error into a file for the test's length.
class StderrToFile {
 public:
  // dup keeps the real stream open under a second descriptor before dup2 replaces descriptor 2, so
  // the destructor has something to restore.
  explicit StderrToFile(const std::string& path) : saved_(::dup(2)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(JournalLoggerTest, EachLineCarriesItsPriority) {
  TempDir dir;
  {
    // The inner block puts the real standard error back before the file is read.
    StderrToFile redirect(dir / "err");
    auto log = JournalLogger();
    log->Info("%s", {"registered"});
    log->Error("callback err : %s", {"refused"});
    log->Info("%s", {"two\nlines\n"});  // one line end at the end is the line's own
    log->Error("%s", {"100% done"});
  }
  // Info maps to <6> and Error to <3>. The two-line message gets a prefix on each line, and the
  // percent sign in an argument is copied, not taken as a format.
  EXPECT_EQ(ReadFile(dir / "err"),
            "<6>registered\n<3>callback err : refused\n<6>two\n<6>lines\n<3>100% done\n");
}

TEST(JournalLoggerTest, OnlyTheStreamJournalStreamNamesIsTheJournal) {
  TempDir dir;
  // Stays in force to the end of the test, so descriptor 2 is the same file for fstat and for each
  // StderrIsJournal call.
  StderrToFile redirect(dir / "err");
  struct stat st {};
  ASSERT_EQ(::fstat(2, &st), 0);
  // systemd sets JOURNAL_STREAM to the stream's device and inode numbers joined by a colon, so the
  // expected value is built from descriptor 2 itself.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::string value;  // "" : unset
    bool journal;
  } cases[] = {
      {mine, true},
      {"", false},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},  // stderr redirected elsewhere
      {mine + "x", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.value.empty()) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    }
    EXPECT_EQ(StderrIsJournal(), c.journal);
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST(NotifyTest, NothingIsSentWithoutAUsableSocket) {
  for (const char* value : {"", "relative/path", "/no/such/socket",
                            "/a-path-longer-than-a-unix-socket-address-can-hold-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    SCOPED_TRACE(value);
    ::setenv("NOTIFY_SOCKET", value, 1);
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
  }
  ::unsetenv("NOTIFY_SOCKET");
  // The loop covers set but unusable values; this call covers the variable being absent.
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
}

}  // namespace
}  // namespace orvane::agent
