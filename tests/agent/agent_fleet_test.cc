// Three orvane-agent processes of one registry key behind one orvane-dev
// admin, each with a port and a log folder of its own: a broadcast reaches
// every one with its own share, failover passes over agents that are gone,
// and every report comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/reserved_port.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace {

using orvane::testing::ChildProcess;
using orvane::testing::ReadFile;
using orvane::testing::ReservedPort;
using orvane::testing::TempDir;
using orvane::testing::WaitUntil;
using orvane::testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kAgents = 3;

struct Outcome {
  int status;
  std::string out;
};

class AgentFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(admin_port_.port(), 0);
    admin_url_ = "http://127.0.0.1:" + std::to_string(admin_port_.port());
    admin_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ORVANE_DEV_PATH, "admin", "--listen",
                                 "127.0.0.1:" + std::to_string(admin_port_.port()), "--token",
                                 "fleet-token"},
        dir_ / "admin.out");
    ASSERT_TRUE(admin_->WaitOut("page at " + admin_url_ + "/")) << admin_->Out();
    WriteFile(dir_ / "token", "fleet-token\n");
    for (int i = 0; i < kAgents; ++i) {
      ASSERT_NE(ports_[i].port(), 0);
      const std::string n = std::to_string(i);
      // The handler says which agent ran it and the share it was given.
      WriteFile(dir_ / ("agent" + n + ".toml"),
                "[admin]\naddress = \"" + admin_url_ +
                    "/orvane-admin/\"\ntoken_file = \"token\"\n\n"
                    "[executor]\nlisten = \"127.0.0.1:" +
                    std::to_string(ports_[i].port()) +
                    "\"\nregistry_key = \"fleet\"\nlog_dir = \"logs" + n +
                    "\"\ndrain_timeout = \"10s\"\n\n"
                    "[handlers.shard]\ncommand = [\"/bin/sh\", \"-c\", \"echo \\\"agent $AGENT "
                    "index $ORVANE_BROADCAST_INDEX of $ORVANE_BROADCAST_TOTAL\\\"\"]\n"
                    "env = { AGENT = \"a" +
                    n + "\" }\n");
      agents_[i] = std::make_unique<ChildProcess>(
          std::vector<std::string>{ORVANE_AGENT_PATH, "run", dir_ / ("agent" + n + ".toml")},
          dir_ / ("agent" + n + ".out"));
    }
    for (int i = 0; i < kAgents; ++i) {
      ASSERT_TRUE(agents_[i]->WaitOut("执行器注册成功")) << agents_[i]->Out();
    }
    ASSERT_TRUE(WaitListed(kAgents)) << Dev({"executors"}).out;
  }

  void TearDown() override {
    for (auto& agent : agents_) {
      if (!agent) continue;
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->Wait(seconds(60)), 0) << agent->Out();
    }
    admin_->Signal(SIGTERM);
    EXPECT_EQ(admin_->Wait(seconds(60)), 0) << admin_->Out();
  }

  Outcome Dev(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_DEV_PATH);
    args.insert(args.end(), {"--admin", admin_url_, "--token", "fleet-token"});
    ChildProcess p(std::move(args), dir_ / ("dev" + std::to_string(++runs_) + ".out"));
    const int status = p.Wait();
    return {status, p.Out()};
  }

  // The agents the admin lists, in its order (the order failover tries
  // them in), by their number here; -1 for an address not of this test.
  std::vector<int> Listed() {
    std::vector<int> listed;
    const std::string out = Dev({"executors"}).out;
    const std::regex line(R"(^fleet\thttp://127\.0\.0\.1:(\d+)/?\t)", std::regex::multiline);
    for (auto m = std::sregex_iterator(out.begin(), out.end(), line); m != std::sregex_iterator();
         ++m) {
      listed.push_back(AgentOn(std::stoi((*m)[1])));
    }
    return listed;
  }

  bool WaitListed(std::size_t n) {
    return WaitUntil([&] { return Listed().size() == n; }, seconds(60), milliseconds(100));
  }

  int AgentOn(int port) const {
    for (int i = 0; i < kAgents; ++i) {
      if (ports_[i].port() == port) return i;
    }
    return -1;
  }

  // The run logs in agent i's log folder, by file name (other files that
  // may live there are not runs).
  std::map<std::string, std::string> RunLogs(int i) const {
    std::map<std::string, std::string> logs;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir_ / ("logs" + std::to_string(i)), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") {
        logs[e.path().filename().string()] = ReadFile(e.path().string());
      }
    }
    return logs;
  }

  TempDir dir_;
  ReservedPort admin_port_;
  ReservedPort ports_[kAgents];
  std::string admin_url_;
  std::unique_ptr<ChildProcess> admin_;
  std::unique_ptr<ChildProcess> agents_[kAgents];
  int runs_ = 0;
};

TEST_F(AgentFleetTest, BroadcastGivesEachAgentItsOwnShareAndEveryReportArrives) {
  Outcome o = Dev({"run", "shard", "--broadcast", "--executor", "fleet"});
  EXPECT_EQ(o.status, 0) << o.out;

  // Which agent each share was started on, and under which log id.
  struct Share {
    int agent;
    std::string log_id;
  };
  std::map<int, Share> shares;
  const std::regex started(
      R"(^run: log id (\d+), job \d+, shard on http://127\.0\.0\.1:(\d+)/?, broadcast (\d+) of 3$)",
      std::regex::multiline);
  for (auto m = std::sregex_iterator(o.out.begin(), o.out.end(), started);
       m != std::sregex_iterator(); ++m) {
    shares[std::stoi((*m)[3])] = {AgentOn(std::stoi((*m)[2])), (*m)[1]};
  }
  ASSERT_EQ(shares.size(), 3u) << o.out;
  std::set<int> agents;
  for (const auto& [index, share] : shares) agents.insert(share.agent);
  EXPECT_EQ(agents, (std::set<int>{0, 1, 2})) << o.out;

  for (const auto& [index, share] : shares) {
    SCOPED_TRACE("share " + std::to_string(index));
    const std::string i = std::to_string(index);
    const std::string said = "agent a" + std::to_string(share.agent) + " index " + i + " of 3";
    // The program of that agent saw the share's index and the total (in
    // the run log shown under the share's tag, after the line's time)...
    EXPECT_TRUE(std::regex_search(
        o.out,
        std::regex("^\\[" + i + "\\] [-0-9]+ [:.0-9]+ " + said + "$", std::regex::multiline)))
        << o.out;
    // ...its report came back...
    EXPECT_NE(o.out.find("result [" + i + "]: done, code 200, msg exit status 0"),
              std::string::npos)
        << o.out;
    // ...and its run log is in that agent's folder alone.
    std::map<std::string, std::string> logs = RunLogs(share.agent);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.begin()->first, share.log_id + ".log");
    EXPECT_NE(logs.begin()->second.find(said), std::string::npos) << logs.begin()->second;
  }
}

TEST_F(AgentFleetTest, FailoverPassesOverAgentsThatAreGone) {
  const std::vector<int> order = Listed();
  ASSERT_EQ(order.size(), 3u);
  ASSERT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{0, 1, 2}));
  auto ran_on = [&](int agent) {
    return "shard on http://127.0.0.1:" + std::to_string(ports_[agent].port());
  };
  auto said_by = [](int agent) { return "agent a" + std::to_string(agent) + " index "; };

  // The first dies without a word: the admin still lists it, so the run
  // meets a port nobody answers on.
  agents_[order[0]]->Signal(SIGKILL);
  EXPECT_EQ(agents_[order[0]]->Wait(seconds(30)), -1);
  agents_[order[0]].reset();
  ASSERT_EQ(Listed(), order);

  struct Case {
    const char* route;
    int status;
    int agent;  // the one the run ends on
    std::string says;
  } dead_first[] = {
      {"first", 1, order[0], "result: refused, code 500"},
      {"failover", 0, order[1], said_by(order[1])},
  };
  for (const Case& c : dead_first) {
    SCOPED_TRACE(c.route);
    Outcome o = Dev({"run", "shard", "--route", c.route, "--executor", "fleet"});
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_NE(o.out.find(ran_on(c.agent)), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
  }
  EXPECT_EQ(RunLogs(order[1]).size(), 1u);

  // The second stops as a service does: it leaves the list, and failover
  // passes over the dead first to the third.
  agents_[order[1]]->Signal(SIGTERM);
  EXPECT_EQ(agents_[order[1]]->Wait(seconds(60)), 0) << agents_[order[1]]->Out();
  agents_[order[1]].reset();
  ASSERT_TRUE(WaitListed(2)) << Dev({"executors"}).out;
  Outcome o = Dev({"run", "shard", "--route", "failover", "--executor", "fleet"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find(ran_on(order[2])), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(said_by(order[2])), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("result: done, code 200, msg exit status 0"), std::string::npos) << o.out;
  EXPECT_EQ(RunLogs(order[2]).size(), 1u);
}

}  // namespace
