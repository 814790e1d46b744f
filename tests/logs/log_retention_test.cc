#include "logs/log_retention.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/calendar.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(LogRetentionTest, RemovesOnlyDateFoldersPastTheLimit) {
  const std::time_t today = LocalNoon(2024, 6, 15);
  const std::vector<std::string> folders = {
      "2024-06-16",  // a day ahead (a clock set back): never touched
      "2024-06-15",  // today
      "2024-06-14", "2024-05-16",  // 1 and 30 days old
      "2024-05-15", "2023-12-31",  // 31 and 168 days old
  };
  struct Row {
    int days;
    std::vector<std::string> kept;
  } rows[] = {
      {30, {"2024-06-16", "2024-06-15", "2024-06-14", "2024-05-16"}},
      {1, {"2024-06-16", "2024-06-15", "2024-06-14"}},
      {0, folders},
      {-2, folders},
      {1000, folders},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.days);
    TempDir tmp;
    for (const std::string& f : folders) WriteFile(tmp / (f + "/1.log"), "x\n");
    // Not date folders: left alone whatever their age.
    WriteFile(tmp / "notes/2000-01-01.log", "x");
    WriteFile(tmp / "2000-01-01", "a file named like a date");
    fs::create_directories(tmp / "2000-13-01");
    fs::create_directories(tmp / "2000-1-01x");
    // A link to a folder outside: the link is no folder of ours to follow.
    TempDir outside;
    WriteFile(outside / "keep.log", "x");
    fs::create_directory_symlink(outside.path(), tmp / "2001-01-01");
    // Links inside an old folder go with it as names; what they point at stays.
    fs::create_directory_symlink(outside.path(), tmp / "2023-12-31/out");
    fs::create_symlink(outside / "keep.log", tmp / "2023-12-31/keep.log");
    WriteFile(tmp / "2023-12-31/deeper/still/2.log", "x\n");

    auto log = std::make_shared<CaptureLogger>();
    int removed = internal::SweepRunLogs(tmp.path(), r.days, today, log);
    EXPECT_EQ(removed, static_cast<int>(folders.size() - r.kept.size()));
    for (const std::string& f : folders) {
      bool kept = std::find(r.kept.begin(), r.kept.end(), f) != r.kept.end();
      EXPECT_EQ(fs::exists(tmp / (f + "/1.log")), kept) << f;
    }
    for (const char* other : {"notes/2000-01-01.log", "2000-01-01", "2000-13-01", "2000-1-01x"}) {
      EXPECT_TRUE(fs::exists(tmp / other)) << other;
    }
    EXPECT_TRUE(fs::exists(outside / "keep.log"));
    EXPECT_TRUE(log->Errors().empty());
  }
}

TEST(LogRetentionTest, AMissingDirectoryIsNoError) {
  TempDir tmp;
  auto log = std::make_shared<CaptureLogger>();
  EXPECT_EQ(internal::SweepRunLogs(tmp / "never-made", 1, std::time(nullptr), log), 0);
  EXPECT_EQ(internal::SweepRunLogs("", 1, std::time(nullptr), log), 0);
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
}  // namespace orvane::testing
