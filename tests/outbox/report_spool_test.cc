#include "outbox/report_spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace orvane::internal {
namespace {

class ReportSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-spool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void WriteRaw(const std::string& bytes) {
    std::ofstream(SpoolPath(dir_), std::ios::binary) << bytes;
  }
  std::string dir_;
};

// Bodies come back byte for byte, whatever they hold (the format must not
// depend on a body being one line of plain text), and the spool is gone
// once taken.
TEST_F(ReportSpoolTest, RoundTripKeepsEveryByteAndTakesTheFile) {
  const std::vector<SpooledReport> reports = {
      {"1", R"([{"logId":1,"logDateTim":0,"executeResult":{"code":200,"msg":"ok"}}])"},
      {"-2", std::string("line\nbreak 3 4\n\0 nul and \xff", 26)},
      {"3", ""},
      {"4", "\n"},
  };
  ASSERT_EQ(WriteSpool(dir_, reports), Status::Ok());
  struct stat st {};
  ASSERT_EQ(::stat(SpoolPath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(SpoolPath(dir_) + ".tmp"));

  std::vector<SpooledReport> back;
  EXPECT_EQ(TakeSpool(dir_, &back), Status::Ok());
  ASSERT_EQ(back.size(), reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].key, reports[i].key);
    EXPECT_EQ(back[i].body, reports[i].body);
  }
  EXPECT_FALSE(std::filesystem::exists(SpoolPath(dir_)));
  EXPECT_EQ(TakeSpool(dir_, &back), Status::Ok());  // absent: nothing to say
  EXPECT_TRUE(back.empty());
}

// A damaged spool gives what came before the damage, says why, and is
// removed (it would only fail again).
TEST_F(ReportSpoolTest, DamagedSpoolGivesWhatCameBefore) {
  struct Row {
    std::string name;
    std::string bytes;
    size_t reports;
  } rows[] = {
      {"not a spool", "hello\n", 0},
      {"cut in a body", "orvane-reports 1\n1 2\nab\n2 10\nabc", 1},
      {"length is not a number", "orvane-reports 1\n1 2\nab\n2 x\nab\n", 1},
      {"no newline after the body", "orvane-reports 1\n1 2\nabc", 0},
      {"no length", "orvane-reports 1\n1\nab\n", 0},
      // len + 1 would wrap to 0 and pass a check written as an addition.
      {"length of SIZE_MAX", "orvane-reports 1\n1 2\nab\n2 18446744073709551615\nab\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRaw(row.bytes);
    std::vector<SpooledReport> back;
    const Status status = TakeSpool(dir_, &back);
    EXPECT_EQ(back.size(), row.reports);
    EXPECT_EQ(status.code(), StatusCode::kDataLoss) << status;
    EXPECT_NE(status.message().find(SpoolPath(dir_)), std::string::npos) << status;
    EXPECT_FALSE(std::filesystem::exists(SpoolPath(dir_)));
  }
}

TEST_F(ReportSpoolTest, UnwritableDirectorySaysWhy) {
  const std::string missing = dir_ + "/no/such/dir";
  EXPECT_EQ(WriteSpool(missing, {{"1", "x"}}),
            Status::NotFound("open " + SpoolPath(missing) + ".tmp: " + std::strerror(ENOENT)));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orvane::internal
